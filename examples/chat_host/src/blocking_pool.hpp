// Work that would block the event loop (reading and checking a configuration,
// synchronous storage calls) runs on a small pool of threads, and the
// coroutine that asked for it resumes on its own executor with the result.
//
// What runs on the pool must not touch the pipeline handler or anything else
// that lives on the event loop; it may read state that only the awaiting
// coroutine changes, since that coroutine is suspended meanwhile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace chat_host {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Destroys `value` on a pool thread: for large structures whose last owner
  // the loop drops, so that freeing them costs the loop nothing. Only for
  // values no other thread touches except through their own handles.
  template <class T>
  void retire(T value) {
    boost::asio::post(pool_, [held = std::move(value)]() mutable { T gone = std::move(held); });
  }

  // Runs `work` on a pool thread and resumes the caller on its executor with
  // what it returned, or rethrows what it threw. Suspends until then; `work`
  // is moved into the pool, so it owns what it captures by value.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> run(Work work) {
    using Result = std::invoke_result_t<Work&>;
    return boost::asio::co_spawn(
        pool_.get_executor(),
        [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
          if constexpr (std::is_void_v<Result>) {
            work();
            co_return;
          } else {
            co_return work();
          }
        },
        boost::asio::use_awaitable);
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace chat_host
