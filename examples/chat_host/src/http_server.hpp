// The HTTP/1.1 server: Boost.Beast on 127.0.0.1, every connection a coroutine
// on the one io_context thread.
//
// Limits protect the host from its clients: a request body over
// `max_body_bytes` is refused with 413 before it is read, oversized headers
// with 431, a client that stays silent is dropped after a timeout, and at most
// `max_connections` connections are served at once.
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

#include "chat_service.hpp"

namespace chat_host {

struct HttpLimits {
  std::size_t max_body_bytes = 64 * 1024;
  std::uint32_t max_header_bytes = 8 * 1024;
  std::size_t max_connections = 256;
  std::chrono::seconds idle_timeout{30};    // a connection waiting for its next request
  std::chrono::seconds io_timeout{30};      // reading the rest of a request, writing an answer
  std::chrono::seconds shutdown_grace{10};  // how long stop() waits for requests in progress
};

class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, ChatService& service, HttpLimits limits = {});

  // Listens on 127.0.0.1:`port`; port 0 picks a free one. Returns the port.
  // Throws boost::system::system_error when the port cannot be had.
  unsigned short listen(unsigned short port);

  // Accepts connections until stop().
  boost::asio::awaitable<void> serve();

  // Stops accepting and closes idle connections; requests in progress finish.
  void stop();

  // Completes when every connection has closed. Connections still open when
  // the grace period ends are closed.
  boost::asio::awaitable<void> wait_until_drained();

 private:
  struct Connection;
  boost::asio::awaitable<void> session(std::shared_ptr<Connection> connection);
  boost::asio::awaitable<bool> write_answer(Connection& connection, const HttpAnswer& answer,
                                            unsigned version, bool keep_alive);
  boost::asio::awaitable<void> discard_rest(Connection& connection);
  void forget(const std::shared_ptr<Connection>& connection);

  ChatService& service_;
  HttpLimits limits_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer drained_;
  std::set<std::shared_ptr<Connection>> connections_;
  bool stopping_ = false;
};

}  // namespace chat_host
