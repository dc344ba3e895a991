// The blocking pool: results and failures come back to the awaiting
// coroutine, the job is freed on the pool's thread, and a background pool's
// threads run below the priority of the thread that made it.
#include "common/blocking_pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
using chat_host::BlockingPool;

// Runs `body` on an event loop of its own and returns what it returned.
template <class Body>
auto on_loop(Body body) {
  asio::io_context loop;
  auto result = asio::co_spawn(loop, body(), asio::use_future);
  loop.run();
  return result.get();
}

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(BlockingPool, ReturnsResultsAndFailuresAndFreesTheJobOnItsThread) {
  const auto loop_thread = std::this_thread::get_id();
  // The job's capture records where it is freed: after its result is handed
  // back, so it is read once the pool has joined its threads.
  auto freed_on = std::make_shared<std::thread::id>();
  {
    BlockingPool pool(2);
    const int answer = on_loop([&]() -> asio::awaitable<int> {
      std::shared_ptr<int> marker(new int(41), [freed_on](int* p) {
        *freed_on = std::this_thread::get_id();
        delete p;
      });
      auto job = [marker = std::move(marker)] { return *marker + 1; };
      co_return co_await pool.run(std::move(job));
    });
    EXPECT_EQ(answer, 42);

    EXPECT_THROW(on_loop([&]() -> asio::awaitable<void> {
                   auto job = []() -> int { throw std::runtime_error("refused"); };
                   (void)co_await pool.run(std::move(job));
                 }),
                 std::runtime_error);
  }
  EXPECT_NE(*freed_on, std::thread::id());
  EXPECT_NE(*freed_on, loop_thread);
}

TEST(BlockingPool, BackgroundThreadsRunTenNiceLevelsBelowTheirMaker) {
  const int mine = own_nice();
  for (const auto priority : {BlockingPool::Priority::normal, BlockingPool::Priority::background}) {
    BlockingPool pool(1, priority);
    const int theirs = on_loop([&]() -> asio::awaitable<int> {
      auto job = [] { return own_nice(); };
      co_return co_await pool.run(std::move(job));
    });
    const bool background = priority == BlockingPool::Priority::background;
    EXPECT_EQ(theirs, background ? std::min(mine + 10, 19) : mine) << background;
  }
  EXPECT_EQ(own_nice(), mine) << "the caller's own priority is left alone";
}

}  // namespace
