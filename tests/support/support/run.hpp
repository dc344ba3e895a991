// Running coroutines on a test's own io_context: to completion, or started
// and stepped by the test.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vora_plugin::testing {

namespace asio = boost::asio;

// Runs `io` until `task` completes (other work, such as builds waiting on a
// gate, may stay pending); returns its result or rethrows its error.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::logic_error("task did not complete");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::logic_error("task did not complete");
  if (error) std::rethrow_exception(error);
}

// Starts `task` without running the loop; the returned flag and error fill in
// when it completes.
struct Started {
  bool done = false;
  std::exception_ptr error;
};
inline std::shared_ptr<Started> start(asio::io_context& io, asio::awaitable<void> task) {
  auto state = std::make_shared<Started>();
  asio::co_spawn(io, std::move(task), [state](std::exception_ptr e) {
    state->done = true;
    state->error = e;
  });
  return state;
}

// Starts `task` with its cancellation slot bound to `signal`; emitting on the
// signal cancels the task.
inline std::shared_ptr<Started> start(asio::io_context& io, asio::awaitable<void> task,
                                      asio::cancellation_signal& signal) {
  auto state = std::make_shared<Started>();
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [state](std::exception_ptr e) {
                   state->done = true;
                   state->error = e;
                 }));
  return state;
}

}  // namespace vora_plugin::testing
