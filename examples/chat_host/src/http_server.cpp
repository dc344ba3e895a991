/*
 * Accepts loopback TCP connections and runs a session coroutine for each, which reads a request,
 * passes it to route() and writes the JSON answer until the connection ends. listen() has to
 * succeed before serve() can accept anything. The coroutines share connections_, stopping_ and the
 * drained_ timer without locks, which relies on one thread running them all. stop() sets the flag
 * and wakes idle sessions, each session removes itself through forget(), and the last removal
 * wakes wait_until_drained() by cancelling the timer.
 */
#include "http_server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <string>
#include <utility>

#include "http_routes.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/host/logger.hpp"

namespace chat_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Makes co_await return the error code as part of a tuple instead of throwing, so timeouts and
// disconnects are handled as ordinary branches.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxDiscardBytes = 1024 * 1024;

const vora_plugin::host::Logger& http_logger() {
  static const vora_plugin::host::Logger logger =
      vora_plugin::host::LoggerManager().get_logger("chat_host.http");
  return logger;
}

// Errors of the HTTP parser that mean the client sent something malformed (as
// opposed to closing the connection or timing out).
bool is_parse_error(const beast::error_code& ec) {
  // The body_limit and header_limit errors belong to this category too and would count as
  // malformed here, so session() tests for them before calling this function.
  static const auto& category = http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

}  // namespace

struct HttpServer::Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool busy = false;  // between a request's header and its answer
};

HttpServer::HttpServer(asio::any_io_executor executor, ChatService& service, HttpLimits limits)
    : service_(service), limits_(limits), acceptor_(executor), drained_(executor) {}

unsigned short HttpServer::listen(unsigned short port) {
  // The order matters: the socket must be open before an option can be set, and reuse_address only
  // helps if set before bind. Reading the port back from the socket gives the real number when
  // `port` is 0.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  return acceptor_.local_endpoint().port();
}

asio::awaitable<void> HttpServer::serve() {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    // Closing the acceptor aborts a pending accept. The flag also covers an accept that had
    // already succeeded when stop() ran; that socket is closed as it goes out of scope.
    if (stopping_ || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of file descriptors, for example: wait a little instead of spinning.
      http_logger().warning("Accepting a connection failed: " + ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      auto [wait_ec] = co_await backoff.async_wait(use_tuple);
      (void)wait_ec;
      continue;
    }
    // A refused client gets no HTTP answer, just a closed socket. With the default limit of 256,
    // the 257th simultaneous connection is the first one refused.
    if (connections_.size() >= limits_.max_connections) {
      http_logger().warning("Refusing a connection: " + std::to_string(connections_.size()) +
                            " are open already");
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    // Registered before the session starts, so that the limit check above and stop() count it at
    // once. The session takes it out again through forget().
    connections_.insert(connection);
    asio::co_spawn(executor, session(connection), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        http_logger().warning(std::string("A connection ended with an error: ") + e.what());
      } catch (...) {
      }
    });
  }
}

void HttpServer::stop() {
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  // Idle connections wait for a request that should not come any more; the
  // others finish the request they are serving (the session sees stopping_).
  for (const auto& connection : connections_) {
    // A connection whose request header has only partly arrived still counts as idle and is
    // cancelled too. Cancelling only queues the completions, so no session changes connections_
    // during this loop.
    if (!connection->busy) connection->stream.cancel();
  }
  if (connections_.empty()) drained_.cancel();
}

// Call after stop(): forget() cancels the timer only once stopping_ is set, so otherwise this
// would sleep for the whole grace period even if the connections had gone.
asio::awaitable<void> HttpServer::wait_until_drained() {
  if (connections_.empty()) co_return;
  drained_.expires_after(limits_.shutdown_grace);
  auto [ec] = co_await drained_.async_wait(use_tuple);
  // An aborted wait is the normal case, caused by the last forget(). The second test covers a
  // timer that expired just as the last connection left, when the cancel came too late to abort
  // it.
  if (ec == asio::error::operation_aborted || connections_.empty()) co_return;
  http_logger().warning("Closing " + std::to_string(connections_.size()) +
                        " connections that did not finish in time");
  for (const auto& connection : connections_) {
    beast::error_code ignored;
    connection->stream.socket().close(ignored);
  }
}

void HttpServer::forget(const std::shared_ptr<Connection>& connection) {
  connections_.erase(connection);
  if (stopping_ && connections_.empty()) drained_.cancel();
}

asio::awaitable<void> HttpServer::session(std::shared_ptr<Connection> connection) {
  // Lives as long as the connection, not the request: a read may already have fetched the first
  // bytes of the next request, and these must be kept for the next round.
  beast::flat_buffer buffer;
  bool keep_alive = true;
  try {
    while (keep_alive && !stopping_) {
      // A parser handles a single message, so each round needs a new one, with the limits set
      // before reading starts.
      http::request_parser<http::string_body> parser;
      parser.header_limit(limits_.max_header_bytes);
      parser.body_limit(limits_.max_body_bytes);

      // Waiting for the next request: the connection is idle.
      connection->busy = false;
      connection->stream.expires_after(limits_.idle_timeout);
      auto [header_ec, header_bytes] =
          co_await http::async_read_header(connection->stream, buffer, parser, use_tuple);
      (void)header_bytes;
      // From here stop() leaves the connection alone, and the loop condition or the keep_alive
      // update below ends it after the answer.
      connection->busy = true;

      beast::error_code ec = header_ec;
      if (!ec) {
        // curl and others ask before sending a larger body.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          // The client may hold the body back until it sees this interim response. The same parser
          // then carries on with the body where the header ended.
          http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
          connection->stream.expires_after(limits_.io_timeout);
          auto [continue_ec, continue_bytes] =
              co_await http::async_write(connection->stream, proceed, use_tuple);
          (void)continue_bytes;
          ec = continue_ec;
        }
      }
      if (!ec) {
        connection->stream.expires_after(limits_.io_timeout);
        auto [body_ec, body_bytes] =
            co_await http::async_read(connection->stream, buffer, parser, use_tuple);
        (void)body_bytes;
        ec = body_ec;
      }

      if (ec) {
        // A Content-Length over the limit fails here before the body is read.
        HttpAnswer refusal;
        if (ec == http::error::body_limit) {
          refusal = error_answer(413, "the request body is larger than " +
                                          std::to_string(limits_.max_body_bytes) + " bytes");
        } else if (ec == http::error::header_limit) {
          refusal = error_answer(431, "the request headers are too large");
        } else if (is_parse_error(ec)) {
          refusal = error_answer(400, "malformed HTTP request");
        } else {
          break;  // closed by the client, timed out, or cancelled by stop()
        }
        // The version is coded as major times ten plus minor, so 11 is HTTP/1.1, used when the
        // header never became complete. The connection can't be kept alive, since unread bytes of
        // the refused request would be parsed as the next one.
        const unsigned version = parser.is_header_done() ? parser.get().version() : 11;
        const bool written = co_await write_answer(*connection, refusal, version, false);
        if (written) co_await discard_rest(*connection);
        break;
      }

      auto& request = parser.get();
      const http::verb method = request.method();
      const unsigned version = request.version();
      keep_alive = request.keep_alive();
      // target() is a view into the request, so it is copied into a string that route() can own.
      std::string target(request.target());
      std::string body = std::move(request.body());

      HttpAnswer answer;
      std::string failure;
      try {
        auto routed = co_await route(service_, method, std::move(target), std::move(body));
        answer = std::move(routed);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        // The exception's text goes to the log alone; the client gets just the general message.
        http_logger().warning("Request failed: " + failure);
        answer = error_answer(500, "internal error");
      }

      // After stop() the answer is the connection's last.
      keep_alive = keep_alive && !stopping_;
      const bool written = co_await write_answer(*connection, answer, version, keep_alive);
      if (!written) break;
    }
  } catch (const std::exception& e) {
    http_logger().warning(std::string("Connection failed: ") + e.what());
  }
  // Loop exits and caught exceptions all arrive here. Errors are ignored because the socket may be
  // closed already, for instance by wait_until_drained(). forget() comes last, as it may report
  // the server as drained.
  beast::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  connection->stream.socket().close(ignored);
  forget(connection);
}

asio::awaitable<bool> HttpServer::write_answer(Connection& connection, const HttpAnswer& answer,
                                               unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  response.set(http::field::server, "vora_chat_host");
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  if (!answer.allow.empty()) response.set(http::field::allow, answer.allow);
  response.body() = vora_plugin::dump_json(answer.body) + "\n";
  response.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it must follow the assignment of the body.
  response.prepare_payload();
  connection.stream.expires_after(limits_.io_timeout);
  auto [ec, bytes] = co_await http::async_write(connection.stream, response, use_tuple);
  (void)bytes;
  co_return !ec;
}

// After refusing a request whose body was not read: stop sending, then read
// and drop what the client still sends (up to a limit), so that closing the
// socket does not reset the connection before the client has read the answer.
asio::awaitable<void> HttpServer::discard_rest(Connection& connection) {
  beast::error_code ignored;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once and not renewed per read, so two seconds bound the whole loop, however slowly the
  // client sends.
  connection.stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  // Checked before each read, so the total can pass the limit by less than one 16 KiB buffer; 64
  // full reads reach it exactly.
  while (total < kMaxDiscardBytes) {
    auto [ec, bytes] = co_await connection.stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    total += bytes;
  }
}

}  // namespace chat_host
