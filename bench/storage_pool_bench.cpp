// What the example host pays to run a storage call on its storage thread
// pool instead of on the event loop: the hop alone (a call that does
// nothing), and one read of a conversation made directly and through the
// pool, on SQLite (a file) and on PostgreSQL (VORA_TEST_POSTGRES_URL, when
// set). One coroutine awaits one call at a time, as one request does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "conversations/storage_pool.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace {

namespace asio = boost::asio;
using chat_host::Storage;
using chat_host::StoragePool;

std::unique_ptr<StoragePool> open_pool(bool postgres) {
  chat_host::StorageOptions options;
  if (postgres) {
    const char* url = std::getenv("VORA_TEST_POSTGRES_URL");
    if (url == nullptr || *url == '\0') return nullptr;
    options.url = url;
  } else {
    options.data_dir =
        std::filesystem::temp_directory_path() / ("vora-pool-bench-" + std::to_string(getpid()));
  }
  return std::make_unique<StoragePool>(chat_host::open_storage(options), options.threads);
}

// Runs `body` as one coroutine on a fresh event loop until it returns.
template <class Body>
void on_loop(Body body) {
  asio::io_context io;
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

void BM_PoolHop(benchmark::State& state) {
  auto pool = open_pool(false);
  on_loop([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto job = [](const Storage&) { return 1; };
      benchmark::DoNotOptimize(co_await pool->run(std::move(job)));
    }
  });
}
BENCHMARK(BM_PoolHop)->UseRealTime();

void get_conversation(benchmark::State& state, bool postgres, bool through_pool) {
  auto pool = open_pool(postgres);
  if (!pool) {
    state.SkipWithError("VORA_TEST_POSTGRES_URL is not set");
    return;
  }
  const Storage& storage = pool->storage();
  const std::string id = storage.chat->create_conversation("bench-user", "t", "bot")
                             .object_as<vora_plugin::storage::Conversation>()
                             ->id;
  if (!through_pool) {
    for (auto _ : state) benchmark::DoNotOptimize(storage.chat->get_conversation("bench-user", id));
  } else {
    on_loop([&]() -> asio::awaitable<void> {
      for (auto _ : state) {
        auto job = [id](const Storage& s) { return s.chat->get_conversation("bench-user", id); };
        benchmark::DoNotOptimize(co_await pool->run(std::move(job)));
      }
    });
  }
  storage.chat->delete_conversation("bench-user", id);
}
BENCHMARK_CAPTURE(get_conversation, sqlite_direct, false, false)->UseRealTime();
BENCHMARK_CAPTURE(get_conversation, sqlite_pool, false, true)->UseRealTime();
BENCHMARK_CAPTURE(get_conversation, postgres_direct, true, false)->UseRealTime();
BENCHMARK_CAPTURE(get_conversation, postgres_pool, true, true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
