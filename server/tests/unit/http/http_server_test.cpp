// The HTTP server over a real loopback connection: what it sets on the
// sockets it accepts, and how a streamed answer's pieces go out.
#include "http/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "http/access_log.hpp"
#include "socket_options.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using chat_host::testing::data_segments_sent;
using chat_host::testing::no_delay_of;

constexpr std::string_view kPieces[] = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};

constexpr std::size_t kLargePieces = 2048;
constexpr std::size_t kLargePieceBytes = 4096;

// The `index`th piece of GET /large: its number, then letters to its size.
std::string large_piece(std::size_t index) {
  std::string piece = std::to_string(index) + ":";
  piece.resize(kLargePieceBytes, static_cast<char>('a' + index % 26));
  return piece;
}

// GET /stream answers in pieces written one after another; GET /held writes
// its first piece, then waits until the test releases it (at most 10 s),
// then the others; GET /large writes kLargePieces pieces of kLargePieceBytes;
// anything else gets a small whole answer.
class PieceHandler final : public chat_host::RequestHandler {
 public:
  chat_host::Routed route(chat_host::HttpRequest request) override {
    chat_host::HttpResponse response;
    response.content_type = "text/event-stream";
    if (request.target == "/stream") {
      response.stream = [](chat_host::BodyWriter write)
          -> asio::awaitable<std::optional<chat_host::HttpResponse>> {
        for (const std::string_view piece : kPieces) co_await write(std::string(piece));
        co_return std::nullopt;
      };
    } else if (request.target == "/held") {
      response.stream = [this](chat_host::BodyWriter write)
          -> asio::awaitable<std::optional<chat_host::HttpResponse>> {
        held = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    std::chrono::seconds(10));
        co_await write(std::string(kPieces[0]));
        auto [ec] = co_await held->async_wait(asio::as_tuple(asio::use_awaitable));
        released_by_test = ec == asio::error::operation_aborted;
        for (const std::string_view piece : std::span(kPieces).subspan(1)) {
          co_await write(std::string(piece));
        }
        co_return std::nullopt;
      };
    } else if (request.target == "/large") {
      response.stream = [](chat_host::BodyWriter write)
          -> asio::awaitable<std::optional<chat_host::HttpResponse>> {
        for (std::size_t i = 0; i < kLargePieces; ++i) co_await write(large_piece(i));
        co_return std::nullopt;
      };
    } else {
      response.content_type = "application/json";
      response.body = "{}\n";
    }
    return response;
  }
  chat_host::HttpResponse refusal(std::string_view, unsigned status,
                                  std::string message) const override {
    chat_host::HttpResponse response;
    response.status = status;
    response.body = message;
    return response;
  }

  // GET /held's wait, on the server's thread; the test cancels it there.
  std::shared_ptr<asio::steady_timer> held;
  std::atomic<bool> released_by_test = false;
};

// A server on 127.0.0.1, port 0, served on a thread of its own until the
// fixture ends, which stops it and waits for its connections to close.
class ServerOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.listen("127.0.0.1", 0));
    asio::co_spawn(loop_, server_.serve(), asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    asio::co_spawn(
        loop_,
        [this]() -> asio::awaitable<void> {
          server_.stop();
          co_await server_.wait_until_drained();
        },
        asio::detached);
    if (thread_.joinable()) thread_.join();
  }

  // A blocking client whose reads give up after 10 s, so that a test fails
  // rather than hangs.
  tcp::socket connect() {
    tcp::socket client(client_context_);
    client.connect(server_.local_endpoint());
    const timeval limit{10, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return client;
  }

  asio::io_context loop_;
  asio::io_context client_context_;
  PieceHandler handler_;
  chat_host::Metrics metrics_;
  chat_host::AccessLog access_log_{chat_host::LogFormat::text};
  chat_host::HttpServer server_{loop_.get_executor(), handler_, metrics_, access_log_};
  std::thread thread_;
};

// Reads one answer to its end: the last chunk of a chunked one, or its
// Content-Length of body.
std::string read_answer(tcp::socket& client, asio::streambuf& buffer) {
  boost::system::error_code ec;
  const std::size_t head_size = asio::read_until(client, buffer, "\r\n\r\n", ec);
  if (ec) return "read failed: " + ec.message();
  std::string head(asio::buffers_begin(buffer.data()),
                   asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_size));
  buffer.consume(head_size);
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    const std::size_t size = asio::read_until(client, buffer, "\r\n0\r\n\r\n", ec);
    if (ec) return "read failed: " + ec.message();
    std::string body(asio::buffers_begin(buffer.data()),
                     asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(size));
    buffer.consume(size);
    return head + body;
  }
  const std::size_t at = head.find("Content-Length: ");
  const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  if (buffer.size() < length) {
    asio::read(client, buffer, asio::transfer_exactly(length - buffer.size()), ec);
  }
  if (ec) return "read failed: " + ec.message();
  std::string body(asio::buffers_begin(buffer.data()),
                   asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
  buffer.consume(length);
  return head + body;
}

// Each piece of a streamed answer is written as it comes: with Nagle's
// algorithm on, a piece written while the one before is unacknowledged waits
// for the client's delayed ACK, some 40 ms on every kept-alive stream.
TEST_F(ServerOnLoopback, AcceptedConnectionsSendWithoutNagleDelay) {
  tcp::socket client = connect();
  asio::streambuf buffer;
  for (const std::string_view target : {"/stream", "/whole", "/stream"}) {
    SCOPED_TRACE(target);
    const std::string request =
        "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(client, asio::buffer(request));
    const std::string answer = read_answer(client, buffer);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    if (target == "/stream") {
      for (const std::string_view piece : kPieces) {
        EXPECT_NE(answer.find(piece), std::string::npos) << answer;
      }
    }
    // Asked on the kept-alive connection, after each answer.
    EXPECT_EQ(no_delay_of(server_.local_endpoint(), client.local_endpoint()), true);
  }
  EXPECT_EQ(no_delay_of(client.local_endpoint(), server_.local_endpoint()), false)
      << "the client's own socket keeps the default, so the look-up tells the ends apart";
}

// The head and pieces of a streamed answer that are ready together go out in
// one write, its last chunk included: a write (a segment, on loopback) per
// piece was what a streamed answer cost over a whole one.
TEST_F(ServerOnLoopback, PiecesReadyTogetherLeaveInOneWrite) {
  tcp::socket client = connect();
  asio::streambuf buffer;
  asio::write(client, asio::buffer(std::string("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  const std::string answer = read_answer(client, buffer);
  std::string expected_body;
  for (const std::string_view piece : kPieces) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    expected_body += size + std::string(piece) + "\r\n";
  }
  EXPECT_NE(answer.find("\r\n\r\n" + expected_body + "0\r\n\r\n"), std::string::npos) << answer;
  EXPECT_EQ(data_segments_sent(server_.local_endpoint(), client.local_endpoint()), 1u);
}

// A piece is not held back while the producer waits for something: the
// client has it before the producer goes on.
TEST_F(ServerOnLoopback, APieceWrittenBeforeTheProducerWaitsArrivesMeanwhile) {
  tcp::socket client = connect();
  asio::write(client, asio::buffer(std::string("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  asio::streambuf buffer;
  boost::system::error_code ec;
  asio::read_until(client, buffer, std::string(kPieces[0]), ec);
  ASSERT_FALSE(ec) << ec.message();
  asio::post(loop_, [this] { handler_.held->cancel(); });
  std::string rest(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  buffer.consume(buffer.size());
  asio::read_until(client, buffer, "\r\n0\r\n\r\n", ec);
  ASSERT_FALSE(ec) << ec.message();
  rest.append(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  EXPECT_TRUE(handler_.released_by_test) << "the first piece came only after the 10 s wait";
  for (const std::string_view piece : kPieces) EXPECT_NE(rest.find(piece), std::string::npos);
}

// A client that reads slowly gets every piece, in order, while the pieces
// gather behind the write under way; the connection then serves the next
// request.
TEST_F(ServerOnLoopback, ASlowReaderGetsALargeStreamWholeAndInOrder) {
  tcp::socket client(client_context_);
  client.open(tcp::v4());
  const int small = 4096;
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const timeval limit{10, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  client.connect(server_.local_endpoint());
  asio::write(client, asio::buffer(std::string("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                               "GET /whole HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  asio::streambuf buffer;
  const std::string answer = read_answer(client, buffer);
  const std::size_t body_at = answer.find("\r\n\r\n") + 4;
  ASSERT_NE(body_at, std::string::npos + 4) << answer.substr(0, 200);
  // Unframed: each chunk's size line, the piece, CRLF.
  std::string body;
  for (std::size_t at = body_at; at < answer.size();) {
    const std::size_t line_end = answer.find("\r\n", at);
    ASSERT_NE(line_end, std::string::npos);
    const std::size_t size = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
    body.append(answer, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  std::string expected;
  for (std::size_t i = 0; i < kLargePieces; ++i) expected += large_piece(i);
  EXPECT_EQ(body.size(), expected.size());
  EXPECT_TRUE(body == expected) << "the pieces came out of order or were cut";
  EXPECT_NE(read_answer(client, buffer).find("{}\n"), std::string::npos);
}

}  // namespace
