// Telling an ordinary error from cancellation inside coroutines.
//
// Guards that "catch ordinary errors" catch std::exception, keep the
// exception_ptr, leave the catch block (no co_await may run inside one) and
// then call `rethrow_if_cancelled`, which lets cancellation pass:
//
//   std::exception_ptr error;
//   try {
//     co_await plugin->build(config);
//   } catch (const std::exception&) {
//     error = std::current_exception();
//   }
//   if (error) {
//     co_await rethrow_if_cancelled(error);   // cancellation leaves here
//     logger.warning("... " + error_message(error));
//   }
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

namespace vora_plugin {

// True when the current coroutine has been cancelled. Does not suspend.
inline boost::asio::awaitable<bool> is_cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Rethrows `error` when the current coroutine has been cancelled, so that a
// guard never swallows cancellation; returns otherwise. Does not suspend.
inline boost::asio::awaitable<void> rethrow_if_cancelled(std::exception_ptr error) {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(error);
}

}  // namespace vora_plugin
