// The HTTP/1.1 server: Boost.Beast, every connection a coroutine on the one
// io_context thread.
//
// Every byte a client sends falls under a limit: the header (431 over it), the
// body (413), chunk extensions and trailers (413, bounded by the connection's
// read buffer and a budget of extension bytes per request). Message framing is
// strict, so that no body can be read as the next request: Transfer-Encoding
// must be exactly `chunked` (otherwise 501), and Content-Length must be given
// once and not together with Transfer-Encoding (otherwise 400). Each of these
// answers closes the connection.
//
// Idle and slow clients cannot lock others out. At most `max_connections` are
// served at once; when a new client arrives at the limit, the connection that
// has waited longest for its next request is closed to make room, and only
// when every connection is in the middle of a request is the newcomer told
// 503 with Retry-After. Near the limit, connections waiting for a request get
// `pressure_timeout` instead of `idle_timeout`. Refusals are logged as one
// summary line per interval, not one line each.
//
// A request whose handling fails is answered 500 and its connection freed,
// whatever failed: the route (an exception it throws), building the answer,
// or a completion handler of an operation the route awaited (an allocation
// failing inside a read): then the exception reaches the event loop, the
// session's frame is destroyed unresumed, and the 500 is written as it goes.
//
// Shutdown is graceful: `stop()` closes the listening socket and the idle
// connections; a request in progress is answered and its connection then
// closed. `wait_until_drained()` completes when the last connection is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "common/address_text.hpp"
#include "common/metrics.hpp"
#include "http/access_log.hpp"
#include "http/http_message.hpp"

namespace chat_host {

struct HttpLimits {
  std::size_t max_body_bytes = 64 * 1024;
  std::uint32_t max_header_bytes = 8 * 1024;
  std::size_t max_chunk_extension_bytes = 1024;  // all chunk extensions of one request
  std::size_t max_connections = 256;
  std::chrono::milliseconds idle_timeout{30'000};     // waiting for a request's header
  std::chrono::milliseconds pressure_timeout{2'000};  // the same, near the connection limit
  std::chrono::milliseconds io_timeout{30'000};       // reading a body, writing an answer
  std::chrono::milliseconds shutdown_grace{10'000};   // how long stop() waits for requests
  std::chrono::milliseconds refusal_log_interval{10'000};
};

class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, RequestHandler& handler, Metrics& metrics,
             const AccessLog& access_log, HttpLimits limits = {});

  // Listens on host:port (port 0 picks a free one). The error, if any, is
  // returned rather than thrown so that the caller can name the address.
  // `share_port` sets SO_REUSEPORT: the workers of one host each listen on
  // the same port, and the kernel spreads new connections among them.
  boost::system::error_code listen(const std::string& host, unsigned short port,
                                   bool share_port = false);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts connections until stop().
  boost::asio::awaitable<void> serve();

  // Stops accepting and closes idle connections; requests in progress finish.
  void stop();

  // Completes when every connection has closed. Connections still open when
  // the grace period ends are closed.
  boost::asio::awaitable<void> wait_until_drained();

 private:
  struct Connection;
  struct Exchange;
  struct StreamOut;
  boost::asio::awaitable<void> session(std::shared_ptr<Connection> connection);
  // Reads what the client sends while its session awaits a chat's work: its
  // next request, kept in the buffer, or the end of its connection, which
  // cancels the work (Asio cancellation of what the session awaits).
  static void watch_client(std::shared_ptr<Connection> connection);
  boost::asio::awaitable<void> watchdog();
  boost::asio::awaitable<void> refuse(boost::asio::ip::tcp::socket socket);
  bool write_head(Connection& connection, const HttpResponse& response, const Exchange& exchange);
  boost::asio::awaitable<bool> write_response(Connection& connection, const HttpResponse& response,
                                              Exchange& exchange);
  boost::asio::awaitable<bool> write_stream(Connection& connection, const HttpResponse& response,
                                            Exchange& exchange);
  void send_pending(const std::shared_ptr<StreamOut>& out);
  void flush_later(const std::shared_ptr<StreamOut>& out);
  boost::asio::awaitable<void> send_all(std::shared_ptr<StreamOut> out);
  boost::asio::awaitable<void> discard_rest(Connection& connection);
  void record(const Exchange& exchange);
  std::size_t open_connections() const { return connections_.size() - closing_; }
  bool under_pressure() const;
  bool make_room();
  void close_waiting(Connection& connection);
  void log_refusals();
  void forget(const std::shared_ptr<Connection>& connection);
  // Where every session ends: tells the client of a request that got no
  // answer 500 (without allocating), closes the socket and frees the slot.
  void end_session(const std::shared_ptr<Connection>& connection) noexcept;

  RequestHandler& handler_;
  Metrics& metrics_;
  const AccessLog& access_log_;
  HttpLimits limits_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer drained_;
  boost::asio::steady_timer watchdog_timer_;
  std::set<std::shared_ptr<Connection>> connections_;
  std::size_t closing_ = 0;  // connections closed by the server that have not ended yet
  std::size_t refusers_ = 0;
  std::uint64_t refused_since_log_ = 0;
  std::chrono::steady_clock::time_point refusals_logged_at_;
  bool stopping_ = false;
  // The whole 500 answers end_session writes, made up front.
  std::string failure_;
  std::string openai_failure_;
};

}  // namespace chat_host
