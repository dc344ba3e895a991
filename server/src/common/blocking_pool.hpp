// Work that would block the event loop (synchronous storage calls, reading
// and checking a configuration) runs on a small pool of threads, and the
// coroutine that asked for it resumes on its own executor with the result.
//
// What runs on the pool must not touch the pipeline handler or anything else
// that lives on the event loop; it may read state that only the awaiting
// coroutine changes, since that coroutine is suspended meanwhile.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace chat_host {

class BlockingPool {
 public:
  // `background`: the pool's threads run at a lower scheduling priority
  // (10 nice levels below the thread that made the pool, at most 19),
  // so that work off the chat path (reading and checking a
  // configuration, writing a reload's answer) yields a shared core to the
  // event loop. Work that chats wait on, like storage calls, keeps the normal
  // priority.
  enum class Priority { normal, background };

  explicit BlockingPool(std::size_t threads, Priority priority = Priority::normal)
      : pool_(threads == 0 ? 1 : threads), priority_(priority) {}
  // Waits for the work in flight; none starts after it begins. A pool's work
  // resumes its callers on their loops, so the pool goes before them.
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `f()` on a pool thread and resumes the awaiting coroutine on its own
  // executor with f's result, or with what f threw. `f` must own what it uses
  // (capture by value): a cancelled coroutine stops waiting, but the call
  // itself always runs to its end. `f` is destroyed on the pool thread after
  // its result is handed back, so what it captures is freed there, which
  // keeps the freeing of large structures off the loop.
  //
  // `f` is taken by value into the coroutine's frame, so the awaitable may be
  // awaited after the caller's own copy is gone. Pass a named lambda
  // (`co_await pool.run(std::move(job))`): GCC 12 copies a lambda temporary of
  // a co_await expression bytewise, which leaves the short strings it captured
  // pointing into the coroutine frame.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
    // Shared with the pool's thread, which may outlive a cancelled wait.
    struct Call {
      explicit Call(boost::asio::any_io_executor executor) : done_signal(std::move(executor)) {}
      boost::asio::steady_timer done_signal;
      std::optional<Value> value;
      std::exception_ptr error;
      bool done = false;  // touched on the event loop only
    };
    auto call = std::make_shared<Call>(co_await boost::asio::this_coro::executor);
    call->done_signal.expires_at(boost::asio::steady_timer::time_point::max());
    boost::asio::post(pool_, [call, f = std::move(f), priority = priority_]() mutable {
      if (priority == Priority::background) lower_this_threads_priority();
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          call->value.emplace(true);
        } else {
          call->value.emplace(f());
        }
      } catch (...) {
        call->error = std::current_exception();
      }
      // Back on the loop, which the timer's pending wait keeps running. The
      // handler takes this thread's share of the call, so that the timer is
      // never destroyed here, off its loop (and perhaps after the loop is gone).
      const auto loop = call->done_signal.get_executor();
      boost::asio::post(loop, [call = std::move(call)] {
        call->done = true;
        call->done_signal.cancel();
      });
    });
    while (!call->done) {
      auto [ec] =
          co_await call->done_signal.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
    }
    if (call->error) std::rethrow_exception(call->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
  }

 private:
  // Once per thread; on Linux a thread's nice value is its own, and a new
  // thread starts with its creator's. Failing to lower it (a sandbox that
  // refuses) changes nothing else.
  static void lower_this_threads_priority() noexcept {
    thread_local const bool lowered = [] {
      const auto self = static_cast<id_t>(::gettid());
      errno = 0;
      const int nice = ::getpriority(PRIO_PROCESS, self);
      if (errno != 0) return false;
      return ::setpriority(PRIO_PROCESS, self, std::min(nice + 10, 19)) == 0;
    }();
    (void)lowered;
  }

  boost::asio::thread_pool pool_;
  Priority priority_;
};

}  // namespace chat_host
