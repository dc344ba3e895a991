// The HTTP server over a real loopback connection: what it sets on the
// sockets it accepts.
#include "http/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "http/access_log.hpp"
#include "socket_options.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using chat_host::testing::no_delay_of;

constexpr std::string_view kPieces[] = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};

// GET /stream answers in pieces, anything else a small whole answer.
class PieceHandler final : public chat_host::RequestHandler {
 public:
  chat_host::Routed route(chat_host::HttpRequest request) override {
    chat_host::HttpResponse response;
    if (request.target != "/stream") {
      response.body = "{}\n";
      return response;
    }
    response.content_type = "text/event-stream";
    response.stream =
        [](chat_host::BodyWriter write) -> asio::awaitable<std::optional<chat_host::HttpResponse>> {
      for (const std::string_view piece : kPieces) co_await write(std::string(piece));
      co_return std::nullopt;
    };
    return response;
  }
  chat_host::HttpResponse refusal(std::string_view, unsigned status,
                                  std::string message) const override {
    chat_host::HttpResponse response;
    response.status = status;
    response.body = message;
    return response;
  }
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

}  // namespace
