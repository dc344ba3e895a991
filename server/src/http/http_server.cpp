#include "http/http_server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <exception>
#include <memory_resource>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/host_log.hpp"
#include "vora_chat_host/http_read_limits.hpp"
#include "vora_plugin/host/logger.hpp"

namespace chat_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// For a session's own reads and writes: the connection's cancellation slot is
// for the work of a chat (see watch_client), and an operation bound to it
// would install a handler there, which costs an allocation each time.
auto own_io() { return asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple); }
constexpr std::size_t kMaxDiscardBytes = 1024 * 1024;
constexpr std::size_t kMaxRefusers = 16;

// Header fields of requests and answers live in an arena of the exchange
// rather than one heap block each; a header too big for the arena spills
// over to the heap.
using Fields = http::basic_fields<std::pmr::polymorphic_allocator<char>>;
constexpr std::size_t kHeaderArenaBytes = 2048;

const vora_plugin::host::Logger& http_logger() {
  static const vora_plugin::host::Logger logger =
      vora_plugin::host::LoggerManager().get_logger("chat_host.http");
  return logger;
}

// Errors of the HTTP parser that mean the client sent something malformed (as
// opposed to closing the connection or timing out).
bool is_parse_error(const beast::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

struct Refusal {
  unsigned status;
  std::string message;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parser accepts framings that other HTTP implementations read
// differently; a proxy in front of the host and the host must agree on where
// each request ends, so anything but the one plain form is refused.
std::optional<Refusal> check_framing(const http::request_header<Fields>& header) {
  const auto lengths = header.count(http::field::content_length);
  const auto encodings = header.count(http::field::transfer_encoding);
  if (encodings > 0 && lengths > 0) {
    return Refusal{400, "Content-Length and Transfer-Encoding must not both be sent"};
  }
  if (lengths > 1) return Refusal{400, "Content-Length must be sent once"};
  if (lengths == 1) {
    const std::string_view value = trim(header[http::field::content_length]);
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Refusal{400, "Content-Length must be one decimal number"};
    }
  }
  if (encodings > 0) {
    if (header.version() < 11) {
      return Refusal{400, "Transfer-Encoding needs HTTP/1.1"};
    }
    if (encodings > 1 || !beast::iequals(trim(header[http::field::transfer_encoding]), "chunked")) {
      return Refusal{501, "only Transfer-Encoding: chunked is supported"};
    }
  }
  return std::nullopt;
}

// Feeds the parser what the buffer holds of the body, as a read would before
// reading more; `need_more` is no error here.
template <class Parser>
beast::error_code parse_buffered(Parser& parser, beast::flat_buffer& buffer) {
  beast::error_code ec;
  parser.eager(true);
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0) return ec;
  }
  return ec;
}

std::string_view method_label(http::verb method) {
  if (method == http::verb::unknown) return "other";
  const auto text = http::to_string(method);
  return {text.data(), text.size()};
}

// An answer's status and headers: those every answer carries, then its own.
template <class Body>
http::response<Body, Fields> response_head(const HttpResponse& answer, unsigned version,
                                           std::string_view request_id, bool keep_alive,
                                           std::pmr::memory_resource& memory) {
  http::response<Body, Fields> response{std::piecewise_construct, std::make_tuple(),
                                        std::make_tuple(&memory)};
  response.result(answer.status);
  response.version(version);
  response.set(http::field::server, "vora_chat_host");
  response.set(http::field::content_type, answer.content_type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Request-Id", request_id);
  for (const auto& [field, value] : answer.headers) response.set(field, value);
  if (answer.named_headers) {
    for (const auto& [name, value] : *answer.named_headers) response.set(name, value);
  }
  response.keep_alive(keep_alive);
  return response;
}

}  // namespace

// What the access log and the metrics say about one request.
struct HttpServer::Exchange {
  RequestId request_id = new_request_id();
  Clock::time_point started = Clock::now();
  std::string_view method = "none";
  std::string_view route = "none";
  unsigned version = 11;
  bool head = false;
  bool keep_alive = false;
  unsigned status = 0;
  std::size_t bytes = 0;
};

struct HttpServer::Connection {
  Connection(tcp::socket socket, std::size_t buffer_limit)
      : socket(std::move(socket)),
        buffer(buffer_limit),
        watch_done(this->socket.get_executor(), Clock::time_point::max()) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  tcp::socket socket;
  beast::flat_buffer buffer;
  // While the session awaits a chat's work, a read watches for the client's
  // leaving (watch_client), which cancels the session's work in progress.
  asio::cancellation_signal cancel_work;
  asio::steady_timer watch_done;  // woken when the watching read has ended
  bool watching = false;          // the session awaits a chat's work
  bool watch_pending = false;     // the watching read has not ended yet
  bool client_left = false;
  bool waiting = true;             // for a request's header, as opposed to serving one
  bool closing = false;            // closed by the server to make room or under pressure
  std::string head;                // an answer's status line and headers, as written
  std::shared_ptr<StreamOut> out;  // the sending side of its streamed answers
  // The request being served while nothing of its answer has been written:
  // when the session ends before that, the client is told 500 (end_session).
  std::optional<Exchange> unanswered;
  Clock::time_point waiting_since = Clock::now();
  // When the read or write under way must have finished; the watchdog closes
  // the connection once it has passed.
  Clock::time_point deadline = Clock::time_point::max();

  // Bounds the reads and writes made while it lives by `timeout`.
  class Deadline {
   public:
    Deadline(Connection& connection, std::chrono::milliseconds timeout) : connection_(connection) {
      connection_.deadline = Clock::now() + timeout;
    }
    ~Deadline() { connection_.deadline = Clock::time_point::max(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

   private:
    Connection& connection_;
  };
};

HttpServer::HttpServer(asio::any_io_executor executor, RequestHandler& handler, Metrics& metrics,
                       const AccessLog& access_log, HttpLimits limits)
    : handler_(handler),
      metrics_(metrics),
      access_log_(access_log),
      limits_(limits),
      acceptor_(executor),
      drained_(executor),
      watchdog_timer_(executor),
      refusals_logged_at_(Clock::now()) {
  const auto fallback = [](const std::string& body) {
    return "HTTP/1.1 500 Internal Server Error\r\nServer: vora_chat_host\r\n"
           "Content-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // In the handler's shapes, as any other refusal of those routes.
  failure_ = fallback(handler_.refusal("/", 500, "internal error").body);
  openai_failure_ = fallback(handler_.refusal("/v1/", 500, "internal error").body);
}

boost::system::error_code HttpServer::listen(const std::string& host, unsigned short port,
                                             bool share_port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return ec;
  const tcp::endpoint endpoint(address, port);
  if (acceptor_.open(endpoint.protocol(), ec)) return ec;
  if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec)) return ec;
  if (share_port && acceptor_.set_option(
                        asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec)) {
    return ec;
  }
  if (acceptor_.bind(endpoint, ec) ||
      acceptor_.listen(asio::socket_base::max_listen_connections, ec)) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return ec;
  }
  return {};
}

tcp::endpoint HttpServer::local_endpoint() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

bool HttpServer::under_pressure() const {
  const std::size_t max = limits_.max_connections;
  return open_connections() >= max - max / 4;
}

void HttpServer::close_waiting(Connection& connection) {
  connection.closing = true;
  ++closing_;
  connection.socket.cancel();
}

// Closes the connection that has waited longest for a request, preferring
// one that has sent nothing of it over one that is slowly sending a header.
bool HttpServer::make_room() {
  Connection* oldest = nullptr;
  bool oldest_idle = false;
  for (const auto& connection : connections_) {
    if (!connection->waiting || connection->closing) continue;
    const bool idle = connection->buffer.size() == 0;
    if (oldest == nullptr || (idle && !oldest_idle) ||
        (idle == oldest_idle && connection->waiting_since < oldest->waiting_since)) {
      oldest = connection.get();
      oldest_idle = idle;
    }
  }
  if (oldest == nullptr) return false;
  close_waiting(*oldest);
  metrics_.count_evicted_connection();
  return true;
}

asio::awaitable<void> HttpServer::serve() {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, watchdog(), asio::detached);
  asio::steady_timer backoff(executor);
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (stopping_ || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of file descriptors, for example: wait a little instead of spinning.
      host_log::warning(http_logger(), "Accepting a connection failed: " + ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      auto [wait_ec] = co_await backoff.async_wait(use_tuple);
      (void)wait_ec;
      continue;
    }
    // Answers go out in several small writes (a streamed answer's pieces
    // above all): with Nagle's algorithm on, each would wait for the
    // client's delayed ACK of the one before, some 40 ms on a kept-alive
    // connection. Every write is already a whole message or piece.
    beast::error_code no_delay_ec;
    socket.set_option(tcp::no_delay(true), no_delay_ec);
    if (open_connections() >= limits_.max_connections && !make_room()) {
      ++refused_since_log_;
      metrics_.count_refused_connection();
      if (refusers_ < kMaxRefusers) {
        asio::co_spawn(executor, refuse(std::move(socket)), asio::detached);
      } else {
        beast::error_code ignored;
        socket.close(ignored);
      }
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket),
                                                   read_buffer_limit(limits_.max_header_bytes));
    connections_.insert(connection);
    metrics_.set_open_connections(open_connections());
    auto ended = [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        host_log::warning(http_logger(),
                          std::string("A connection ended with an error: ") + e.what());
      } catch (...) {
      }
    };
    asio::co_spawn(executor, session(connection),
                   asio::bind_cancellation_slot(connection->cancel_work.slot(), ended));
  }
}

// Closes connections whose read or write outlived its deadline, enforces the
// short timeout on waiting connections while the host is near its limit, and
// writes the refusal summary. A tick is at most half a second, so a timeout
// takes effect that much late at most; one timer serves every connection.
asio::awaitable<void> HttpServer::watchdog() {
  const auto tick = std::clamp(limits_.pressure_timeout / 4, std::chrono::milliseconds(20),
                               std::chrono::milliseconds(500));
  while (!stopping_) {
    watchdog_timer_.expires_after(tick);
    auto [ec] = co_await watchdog_timer_.async_wait(use_tuple);
    if (ec || stopping_) break;
    const auto now = Clock::now();
    const bool pressure = under_pressure();
    for (const auto& connection : connections_) {
      if (now >= connection->deadline) {
        // A read or write that took too long: the client is gone or stalling.
        beast::error_code ignored;
        connection->socket.close(ignored);
      } else if (pressure && connection->waiting && !connection->closing &&
                 now - connection->waiting_since >= limits_.pressure_timeout) {
        close_waiting(*connection);
      }
    }
    if (now - refusals_logged_at_ >= limits_.refusal_log_interval) log_refusals();
  }
}

void HttpServer::log_refusals() {
  const auto now = Clock::now();
  if (refused_since_log_ > 0) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - refusals_logged_at_).count();
    host_log::warning(http_logger(), "Refused " + std::to_string(refused_since_log_) +
                                         " connections in the last " +
                                         std::to_string(std::max<long long>(seconds, 1)) +
                                         " s: all " + std::to_string(limits_.max_connections) +
                                         " connections were serving requests (--max-connections)");
    refused_since_log_ = 0;
  }
  refusals_logged_at_ = now;
}

// Tells a client that arrived while every connection was busy to come back.
asio::awaitable<void> HttpServer::refuse(tcp::socket socket) {
  ++refusers_;
  static const std::string body = "{\"error\":\"the host is busy; try again shortly\"}\n";
  static const std::string text =
      "HTTP/1.1 503 Service Unavailable\r\nServer: vora_chat_host\r\nRetry-After: 1\r\n"
      "Content-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(1));
  auto [ec, bytes] = co_await asio::async_write(stream, asio::buffer(text), use_tuple);
  (void)bytes;
  if (!ec) {
    // Read what the client sent so that closing does not reset the
    // connection before it has read the answer.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> scratch;
    for (int i = 0; i < 16; ++i) {
      auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
      (void)n;
      if (read_ec) break;
    }
  }
  beast::error_code ignored;
  stream.socket().close(ignored);
  --refusers_;
}

void HttpServer::stop() {
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  watchdog_timer_.cancel();
  log_refusals();
  // Idle connections wait for a request that should not come any more; the
  // others finish the request they are serving (the session sees stopping_).
  for (const auto& connection : connections_) {
    if (connection->waiting) connection->socket.cancel();
  }
  if (connections_.empty()) drained_.cancel();
}

asio::awaitable<void> HttpServer::wait_until_drained() {
  if (connections_.empty()) co_return;
  drained_.expires_after(limits_.shutdown_grace);
  auto [ec] = co_await drained_.async_wait(use_tuple);
  if (ec == asio::error::operation_aborted || connections_.empty()) co_return;
  host_log::warning(http_logger(), "Closing " + std::to_string(connections_.size()) +
                                       " connections that did not finish in time");
  for (const auto& connection : connections_) {
    beast::error_code ignored;
    connection->socket.close(ignored);
  }
}

void HttpServer::forget(const std::shared_ptr<Connection>& connection) {
  if (connection->closing) --closing_;
  connections_.erase(connection);
  metrics_.set_open_connections(open_connections());
  if (stopping_ && connections_.empty()) drained_.cancel();
}

void HttpServer::record(const Exchange& exchange) {
  const double seconds = std::chrono::duration<double>(Clock::now() - exchange.started).count();
  metrics_.observe_request(exchange.route, exchange.method, exchange.status, seconds);
  access_log_.write({exchange.request_id.text(), exchange.method, exchange.route, exchange.status,
                     exchange.bytes, seconds});
}

void HttpServer::watch_client(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  const std::size_t room = c.buffer.max_size() - c.buffer.size();
  if (room == 0) return;  // its next request fills the buffer: held until the work ends
  c.watch_pending = true;
  c.socket.async_read_some(
      c.buffer.prepare(std::min<std::size_t>(room, 4096)),
      [connection = std::move(connection)](beast::error_code ec, std::size_t bytes) mutable {
        Connection& c = *connection;
        c.watch_pending = false;
        c.buffer.commit(bytes);
        if (c.watching && !ec) return watch_client(std::move(connection));
        if (c.watching) {
          // The session has not resumed since: its work is the chat's.
          c.client_left = true;
          c.cancel_work.emit(asio::cancellation_type::terminal);
        }
        c.watch_done.cancel();
      });
}

asio::awaitable<void> HttpServer::session(std::shared_ptr<Connection> connection) {
  // However the session ends, its client and its slot are seen to: also when
  // its frame is destroyed without being resumed, because a completion
  // handler of an operation it awaited threw (an allocation failing inside a
  // read, say), which reaches the event loop rather than this coroutine.
  struct SessionEnd {
    HttpServer& server;
    std::shared_ptr<Connection> connection;
    ~SessionEnd() { server.end_session(connection); }
  } const end{*this, connection};
  Connection& c = *connection;
  bool keep_alive = true;
  std::array<std::byte, kHeaderArenaBytes> arena;
  try {
    while (keep_alive && !stopping_) {
      std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size());
      http::request_parser<http::string_body, std::pmr::polymorphic_allocator<char>> parser(
          std::piecewise_construct, std::make_tuple(), std::make_tuple(&memory));
      parser.header_limit(limits_.max_header_bytes);
      // The header is read under the largest limit, and its own applied
      // once it is known: a Content-Length over it is refused below.
      std::size_t body_limit = limits_.max_body_bytes;
      parser.body_limit(handler_.largest_body(limits_.max_body_bytes));
      ChunkExtensionBudget extensions(limits_.max_chunk_extension_bytes);
      parser.on_chunk_header(extensions);

      // Waiting for the next request: the connection is idle, or slowly
      // sending a header.
      c.waiting = true;
      c.waiting_since = Clock::now();
      beast::error_code header_ec;
      {
        const Connection::Deadline deadline(
            c, under_pressure() ? limits_.pressure_timeout : limits_.idle_timeout);
        auto [read_ec, header_bytes] =
            co_await http::async_read_header(c.socket, c.buffer, parser, own_io());
        (void)header_bytes;
        header_ec = read_ec;
      }
      c.waiting = false;
      if (c.closing) break;

      Exchange exchange;
      std::optional<Refusal> refusal;
      beast::error_code ec = header_ec;
      if (ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
          refusal = Refusal{431, "the request headers are too large"};
        } else if (ec == http::error::body_limit) {
          // A Content-Length over the limit fails before the body is read,
          // once the header is complete: the message gives the route's.
          const auto& header = parser.get();
          body_limit = handler_.body_limit(header.method(), std::string_view(header.target()),
                                           std::string_view(header[http::field::authorization]),
                                           limits_.max_body_bytes);
          refusal = Refusal{
              413, "the request body is larger than " + std::to_string(body_limit) + " bytes"};
        } else if (is_parse_error(ec)) {
          refusal = Refusal{400, "malformed HTTP request"};
        } else {
          break;  // closed by the client, timed out, or cancelled by stop()
        }
      } else {
        const auto& header = parser.get();
        exchange.method = method_label(header.method());
        exchange.version = header.version();
        exchange.head = header.method() == http::verb::head;
        refusal = check_framing(header);
        if (!refusal) {
          body_limit = handler_.body_limit(header.method(), std::string_view(header.target()),
                                           std::string_view(header[http::field::authorization]),
                                           limits_.max_body_bytes);
          const auto length = parser.content_length();
          if (length && *length > body_limit) {
            refusal = Refusal{
                413, "the request body is larger than " + std::to_string(body_limit) + " bytes"};
          } else {
            parser.body_limit(body_limit);
          }
        }
      }

      if (!refusal && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        // curl and others ask before sending a larger body.
        http::response<http::empty_body> proceed{http::status::continue_, exchange.version};
        const Connection::Deadline deadline(c, limits_.io_timeout);
        auto [continue_ec, continue_bytes] =
            co_await http::async_write(c.socket, proceed, own_io());
        (void)continue_bytes;
        if (continue_ec) break;
      }
      if (!refusal) {
        // A body that came with its header, as a small one does, is parsed
        // from the buffer at once; only one still on its way is read.
        ec = parse_buffered(parser, c.buffer);
        if (!ec && !parser.is_done()) {
          const Connection::Deadline deadline(c, limits_.io_timeout);
          auto [body_ec, body_bytes] =
              co_await http::async_read(c.socket, c.buffer, parser, own_io());
          (void)body_bytes;
          ec = body_ec;
        }
        if (!ec) {
        } else if (extensions.exceeded()) {
          refusal = Refusal{413, "the chunk extensions are larger than " +
                                     std::to_string(limits_.max_chunk_extension_bytes) + " bytes"};
        } else if (ec == http::error::body_limit) {
          refusal = Refusal{
              413, "the request body is larger than " + std::to_string(body_limit) + " bytes"};
        } else if (ec == http::error::buffer_overflow) {
          refusal = Refusal{413, "a chunk header or the trailer is too large"};
        } else if (is_parse_error(ec)) {
          refusal = Refusal{400, "malformed HTTP request"};
        } else {
          break;
        }
      }

      if (refusal) {
        exchange.keep_alive = false;
        // Whatever the parser has of the target (nothing when even the request
        // line was too long) says whose error shape to use.
        const HttpResponse refused = handler_.refusal(std::string_view(parser.get().target()),
                                                      refusal->status, std::move(refusal->message));
        const bool written = co_await write_response(c, refused, exchange);
        record(exchange);
        if (written) co_await discard_rest(c);
        break;
      }

      auto& request = parser.get();
      keep_alive = request.keep_alive();
      HttpRequest routed;
      routed.method = request.method();
      routed.target = std::string(request.target());
      routed.body = std::move(request.body());
      if (const auto it = request.find(http::field::authorization); it != request.end()) {
        routed.authorization = std::string(it->value());
      }
      if (const auto it = request.find(http::field::origin); it != request.end()) {
        routed.origin = std::string(it->value());
      }
      if (const auto it = request.find(http::field::host); it != request.end()) {
        routed.host = std::string(it->value());
      }

      HttpResponse response;
      std::optional<std::string> failure;
      bool client_left = false;
      c.unanswered = exchange;
      try {
        // The route's own coroutine is awaited here, in the connection's
        // frame, so that routing adds no frame to a request.
        Routed found = handler_.route(std::move(routed));
        c.unanswered->route = found.route;
        auto* later = std::get_if<asio::awaitable<HttpResponse>>(&found.answer);
        auto* answer = std::get_if<asio::awaitable<HttpAnswer>>(&found.answer);
        if (found.ends_with_client && (later || answer)) {
          // Awaited here as any route's work, while a read watches for the
          // client's leaving, which cancels it.
          // The watch starts once the work waits for something: work that
          // answers at once (a pipeline that calls no model) is done before
          // it would, and costs neither the read nor its cancelling.
          c.watching = true;
          asio::post(c.socket.get_executor(), [connection] {
            if (connection->watching && !connection->watch_pending) watch_client(connection);
          });
          std::exception_ptr error;
          try {
            if (later) {
              response = co_await std::move(*later);
            } else {
              response = to_response(co_await std::move(*answer));
            }
          } catch (...) {
            error = std::current_exception();
          }
          c.watching = false;
          if (c.watch_pending) {
            // The buffer is the session's again once the read has ended.
            beast::error_code ignored;
            c.socket.cancel(ignored);
            while (c.watch_pending) {
              auto [ec] = co_await c.watch_done.async_wait(own_io());
              (void)ec;
            }
          }
          client_left = c.client_left;
          if (error && !client_left) std::rethrow_exception(error);
        } else if (later) {
          response = co_await std::move(*later);
        } else if (answer) {
          response = to_response(co_await std::move(*answer));
        } else {
          response = std::move(std::get<HttpResponse>(found.answer));
        }
        response.route = found.route;
      } catch (const std::bad_alloc&) {
        failure = "out of memory";
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) {
        // Outside the try block: logging or building the answer may throw too.
        host_log::warning(http_logger(), "Request " + std::string(exchange.request_id.text()) +
                                             " failed: " + *failure);
        response = to_response(error_answer(500, "internal error"));
      }
      exchange.route = response.route;
      if (client_left) {
        record(exchange);
        break;
      }

      // After stop() the answer is the connection's last.
      exchange.keep_alive = keep_alive = keep_alive && !stopping_;
      bool written = false;
      if (response.stream && !exchange.head) {
        written = co_await write_stream(c, response, exchange);
      } else {
        written = co_await write_response(c, response, exchange);
      }
      record(exchange);
      if (!written) break;
    }
  } catch (const std::exception& e) {
    host_log::warning(http_logger(), std::string("Connection failed: ") + e.what());
  }
}

void HttpServer::end_session(const std::shared_ptr<Connection>& connection) noexcept {
  Connection& c = *connection;
  if (c.unanswered) {
    // Written in place, without allocating: memory may be what ran out.
    const RequestId& id = c.unanswered->request_id;
    const std::string& text = c.unanswered->route.starts_with("/v1/") ? openai_failure_ : failure_;
    const std::size_t split = text.find("\r\n") + 2;  // after the status line
    static constexpr std::string_view id_field = "X-Request-Id: ";
    static constexpr std::string_view line_end = "\r\n";
    const std::array<iovec, 5> parts{{
        {const_cast<char*>(text.data()), split},
        {const_cast<char*>(id_field.data()), id_field.size()},
        {const_cast<char*>(id.digits.data()), id.digits.size()},
        {const_cast<char*>(line_end.data()), line_end.size()},
        {const_cast<char*>(text.data() + split), text.size() - split},
    }};
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts.data());
    message.msg_iovlen = parts.size();
    // A small answer fits the socket's buffer; a client that reads nothing
    // gets what fits, never a wait.
    const ssize_t sent = ::sendmsg(c.socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    try {
      c.unanswered->status = 500;
      c.unanswered->bytes = sent > 0 ? text.size() - (text.find("\r\n\r\n") + 4) : 0;
      host_log::warning(http_logger(), "Request " + std::string(id.text()) +
                                           " failed before it was answered: told 500, and its "
                                           "connection closed");
      record(*c.unanswered);
    } catch (...) {
      // Logging needs memory too; the answer and the slot matter more.
    }
    c.unanswered.reset();
  }
  beast::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  c.socket.close(ignored);
  try {
    forget(connection);
  } catch (...) {
  }
}

namespace {

// Appends the status line and headers of `response` to `out`, as Beast
// serializes them, in plain code so that the serializer stays out of the
// coroutine frames.
template <class Body>
bool append_head(http::response<Body, Fields>& response, std::string& out) {
  http::response_serializer<Body, Fields> serializer(response);
  serializer.split(true);
  beast::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      const std::size_t size = beast::buffer_bytes(buffers);
      const std::size_t at = out.size();
      out.resize(at + size);
      asio::buffer_copy(asio::buffer(out.data() + at, size), buffers);
      serializer.consume(size);
    });
  }
  return !ec;
}

}  // namespace

// Not inlined: its arena in the coroutine that calls it would make that frame
// too large for Asio to recycle, an allocation per answer.
[[gnu::noinline]] bool HttpServer::write_head(Connection& connection, const HttpResponse& answer,
                                              const Exchange& exchange) {
  std::array<std::byte, kHeaderArenaBytes> arena;
  std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size());
  // The body is sent from the answer itself, not copied.
  using Body = http::span_body<const char>;
  auto response = response_head<Body>(answer, exchange.version, exchange.request_id.text(),
                                      exchange.keep_alive, memory);
  response.body() = Body::value_type(answer.body.data(), answer.body.size());
  response.prepare_payload();
  connection.head.clear();
  return append_head(response, connection.head);
}

asio::awaitable<bool> HttpServer::write_response(Connection& connection, const HttpResponse& answer,
                                                 Exchange& exchange) {
  exchange.status = answer.status;
  if (!write_head(connection, answer, exchange)) co_return false;
  // Head and body go out in one gather write. The headers a HEAD request gets
  // are a GET's, Content-Length included.
  const std::array<asio::const_buffer, 2> message{
      asio::buffer(connection.head),
      asio::buffer(answer.body.data(), exchange.head ? 0 : answer.body.size())};
  connection.unanswered.reset();
  const Connection::Deadline deadline(connection, limits_.io_timeout);
  auto [ec, bytes] = co_await asio::async_write(connection.socket, message, own_io());
  (void)bytes;
  if (!ec && !exchange.head) exchange.bytes = answer.body.size();
  co_return !ec;
}

namespace {

// Completes when the client closes its connection (or it fails). Bytes the
// client sends meanwhile are its next request: they are kept in the buffer,
// and the watch goes on while there is room for more, then until cancelled.
asio::awaitable<void> client_gone(tcp::socket& socket, beast::flat_buffer& buffer) {
  // The answer's end may reach the client, and its next request come in,
  // before `||` cancels this watch: then the watch ends quietly rather than
  // by an exception from its next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (std::size_t room = buffer.max_size() - buffer.size(); room > 0;
       room = buffer.max_size() - buffer.size()) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    // Unbounded in time: the connection's deadline is the writes'.
    auto [ec, bytes] = co_await socket.async_read_some(
        buffer.prepare(std::min<std::size_t>(room, 4096)), use_tuple);
    buffer.commit(bytes);
    if (ec) co_return;
  }
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return;
  }
  asio::steady_timer until_cancelled(co_await asio::this_coro::executor,
                                     asio::steady_timer::time_point::max());
  auto [ec] = co_await until_cancelled.async_wait(use_tuple);
  (void)ec;
}

}  // namespace

// A streamed answer's bytes on their way out. The producer's pieces are
// framed straight into `pending`; what is there goes out in one write once
// the producer yields to the event loop (a flush posted with the first piece
// after a write), so pieces that are ready together leave together, and a
// piece the producer then waits after is sent before it waits. While a write
// is under way (the client reads slowly), pieces gather behind it; past
// kStreamHoldBytes the producer waits for them to be sent. One per connection,
// reused by its streams, so that a stream's steady path allocates nothing.
struct HttpServer::StreamOut {
  explicit StreamOut(const asio::any_io_executor& executor)
      : sent(executor, Clock::time_point::max()) {}
  Connection* connection = nullptr;  // null between streams
  std::uint64_t stream = 0;          // counts the connection's streams
  std::string pending;               // framed, not handed to the socket yet
  std::string sending;               // what the write under way sends
  bool flush_posted = false;
  bool writing = false;  // an asynchronous write of `sending` is under way
  beast::error_code error;
  asio::steady_timer sent;  // woken when that write ends
};

// A flush still queued when a session's frame was destroyed unresumed finds
// no connection.
HttpServer::Connection::~Connection() {
  if (out) out->connection = nullptr;
}

namespace {

constexpr std::size_t kStreamHoldBytes = 64 * 1024;

// Appends one piece in the chunked framing: its size in hex, CRLF, the piece,
// CRLF.
void append_chunk_frame(std::string& out, std::string_view data) {
  char digits[2 * sizeof(std::size_t)];
  char* end = digits + sizeof(digits);
  char* at = end;
  std::size_t size = data.size();
  do {
    *--at = "0123456789abcdef"[size % 16];
    size /= 16;
  } while (size > 0);
  out.append(at, end);
  out += "\r\n";
  out += data;
  out += "\r\n";
}

}  // namespace

// Hands what is pending to the socket: at once as far as its buffer takes it,
// the rest by an asynchronous write, after which this runs again.
void HttpServer::send_pending(const std::shared_ptr<StreamOut>& out) {
  StreamOut& o = *out;
  if (o.connection == nullptr || o.writing || o.error || o.pending.empty()) return;
  Connection& c = *o.connection;
  // As far as the socket's buffer takes it now, without waiting.
  const ssize_t n = ::send(c.socket.native_handle(), o.pending.data(), o.pending.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
  std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    o.error = beast::error_code(errno, boost::system::system_category());
    o.pending.clear();
    return;
  }
  if (sent == o.pending.size()) {
    o.pending.clear();
    return;
  }
  o.pending.erase(0, sent);
  o.sending.swap(o.pending);
  o.writing = true;
  c.deadline = Clock::now() + limits_.io_timeout;
  asio::async_write(c.socket, asio::buffer(o.sending),
                    asio::bind_cancellation_slot(
                        asio::cancellation_slot(), [this, out](beast::error_code ec, std::size_t) {
                          StreamOut& o = *out;
                          o.writing = false;
                          o.sending.clear();
                          if (o.connection != nullptr)
                            o.connection->deadline = Clock::time_point::max();
                          if (ec) o.error = ec;
                          o.sent.cancel();
                          send_pending(out);
                        }));
}

// Sends what is pending once the producer yields, unless that is arranged.
void HttpServer::flush_later(const std::shared_ptr<StreamOut>& out) {
  if (out->flush_posted || out->writing) return;
  out->flush_posted = true;
  // A flush that comes after its stream has ended finds another stream's
  // number, or none, and leaves it alone.
  asio::post(out->sent.get_executor(), [this, out, stream = out->stream] {
    if (out->stream != stream) return;
    out->flush_posted = false;
    send_pending(out);
  });
}

// Completes when everything pending has been written; throws when the
// client is gone.
asio::awaitable<void> HttpServer::send_all(std::shared_ptr<StreamOut> out) {
  for (;;) {
    if (out->error) throw boost::system::system_error(out->error);
    if (!out->writing) send_pending(out);
    if (out->error) throw boost::system::system_error(out->error);
    if (!out->writing && out->pending.empty()) co_return;
    out->sent.expires_at(Clock::time_point::max());
    auto [ec] = co_await out->sent.async_wait(own_io());
    (void)ec;
  }
}

// Sends an answer whose body is produced while it is sent, chunked (or up to
// the closing of the connection for an HTTP/1.0 client). A client that closes
// its connection cancels the producer: its coroutine, and whatever it awaits,
// ends with operation_aborted.
asio::awaitable<bool> HttpServer::write_stream(Connection& connection, const HttpResponse& answer,
                                               Exchange& exchange) {
  using namespace asio::experimental::awaitable_operators;
  const bool chunked = exchange.version >= 11;
  if (!chunked) exchange.keep_alive = false;
  if (!connection.out)
    connection.out = std::make_shared<StreamOut>(connection.socket.get_executor());
  const std::shared_ptr<StreamOut> out = connection.out;
  ++out->stream;
  out->connection = &connection;
  out->pending.clear();
  out->flush_posted = false;
  out->error = {};
  bool started = false;
  // The head, in plain code: its arena would make each piece's coroutine frame
  // too large for Asio to recycle.
  const auto start_answer = [&] {
    started = true;
    connection.unanswered.reset();
    exchange.status = answer.status;
    std::array<std::byte, kHeaderArenaBytes> arena;
    std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size());
    auto response = response_head<http::empty_body>(
        answer, exchange.version, exchange.request_id.text(), exchange.keep_alive, memory);
    if (chunked) response.chunked(true);
    if (!append_head(response, out->pending)) {
      throw boost::system::system_error(http::error::bad_value);
    }
  };
  BodyWriter write = [&](std::string_view data) -> asio::awaitable<void> {
    if (out->error) throw boost::system::system_error(out->error);
    if (!started) start_answer();
    if (data.empty()) co_return;
    if (chunked) {
      append_chunk_frame(out->pending, data);
    } else {
      out->pending += data;
    }
    exchange.bytes += data.size();
    if (out->pending.size() + out->sending.size() >= kStreamHoldBytes) {
      co_await send_all(out);
    } else {
      flush_later(out);
    }
  };

  // `||` cancels the other side only when one completes without an
  // exception, so the producer's exception comes back as a value.
  using Produced = std::pair<std::optional<HttpResponse>, std::exception_ptr>;
  auto produce = [&]() -> asio::awaitable<Produced> {
    try {
      std::optional<HttpResponse> instead = co_await answer.stream(write);
      if (!instead) {
        // The end goes out with the last pieces, before `||` ends the watch.
        if (!started) start_answer();
        if (chunked) out->pending += "0\r\n\r\n";
        send_pending(out);
      }
      co_return Produced{std::move(instead), nullptr};
    } catch (...) {
      co_return Produced{std::nullopt, std::current_exception()};
    }
  };
  // Whatever the stream's end, no write of it outlives it: the next answer
  // on the connection follows its last byte.
  const auto settle = [&](bool keep) -> asio::awaitable<bool> {
    if (!keep && out->writing) {
      beast::error_code ignored;
      connection.socket.cancel(ignored);
    }
    while (out->writing) {
      out->sent.expires_at(Clock::time_point::max());
      auto [ec] = co_await out->sent.async_wait(own_io());
      (void)ec;
    }
    out->connection = nullptr;
    out->pending.clear();
    co_return keep && !out->error;
  };
  std::optional<HttpResponse> instead;
  std::optional<std::string> failure;
  bool client_left = false;
  try {
    auto outcome = co_await (produce() || client_gone(connection.socket, connection.buffer));
    if (outcome.index() == 1) {
      client_left = true;  // the client went away
    } else {
      auto [response, error] = std::get<0>(std::move(outcome));
      if (error) std::rethrow_exception(error);
      instead = std::move(response);
    }
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (client_left) co_return co_await settle(false);
  if (failure) {
    // A failed write: the client went away. Anything else was the producer's.
    if (started) co_return co_await settle(false);
    host_log::warning(http_logger(), "Request " + std::string(exchange.request_id.text()) +
                                         " failed: " + *failure);
    instead = handler_.refusal(exchange.route, 500, "internal error");
  }
  if (instead) {
    if (started) co_return co_await settle(false);
    co_await settle(true);
    co_return co_await write_response(connection, *instead, exchange);
  }
  bool written = true;
  try {
    const Connection::Deadline deadline(connection, limits_.io_timeout);
    co_await send_all(out);
  } catch (const boost::system::system_error&) {
    written = false;
  }
  co_return co_await settle(written);
}

// After refusing a request whose body was not read: stop sending, then read
// and drop what the client still sends (up to a limit), so that closing the
// socket does not reset the connection before the client has read the answer.
asio::awaitable<void> HttpServer::discard_rest(Connection& connection) {
  beast::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  const Connection::Deadline deadline(connection, std::chrono::seconds(2));
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (total < kMaxDiscardBytes) {
    auto [ec, bytes] = co_await connection.socket.async_read_some(asio::buffer(scratch), own_io());
    if (ec) break;
    total += bytes;
  }
}

}  // namespace chat_host
