// Gates that hold a build until the test opens them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace vora_plugin::testing {

namespace asio = boost::asio;

// A gate that builds wait on until the test opens it.
class Gate {
 public:
  explicit Gate(asio::io_context& io) : timer_(io, std::chrono::hours(24)) {}
  asio::awaitable<void> wait() {
    ++waiting_;
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    --waiting_;
  }
  void open() { timer_.cancel(); }
  int waiting() const { return waiting_; }

 private:
  asio::steady_timer timer_;
  int waiting_ = 0;
};

// A gate whose waiters end with the error of their wait: opening it is an
// ordinary error (operation_aborted), and cancelling the awaiting operation
// reaches the build, as it does in a plugin that honours cancellation.
class CancellableGate {
 public:
  explicit CancellableGate(asio::io_context& io) : timer_(io, std::chrono::hours(24)) {}
  asio::awaitable<void> wait() {
    ++waiting_;
    struct Leave {
      int& waiting;
      ~Leave() { --waiting; }
    } leave{waiting_};
    co_await timer_.async_wait(asio::use_awaitable);
  }
  int waiting() const { return waiting_; }

 private:
  asio::steady_timer timer_;
  int waiting_ = 0;
};

}  // namespace vora_plugin::testing
