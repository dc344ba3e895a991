/*
 * Tests the error types, the texts made from them, and the rule that cancellation must not be
 * swallowed by a guard. The cancellation test runs one guarded coroutine that fails by itself and
 * one that is cancelled while it waits, and compares what reaches their completion handlers.
 */
#include "vora_plugin/core/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vora_plugin/core/cancellation.hpp"
#include "vora_plugin/core/trace.hpp"

namespace vora_plugin {
namespace {

namespace asio = boost::asio;

TEST(Errors, KindsAreCatchableByKindAndAsStdException) {
  EXPECT_THROW(throw KeyError("k"), Error);
  EXPECT_THROW(throw ValidationError("R", {{"f", "Field required"}}), ValueError);
  EXPECT_THROW(throw NotImplementedError("x"), std::exception);
}

TEST(Errors, ValidationMessageListsEveryField) {
  ValidationError e("AppConfig",
                    {{"chatbots", "Field required"},
                     {"user_chatbots.u1.0", "Input should be a valid string, got int"}});
  // The header counts the issues; each then takes two lines, the path and the indented message,
  // with no newline at the end.
  EXPECT_STREQ(e.what(),
               "2 validation errors for AppConfig\nchatbots\n  Field required\n"
               "user_chatbots.u1.0\n  Input should be a valid string, got int");
  EXPECT_EQ(e.issues().size(), 2u);
}

TEST(Errors, TraceTextNamesTypeMessageAndNestedCauses) {
  std::exception_ptr caught;
  try {
    try {
      throw std::runtime_error("disk full");
    } catch (...) {
      // Has to run inside the catch block, because it attaches the exception being handled as the
      // cause.
      std::throw_with_nested(ValueError("could not save"));
    }
  } catch (...) {
    caught = std::current_exception();
  }
  const std::string trace = trace_text(caught);
  EXPECT_NE(trace.find("ValueError: could not save"), std::string::npos) << trace;
  EXPECT_NE(trace.find("caused by: std::runtime_error: disk full"), std::string::npos) << trace;
  // Only the outer message is returned; the cause appears in the trace alone.
  EXPECT_EQ(error_message(caught), "could not save");
}

// A guard in the project's style: ordinary errors are swallowed and reported,
// cancellation passes.
asio::awaitable<std::string> guarded_wait(asio::steady_timer& timer, bool fail) {
  // The error is carried out of the handler because co_await is not allowed inside a catch block,
  // and the cancellation state must be awaited.
  std::exception_ptr error;
  try {
    if (fail) throw KeyError("credentials");
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (error) {
    const auto state = co_await asio::this_coro::cancellation_state;
    rethrow_if_cancelled(state, error);
    co_return "caught " + error_message(error);
  }
  co_return "done";
}

TEST(Cancellation, GuardSwallowsOrdinaryErrorsButLetsCancellationPass) {
  asio::io_context io;
  // Far longer than any test run, so the wait can end only through cancellation.
  asio::steady_timer timer(io, std::chrono::hours(24));
  std::string ordinary;
  asio::co_spawn(io, guarded_wait(timer, true), [&](std::exception_ptr e, std::string r) {
    ASSERT_FALSE(e);
    ordinary = r;
  });

  asio::cancellation_signal signal;
  std::exception_ptr cancelled_error;
  bool finished = false;
  asio::co_spawn(
      io, guarded_wait(timer, false),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::string) {
        cancelled_error = e;
        finished = true;
      }));
  // Runs the first coroutine to its end and the second up to its timer wait, so the signal below
  // meets a pending operation.
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(ordinary, "caught 'credentials'");
  // These assertions guard the rethrow, as rethrowing a null exception_ptr is undefined behaviour.
  ASSERT_TRUE(finished);
  ASSERT_TRUE(cancelled_error);
  try {
    std::rethrow_exception(cancelled_error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted) << "the caught error passes unchanged";
  }
}

}  // namespace
}  // namespace vora_plugin
