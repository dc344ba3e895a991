/// @file
/// Telling an ordinary error from cancellation inside coroutines.
///
/// Guards that "catch ordinary errors" are written as `guarded(step)` (below).
/// What it does: catch everything (`catch (...)`), keep the error with
/// `caught_error()`, leave the catch block (no co_await may run inside one),
/// read the coroutine's cancellation state and hand both to
/// `rethrow_if_cancelled`, which lets cancellation pass with the error that was
/// caught:
///
/// @code
///   std::exception_ptr error;
///   try {
///     co_await plugin->build(config);
///   } catch (...) {
///     error = caught_error();
///   }
///   if (error) {
///     const auto state = co_await boost::asio::this_coro::cancellation_state;
///     rethrow_if_cancelled(state, error);   // cancellation leaves here
///     logger.warning("... " + error_message(error));
///   }
/// @endcode
///
/// Reading the state does not suspend and never throws. (Awaiting another
/// coroutine at that point would not do: a cancelled coroutine throws its own
/// "operation canceled" error at the next co_await of an awaitable, losing the
/// caught one.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace vora_plugin {

/// Inside a `catch (...)` block: the error being handled. An error of any type
/// (a plugin may throw an `int` or a type of its own) is an ordinary error; only
/// the forced unwinding of a cancelled thread is rethrown, since it must not be
/// swallowed.
inline std::exception_ptr caught_error() {
  try {
    throw;
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    return std::current_exception();
  }
}

/// True when the coroutine whose cancellation state this is has been cancelled.
inline bool is_cancelled(const boost::asio::cancellation_state& state) noexcept {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

/// Rethrows `error` when `state` tells of cancellation, so that a guard never
/// swallows it; returns otherwise.
inline void rethrow_if_cancelled(const boost::asio::cancellation_state& state,
                                 const std::exception_ptr& error) {
  if (is_cancelled(state)) std::rethrow_exception(error);
}

/// The guard of loops that go on past a failing item: awaits `step` and yields
/// the ordinary error it raised, or null. Cancellation (and forced unwinding)
/// passes with the error that was caught.
///
/// @code
///   if (auto error = co_await guarded(build_one(item))) log(error);
/// @endcode
///
/// `step` should be a coroutine of the caller's own, so that whatever it calls
/// throws inside it rather than while the awaitable is made.
inline boost::asio::awaitable<std::exception_ptr> guarded(boost::asio::awaitable<void> step) {
  std::exception_ptr error;
  try {
    co_await std::move(step);
  } catch (...) {
    error = caught_error();
  }
  if (error) {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    rethrow_if_cancelled(state, error);
  }
  co_return error;
}

}  // namespace vora_plugin
