// Benchmarks of the pipeline handler: construction, plugin initialization,
// look-ups on the hit and miss paths, and the chatbot lifecycle with fleets of
// several sizes present.
//
// Heap use is measured by replacing the global operator new/delete: every
// allocation is counted, and inside a measuring window the growth of the bytes
// in use (and its peak) is tracked through malloc_usable_size. Everything runs
// on one thread.
//
// Run them with scripts/bench [google-benchmark flags...].
//
// Fleets: chatbot i has the 36-character id uuid_like(i + 1) and pipeline type
// "type-{i % 10}"; every type has three models with 36-character ids. All
// plugins build nothing: they hand out one shared pipeline object, so that
// the memory counted after initialization is the handlers' registries alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/run.hpp"
#include "vora_plugin/config/app_config.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/host/log_capture.hpp"
#include "vora_plugin/host/module_loader.hpp"
#include "vora_plugin/host/pipeline.hpp"
#include "vora_plugin/host/plugin_manager.hpp"
#include "vora_plugin/pipeline/base_pipeline_preset_config.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

// ---- Heap accounting ---------------------------------------------------------

namespace heap {
namespace {

std::atomic<std::uint64_t> allocation_count{0};
// Byte accounting is on only inside a Window (malloc_usable_size costs time).
std::atomic<bool> tracking{false};
std::atomic<std::int64_t> net_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void note_allocation(void* p) noexcept {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  if (!tracking.load(std::memory_order_relaxed)) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = net_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  if (now > peak_bytes.load(std::memory_order_relaxed)) {
    peak_bytes.store(now, std::memory_order_relaxed);
  }
}

void* allocate_or_null(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) note_allocation(p);
  return p;
}

void* allocate_aligned_or_null(std::size_t n, std::align_val_t alignment) noexcept {
  void* p = nullptr;
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0) return nullptr;
  note_allocation(p);
  return p;
}

}  // namespace

void* allocate(std::size_t n) {
  void* p = allocate_or_null(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t alignment) {
  void* p = allocate_aligned_or_null(n, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_nothrow(std::size_t n) noexcept { return allocate_or_null(n); }
void* allocate_aligned_nothrow(std::size_t n, std::align_val_t alignment) noexcept {
  return allocate_aligned_or_null(n, alignment);
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (tracking.load(std::memory_order_relaxed)) {
    net_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                        std::memory_order_relaxed);
  }
  std::free(p);
}

// Allocations made so far by the process.
std::uint64_t allocations() noexcept { return allocation_count.load(std::memory_order_relaxed); }

// While alive, heap bytes are accounted: `net()` is the bytes allocated less the
// bytes freed since the window opened (the growth of the heap in use), and
// `peak()` the highest that growth reached. One window at a time.
class Window {
 public:
  Window() noexcept {
    net_bytes.store(0, std::memory_order_relaxed);
    peak_bytes.store(0, std::memory_order_relaxed);
    tracking.store(true, std::memory_order_relaxed);
  }
  ~Window() { tracking.store(false, std::memory_order_relaxed); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::int64_t net() const noexcept { return net_bytes.load(std::memory_order_relaxed); }
  std::int64_t peak() const noexcept { return peak_bytes.load(std::memory_order_relaxed); }
};

}  // namespace heap

void* operator new(std::size_t n) { return heap::allocate(n); }
void* operator new[](std::size_t n) { return heap::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return heap::allocate_nothrow(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return heap::allocate_nothrow(n);
}
void* operator new(std::size_t n, std::align_val_t a) { return heap::allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return heap::allocate_aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return heap::allocate_aligned_nothrow(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return heap::allocate_aligned_nothrow(n, a);
}
void operator delete(void* p) noexcept { heap::release(p); }
void operator delete[](void* p) noexcept { heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { heap::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { heap::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { heap::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { heap::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  heap::release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  heap::release(p);
}

namespace {

using namespace vora_plugin;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using PluginPtr = PipelineHandler::PluginPtr;
using PipelinePtr = PipelineHandler::PipelinePtr;
using KeyRef = std::pair<std::string_view, std::string_view>;

constexpr std::size_t kTypes = 10;
constexpr std::size_t kModels = 3;
constexpr std::size_t kHitChatbots = 10'000;
// How many chatbots the lifecycle benchmarks cycle through (see there).
constexpr std::size_t kWarmRotation = 16;
constexpr std::size_t kColdRotation = 1'000;
constexpr std::int64_t kLifecycleIterations = 50'000;
// Log records are dropped every this many iterations.
constexpr std::size_t kLogDrainEvery = 1'024;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Process status -----------------------------------------------------------

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when unreadable.
long status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Restarts the peak resident set size (VmHWM) from the current one.
void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// While alive, whatever is written to stderr is discarded.
class StderrToNull {
 public:
  StderrToNull() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDERR_FILENO);
      close(null_fd);
    }
  }
  ~StderrToNull() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  StderrToNull(const StderrToNull&) = delete;
  StderrToNull& operator=(const StderrToNull&) = delete;

 private:
  int saved_ = -1;
};

// ---- Fleets -------------------------------------------------------------------

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A 36-character id shaped like a UUID, the same for the same seed.
std::string uuid_like(std::uint64_t seed) {
  const std::uint64_t a = mix(seed);
  const std::uint64_t b = mix(a ^ seed);
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(a >> 32),
                static_cast<unsigned long long>((a >> 16) & 0xffffU),
                static_cast<unsigned long long>(a & 0xffffU),
                static_cast<unsigned long long>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return std::string(text, 36);
}

std::string type_name(std::size_t type) { return "type-" + std::to_string(type); }

struct Fleet {
  std::size_t size = 0;
  std::shared_ptr<const AppConfig> config;
  std::vector<std::string> chatbot_ids;
  std::array<std::array<std::string, kModels>, kTypes> model_ids;

  const std::array<std::string, kModels>& models_of(std::size_t chatbot) const {
    return model_ids[chatbot % kTypes];
  }
};

// The AppConfig of `n` chatbots, built once per size and kept for the run.
// The chatbots of one type share their "supported_models" map.
const Fleet& fleet(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Fleet>> fleets;
  auto& slot = fleets[n];
  if (slot) return *slot;

  auto f = std::make_unique<Fleet>();
  f->size = n;
  std::array<Map, kTypes> supported_models;
  for (std::size_t t = 0; t < kTypes; ++t) {
    for (std::size_t k = 0; k < kModels; ++k) {
      f->model_ids[t][k] = uuid_like(0x100000000ULL + t * kModels + k);
      supported_models[t].set(
          "model-" + std::to_string(k),
          Map{{"model_id", f->model_ids[t][k]}, {"name", "model-" + std::to_string(k)}});
    }
  }
  Map chatbots;
  f->chatbot_ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t t = i % kTypes;
    std::string id = uuid_like(i + 1);
    Map config{{"pipeline_preset_id", "preset-" + type_name(t)},
               {"supported_models", supported_models[t]},
               {"use_docproc", true}};
    Map pipeline{{"type", type_name(t)},
                 {"config", config},
                 {"prompt_builder_catalogs", Value()},
                 {"lmrp_catalogs", Value()}};
    chatbots.set(id, Map{{"pipeline", pipeline}});
    f->chatbot_ids.push_back(std::move(id));
  }
  AppConfig config;
  config.chatbots.map = chatbots;
  f->config = std::make_shared<const AppConfig>(std::move(config));
  slot = std::move(f);
  return *slot;
}

// Every (chatbot, model) key of the first `chatbots` chatbots, in a fixed random order.
std::vector<KeyRef> shuffled_keys(const Fleet& f, std::size_t chatbots) {
  std::vector<KeyRef> keys;
  keys.reserve(chatbots * kModels);
  for (std::size_t i = 0; i < chatbots; ++i) {
    for (const auto& model : f.models_of(i)) keys.emplace_back(f.chatbot_ids[i], model);
  }
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
  return keys;
}

// ---- Plugins ------------------------------------------------------------------

struct BenchPipeline final : host::Pipeline {
  VORA_CLASS(BenchPipeline, "bench.pipeline", host::Pipeline)
};

const std::shared_ptr<host::Pipeline>& shared_pipeline() {
  static const std::shared_ptr<host::Pipeline> pipeline = std::make_shared<BenchPipeline>();
  return pipeline;
}

// A plugin whose build does no work: it hands out the shared pipeline.
class BenchPlugin : public PipelineBuilderPlugin<Map, BasePipelinePresetConfig> {
 public:
  VORA_CLASS(BenchPlugin, "bench.pipeline", PipelineBuilderPlugin<Map, BasePipelinePresetConfig>)
  Map build_initial_state(const Map& request_config, const Map&, const Map&) override {
    return request_config;
  }
  asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map) override {
    co_return shared_pipeline();
  }
};

// The plugin of pipeline type "type-{I}".
template <std::size_t I>
class TypedBenchPlugin final : public BenchPlugin {
 public:
  VORA_CLASS(TypedBenchPlugin, "bench.pipeline", BenchPlugin)
  static void define_class_attributes(const Class& cls) {
    cls.set_attr(plugin_attr::name, type_name(I));
  }
};

template <std::size_t... I>
std::vector<PluginPtr> make_plugins(std::index_sequence<I...>) {
  return {std::make_shared<TypedBenchPlugin<I>>()...};
}

std::vector<PluginPtr> all_plugins() { return make_plugins(std::make_index_sequence<kTypes>{}); }

// ---- Running coroutines -----------------------------------------------------------

using vora_plugin::testing::run;

asio::awaitable<void> initialize_plugins(PipelineHandler& handler,
                                         const std::vector<PluginPtr>& plugins) {
  host::PluginManager<PipelineHandler> manager(handler);
  for (const auto& plugin : plugins) manager.add_instance(plugin);
  co_await manager.initialize();
}

// A handler over a fleet with every pipeline built, kept while consecutive
// benchmarks use the same fleet size.
struct World {
  std::size_t size = 0;
  const Fleet* fleet = nullptr;
  std::unique_ptr<PipelineHandler> handler;
};

World the_world;

void forget_world() {
  the_world.handler.reset();
  the_world.size = 0;
  the_world.fleet = nullptr;
}

World& world(std::size_t n) {
  if (the_world.handler && the_world.size == n) return the_world;
  forget_world();
  PipelineHandler::reset_registries_for_testing();
  const Fleet& f = fleet(n);
  host::LogCapture logs;
  auto handler = std::make_unique<PipelineHandler>(f.config, nullptr);
  asio::io_context io;
  run(io, initialize_plugins(*handler, all_plugins()));
  if (PipelineHandler::_pipeline_cache.size() != n * kModels ||
      PipelineHandler::_builders.size() != n) {
    throw std::runtime_error("the fleet was not fully built");
  }
  the_world.size = n;
  the_world.fleet = &f;
  the_world.handler = std::move(handler);
  return the_world;
}

// ---- Look-ups -------------------------------------------------------------------

// The floor: a standard hash map with the cache's own key and hash, searched
// with a pair of borrowed strings.
void BM_RawMapHit(benchmark::State& state) {
  const Fleet& f = fleet(kHitChatbots);
  std::unordered_map<PipelineKey, std::shared_ptr<host::Pipeline>, detail::PipelineKeyHash,
                     detail::PipelineKeyEqual>
      map;
  for (std::size_t i = 0; i < f.size; ++i) {
    for (const auto& model : f.models_of(i)) {
      map.emplace(PipelineKey{f.chatbot_ids[i], model}, shared_pipeline());
    }
  }
  const std::vector<KeyRef> keys = shuffled_keys(f, f.size);
  const std::uint64_t before = heap::allocations();
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(PipelineKeyView{keys[i].first, keys[i].second});
    benchmark::DoNotOptimize(it->second.get());
    if (++i == keys.size()) i = 0;
  }
  state.counters["entries"] = static_cast<double>(map.size());
  state.counters["allocs_per_hit"] =
      static_cast<double>(heap::allocations() - before) / static_cast<double>(state.iterations());
}

asio::awaitable<void> aget_pipeline_hits(benchmark::State& state, PipelineHandler& handler,
                                         const std::vector<KeyRef>& keys,
                                         std::uint64_t& allocations) {
  // The first awaits fill Asio's cache of coroutine frames.
  for (std::size_t i = 0; i < 64; ++i) {
    const KeyRef& key = keys[i % keys.size()];
    PipelinePtr pipeline = co_await handler.aget_pipeline(key.first, key.second);
    benchmark::DoNotOptimize(pipeline.get());
  }
  const std::uint64_t before = heap::allocations();
  std::size_t i = 0;
  for (auto _ : state) {
    const KeyRef& key = keys[i];
    PipelinePtr pipeline = co_await handler.aget_pipeline(key.first, key.second);
    benchmark::DoNotOptimize(pipeline.get());
    if (++i == keys.size()) i = 0;
  }
  allocations = heap::allocations() - before;
}

void BM_AgetPipelineHit(benchmark::State& state) {
  host::LogCapture logs;
  World& w = world(kHitChatbots);
  const std::vector<KeyRef> keys = shuffled_keys(*w.fleet, w.size);
  asio::io_context io;
  std::uint64_t allocations = 0;
  run(io, aget_pipeline_hits(state, *w.handler, keys, allocations));
  if (!logs.records().empty()) state.SkipWithError("a hit logged");
  state.counters["entries"] = static_cast<double>(PipelineHandler::_pipeline_cache.size());
  state.counters["allocs_per_hit"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// ---- The hit path against its floor ------------------------------------------
//
// The floor is the cache's own container, searched directly (find and a
// shared_ptr copy, no coroutine), with the same keys in the same memory. "Hot"
// repeats one key; "Cycling" goes round kCyclingKeys keys of the 10k-chatbot
// fleet in a fixed random order.

constexpr std::size_t kCyclingKeys = 10'000;

std::vector<KeyRef> hit_keys(const Fleet& f, bool hot) {
  std::vector<KeyRef> keys = shuffled_keys(f, f.size);
  keys.resize(hot ? 1 : kCyclingKeys);
  return keys;
}

void cache_floor(benchmark::State& state, bool hot) {
  World& w = world(kHitChatbots);
  const std::vector<KeyRef> keys = hit_keys(*w.fleet, hot);
  const PipelineCache& cache = PipelineHandler::_pipeline_cache;
  const std::uint64_t before = heap::allocations();
  std::size_t i = 0;
  for (auto _ : state) {
    const KeyRef& key = keys[i];
    auto it = cache.find(PipelineKeyView{key.first, key.second});
    PipelinePtr pipeline = it->second;
    benchmark::DoNotOptimize(pipeline.get());
    if (++i == keys.size()) i = 0;
  }
  state.counters["allocs_per_hit"] =
      static_cast<double>(heap::allocations() - before) / static_cast<double>(state.iterations());
}

void aget_pipeline_floor_pair(benchmark::State& state, bool hot) {
  host::LogCapture logs;
  World& w = world(kHitChatbots);
  const std::vector<KeyRef> keys = hit_keys(*w.fleet, hot);
  asio::io_context io;
  std::uint64_t allocations = 0;
  run(io, aget_pipeline_hits(state, *w.handler, keys, allocations));
  if (!logs.records().empty()) state.SkipWithError("a hit logged");
  state.counters["allocs_per_hit"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// The same hits through the synchronous `cached_pipeline`, no awaitable.
void cached_pipeline_hits(benchmark::State& state, bool hot) {
  host::LogCapture logs;
  World& w = world(kHitChatbots);
  const std::vector<KeyRef> keys = hit_keys(*w.fleet, hot);
  const std::uint64_t before = heap::allocations();
  std::size_t i = 0;
  for (auto _ : state) {
    const KeyRef& key = keys[i];
    PipelinePtr pipeline = PipelineHandler::cached_pipeline(key.first, key.second);
    benchmark::DoNotOptimize(pipeline.get());
    if (++i == keys.size()) i = 0;
  }
  if (!logs.records().empty()) state.SkipWithError("a hit logged");
  state.counters["allocs_per_hit"] =
      static_cast<double>(heap::allocations() - before) / static_cast<double>(state.iterations());
}

void BM_CacheFloorHot(benchmark::State& state) { cache_floor(state, true); }
void BM_CachedPipelineHot(benchmark::State& state) { cached_pipeline_hits(state, true); }
void BM_CachedPipelineCycling(benchmark::State& state) { cached_pipeline_hits(state, false); }
void BM_CacheFloorCycling(benchmark::State& state) { cache_floor(state, false); }
void BM_AgetPipelineHot(benchmark::State& state) { aget_pipeline_floor_pair(state, true); }
void BM_AgetPipelineCycling(benchmark::State& state) { aget_pipeline_floor_pair(state, false); }

asio::awaitable<void> await_ready_loop(benchmark::State& state, const PipelinePtr& pipeline) {
  for (auto _ : state) {
    PipelinePtr got = co_await detail::ready(pipeline);
    benchmark::DoNotOptimize(got.get());
  }
}

// What Asio's awaitable itself costs a hit, without any look-up: awaiting the
// awaitable a hit returns, made from a pipeline at hand. The hot hit costs
// about CacheFloorHot plus this.
void BM_AwaitReadyFloor(benchmark::State& state) {
  asio::io_context io;
  run(io, await_ready_loop(state, shared_pipeline()));
}

void BM_GetPipelineBuilderHit(benchmark::State& state) {
  host::LogCapture logs;
  World& w = world(kHitChatbots);
  std::vector<std::string_view> ids(w.fleet->chatbot_ids.begin(), w.fleet->chatbot_ids.end());
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(42));
  const std::uint64_t before = heap::allocations();
  std::size_t i = 0;
  for (auto _ : state) {
    PluginPtr builder = w.handler->get_pipeline_builder(ids[i]);
    benchmark::DoNotOptimize(builder.get());
    if (++i == ids.size()) i = 0;
  }
  const std::uint64_t allocations = heap::allocations() - before;
  if (!logs.records().empty()) state.SkipWithError("a hit logged");
  state.counters["allocs_per_hit"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

asio::awaitable<void> aget_pipeline_misses(benchmark::State& state, PipelineHandler& handler,
                                           const std::vector<KeyRef>& keys, host::LogCapture& logs,
                                           std::uint64_t& allocations) {
  std::size_t i = 0;
  for (auto _ : state) {
    const KeyRef& key = keys[i];
    if (++i == keys.size()) i = 0;
    if (i % kLogDrainEvery == 0) logs.clear();
    auto cached = PipelineHandler::_pipeline_cache.find(PipelineKeyView{key.first, key.second});
    if (cached != PipelineHandler::_pipeline_cache.end()) {
      PipelineHandler::_pipeline_cache.erase(cached);
    }

    const std::uint64_t before = heap::allocations();
    const Clock::time_point start = Clock::now();
    PipelinePtr pipeline = co_await handler.aget_pipeline(key.first, key.second);
    state.SetIterationTime(seconds_since(start));
    allocations += heap::allocations() - before;
    if (!pipeline) {
      state.SkipWithError("the pipeline was not rebuilt");
      break;
    }
  }
}

// One model rebuilt through the chatbot's registered builder.
void BM_AgetPipelineMissRebuild(benchmark::State& state) {
  host::LogCapture logs;
  World& w = world(kHitChatbots);
  const std::vector<KeyRef> keys = shuffled_keys(*w.fleet, w.size);
  asio::io_context io;
  std::uint64_t allocations = 0;
  run(io, aget_pipeline_misses(state, *w.handler, keys, logs, allocations));
  if (PipelineHandler::_pipeline_cache.size() != w.size * kModels) {
    state.SkipWithError("the cache lost entries");
  }
  state.counters["allocs_per_miss"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// ---- Chatbot lifecycle ---------------------------------------------------------
//
// Each iteration works on the next of `rotation` chatbots spread evenly over the
// fleet, so that every fleet size works on the same number of entries:
// - BM_{Update,Delete,Create}OneChatbot/N cycle through kWarmRotation chatbots,
//   whose entries stay in the CPU caches: the cost of the work itself;
// - the ...Cold/N variants cycle through kColdRotation chatbots, so that an
//   entry has usually left the nearer caches when it comes round again; with
//   100k chatbots the registries are far larger than the last-level cache.

struct Rotation {
  const Fleet& fleet;
  std::size_t count;
  std::size_t next = 0;

  const std::string& chatbot() {
    const std::size_t n = std::min(fleet.size, count);
    const std::string& id = fleet.chatbot_ids[(next % n) * (fleet.size / n)];
    ++next;
    return id;
  }
};

asio::awaitable<void> update_loop(benchmark::State& state, PipelineHandler& handler,
                                  Rotation& rotation, host::LogCapture& logs) {
  for (auto _ : state) {
    if (rotation.next % kLogDrainEvery == 0) logs.clear();
    AppConfig config = *rotation.fleet.config;
    std::vector<std::string> ids{rotation.chatbot()};
    const Clock::time_point start = Clock::now();
    co_await handler.update_chatbots(std::move(config), std::move(ids));
    state.SetIterationTime(seconds_since(start));
  }
}

asio::awaitable<void> delete_loop(benchmark::State& state, PipelineHandler& handler,
                                  Rotation& rotation, host::LogCapture& logs) {
  for (auto _ : state) {
    if (rotation.next % kLogDrainEvery == 0) logs.clear();
    const std::string& id = rotation.chatbot();
    std::string argument = id;
    const Clock::time_point start = Clock::now();
    co_await handler.delete_chatbot(std::move(argument));
    state.SetIterationTime(seconds_since(start));
    co_await handler.create_chatbot(*rotation.fleet.config, id);  // put it back, untimed
  }
}

asio::awaitable<void> create_loop(benchmark::State& state, PipelineHandler& handler,
                                  Rotation& rotation, host::LogCapture& logs) {
  for (auto _ : state) {
    if (rotation.next % kLogDrainEvery == 0) logs.clear();
    const std::string& id = rotation.chatbot();
    co_await handler.delete_chatbot(id);  // make room, untimed
    AppConfig config = *rotation.fleet.config;
    std::string argument = id;
    const Clock::time_point start = Clock::now();
    co_await handler.create_chatbot(std::move(config), std::move(argument));
    state.SetIterationTime(seconds_since(start));
  }
}

using LifecycleLoop = asio::awaitable<void> (*)(benchmark::State&, PipelineHandler&, Rotation&,
                                                host::LogCapture&);

void lifecycle_benchmark(benchmark::State& state, LifecycleLoop loop, std::size_t rotation_count) {
  host::LogCapture logs;
  World& w = world(static_cast<std::size_t>(state.range(0)));
  Rotation rotation{*w.fleet, rotation_count};
  asio::io_context io;
  const std::uint64_t before = heap::allocations();
  run(io, loop(state, *w.handler, rotation, logs));
  const std::uint64_t allocations = heap::allocations() - before;
  if (PipelineHandler::_pipeline_cache.size() != w.size * kModels ||
      PipelineHandler::_chatbot_configs.size() != w.size) {
    state.SkipWithError("the fleet lost entries");
  }
  // Includes the untimed restoring step of the delete and create benchmarks.
  state.counters["allocs_per_iter"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_UpdateOneChatbot(benchmark::State& state) {
  lifecycle_benchmark(state, update_loop, kWarmRotation);
}
void BM_DeleteOneChatbot(benchmark::State& state) {
  lifecycle_benchmark(state, delete_loop, kWarmRotation);
}
void BM_CreateOneChatbot(benchmark::State& state) {
  lifecycle_benchmark(state, create_loop, kWarmRotation);
}
void BM_UpdateOneChatbotCold(benchmark::State& state) {
  lifecycle_benchmark(state, update_loop, kColdRotation);
}
void BM_DeleteOneChatbotCold(benchmark::State& state) {
  lifecycle_benchmark(state, delete_loop, kColdRotation);
}
void BM_CreateOneChatbotCold(benchmark::State& state) {
  lifecycle_benchmark(state, create_loop, kColdRotation);
}

// ---- Construction and initialization --------------------------------------------

constexpr double kMiB = 1024.0 * 1024.0;

// Writes over a buffer twice the size of this machine's last-level cache, so
// that what runs next reads its data from memory whatever its size.
void evict_caches() {
  static std::vector<unsigned char> buffer(64 << 20);
  for (std::size_t i = 0; i < buffer.size(); i += 64) buffer[i] = static_cast<unsigned char>(i);
  benchmark::ClobberMemory();
}

// Constructs a handler from `n` chatbots of 10 pipeline types with 3 models each.
//   ns_per_chatbot: the timed iterations, one after the other. A small fleet's
//     configuration stays in the CPU caches from one to the next, a large one
//     cannot, so this figure grows with the size for that reason alone;
//   cold_ns_per_chatbot: as many constructions again, each after the caches
//     were evicted (untimed): every size reads its configuration from memory,
//     so the sizes compare on equal terms.
// After those, one more construction (logging to a discarded stderr, so that
// no log record is kept) measures memory:
//   peak_heap_MiB: the most the heap in use grew during it;
//   registry_B_per_chatbot: the growth left after it, per chatbot;
//   peak_rss_MiB: the process's peak resident set during it (VmHWM), which
//     includes the fleets built so far;
//   rss_growth_MiB: that peak less the resident set before it, after freed
//     memory was given back to the system.
void BM_ConstructHandler(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Fleet& f = fleet(n);
  forget_world();
  double total = 0;
  for (auto _ : state) {
    PipelineHandler::reset_registries_for_testing();
    host::LogCapture logs;  // construction logs one line per chatbot
    const Clock::time_point start = Clock::now();
    PipelineHandler handler(f.config, nullptr);
    const double seconds = seconds_since(start);
    benchmark::DoNotOptimize(&handler);
    state.SetIterationTime(seconds);
    total += seconds;
    if (PipelineHandler::_chatbot_configs.size() != n) state.SkipWithError("chatbots missing");
  }

  double cold = 0;
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    PipelineHandler::reset_registries_for_testing();
    host::LogCapture logs;
    evict_caches();
    const Clock::time_point start = Clock::now();
    PipelineHandler handler(f.config, nullptr);
    cold += seconds_since(start);
    benchmark::DoNotOptimize(&handler);
  }

  PipelineHandler::reset_registries_for_testing();
  std::int64_t retained = 0;
  std::int64_t peak = 0;
  std::uint64_t construction_allocations = 0;
  long rss_before_kb = 0;
  long hwm_kb = 0;
  {
    StderrToNull quiet;
    malloc_trim(0);  // give freed memory back, so that growth shows in the resident set
    rss_before_kb = status_kb("VmRSS");
    reset_peak_rss();
    const std::uint64_t allocations_before = heap::allocations();
    heap::Window window;
    PipelineHandler handler(f.config, nullptr);
    retained = window.net();
    construction_allocations = heap::allocations() - allocations_before;
    peak = window.peak();
    hwm_kb = status_kb("VmHWM");
  }
  PipelineHandler::reset_registries_for_testing();

  const double items = static_cast<double>(state.iterations()) * static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  state.counters["ns_per_chatbot"] = total * 1e9 / items;
  state.counters["cold_ns_per_chatbot"] = cold * 1e9 / items;
  state.counters["allocs_per_chatbot"] =
      static_cast<double>(construction_allocations) / static_cast<double>(n);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["registry_B_per_chatbot"] = static_cast<double>(retained) / static_cast<double>(n);
  state.counters["peak_rss_MiB"] = static_cast<double>(hwm_kb) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(hwm_kb - rss_before_kb) / 1024.0;
}

// Constructs a handler from `n` chatbots of 10 types with 3 models each and
// initializes the 10 plugins through the plugin manager (3n pipelines built).
// After the timed iterations, one more run measures memory:
//   registry_B_per_pipeline: the growth of the heap in use across
//     initialization (construction excluded), per cached pipeline; all
//     pipelines are one shared object, so this is the registries' cost alone;
//   allocs_per_pipeline: allocations made by initialization, per pipeline.
void BM_InitializePlugins(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Fleet& f = fleet(n);
  const double pipelines = static_cast<double>(n * kModels);
  forget_world();
  double total = 0;
  for (auto _ : state) {
    PipelineHandler::reset_registries_for_testing();
    host::LogCapture logs;  // construction logs one line per chatbot
    asio::io_context io;
    const std::vector<PluginPtr> plugins = all_plugins();
    const Clock::time_point start = Clock::now();
    PipelineHandler handler(f.config, nullptr);
    run(io, initialize_plugins(handler, plugins));
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    total += seconds;
    if (PipelineHandler::_pipeline_cache.size() != n * kModels) {
      state.SkipWithError("pipelines missing");
    }
  }

  PipelineHandler::reset_registries_for_testing();
  std::int64_t registry_bytes = 0;
  std::uint64_t allocations = 0;
  {
    host::LogCapture logs;
    asio::io_context io;
    const std::vector<PluginPtr> plugins = all_plugins();
    PipelineHandler handler(f.config, nullptr);
    const std::uint64_t allocations_before = heap::allocations();
    heap::Window window;
    run(io, initialize_plugins(handler, plugins));
    registry_bytes = window.net();
    allocations = heap::allocations() - allocations_before;
  }
  PipelineHandler::reset_registries_for_testing();

  const double iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(iterations * pipelines));
  state.counters["ns_per_pipeline"] = total * 1e9 / (iterations * pipelines);
  state.counters["registry_B_per_pipeline"] = static_cast<double>(registry_bytes) / pipelines;
  state.counters["allocs_per_pipeline"] = static_cast<double>(allocations) / pipelines;
}

// ---- Modules ---------------------------------------------------------------------

asio::awaitable<void> build_loop(benchmark::State& state, PipelineBuilder& plugin) {
  const Map config{{"model_name", "m"}};
  for (auto _ : state) {
    PipelinePtr pipeline = co_await plugin.build(config);
    benchmark::DoNotOptimize(pipeline.get());
  }
}

// A build through a statically linked plugin, the reference for the module's.
void BM_BuildThroughStaticPlugin(benchmark::State& state) {
  TypedBenchPlugin<0> plugin;
  asio::io_context io;
  run(io, build_loop(state, plugin));
}

#ifdef VORA_BENCH_MODULE
// Loading a module (the first load in the process: open, checks, registration).
void BM_LoadModule(benchmark::State& state) {
  for (auto _ : state) {
    PipelineHandler::reset_registries_for_testing();
    PipelineHandler handler(AppConfig{}, nullptr);
    host::PluginManager<PipelineHandler> manager(handler);
    host::ModuleLoader loader;
    const Clock::time_point start = Clock::now();
    loader.load(VORA_BENCH_MODULE, manager);
    state.SetIterationTime(seconds_since(start));
  }
}

// The same build through the plugin a module offers.
void BM_BuildThroughModulePlugin(benchmark::State& state) {
  PipelineHandler::reset_registries_for_testing();
  host::LogCapture logs;
  PipelineHandler handler(AppConfig{}, nullptr);
  host::PluginManager<PipelineHandler> manager(handler);
  host::ModuleLoader loader;
  loader.load(VORA_BENCH_MODULE, manager);
  asio::io_context io;
  run(io, manager.initialize());
  run(io, build_loop(state, *manager.plugins().front()));
  PipelineHandler::reset_registries_for_testing();
}
#endif

// ---- Registry memory ----------------------------------------------------------

// The heap the registries hold per cached pipeline once a fleet is read and
// built (construction and initialization), next to a bare cache holding the
// same (chatbot, model) keys.
void BM_RegistryMemory(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Fleet& f = fleet(n);
  const double pipelines = static_cast<double>(n * kModels);
  forget_world();
  std::int64_t registry_bytes = 0;
  std::int64_t bare_bytes = 0;
  for (auto _ : state) {
    PipelineHandler::reset_registries_for_testing();
    malloc_trim(0);
    {
      // The info line per chatbot is dropped before any sink keeps it.
      host::LoggerManager::set_level(host::LogLevel::warning);
      asio::io_context io;
      const std::vector<PluginPtr> plugins = all_plugins();
      heap::Window window;
      PipelineHandler handler(f.config, nullptr);
      run(io, initialize_plugins(handler, plugins));
      registry_bytes = window.net();
      host::LoggerManager::set_level(host::LogLevel::info);
    }
    PipelineHandler::reset_registries_for_testing();
    {
      heap::Window window;
      PipelineCache bare;
      for (std::size_t i = 0; i < n; ++i) {
        for (const auto& model : f.models_of(i)) {
          bare.emplace(PipelineKey{f.chatbot_ids[i], model}, shared_pipeline());
        }
      }
      bare_bytes = window.net();
    }
  }
  state.counters["registry_B_per_pipeline"] = static_cast<double>(registry_bytes) / pipelines;
  state.counters["bare_cache_B_per_pipeline"] = static_cast<double>(bare_bytes) / pipelines;
}

void register_benchmarks() {
  using benchmark::kMicrosecond;
  using benchmark::kMillisecond;
  using benchmark::kNanosecond;
  using benchmark::RegisterBenchmark;

  RegisterBenchmark("BM_RawMapHit", BM_RawMapHit)->Unit(kNanosecond);
  RegisterBenchmark("BM_CacheFloorHot", BM_CacheFloorHot)->Unit(kNanosecond);
  RegisterBenchmark("BM_AgetPipelineHot", BM_AgetPipelineHot)->Unit(kNanosecond);
  RegisterBenchmark("BM_CacheFloorCycling", BM_CacheFloorCycling)->Unit(kNanosecond);
  RegisterBenchmark("BM_AgetPipelineCycling", BM_AgetPipelineCycling)->Unit(kNanosecond);
  RegisterBenchmark("BM_CachedPipelineHot", BM_CachedPipelineHot)->Unit(kNanosecond);
  RegisterBenchmark("BM_CachedPipelineCycling", BM_CachedPipelineCycling)->Unit(kNanosecond);
  RegisterBenchmark("BM_AwaitReadyFloor", BM_AwaitReadyFloor)->Unit(kNanosecond);
  RegisterBenchmark("BM_AgetPipelineHit", BM_AgetPipelineHit)->Unit(kNanosecond);
  RegisterBenchmark("BM_GetPipelineBuilderHit", BM_GetPipelineBuilderHit)->Unit(kNanosecond);
  RegisterBenchmark("BM_AgetPipelineMissRebuild", BM_AgetPipelineMissRebuild)
      ->UseManualTime()
      ->Unit(kMicrosecond);

  // Ordered by fleet size, so that they share one built fleet per size.
  const std::pair<const char*, void (*)(benchmark::State&)> lifecycle[] = {
      {"BM_UpdateOneChatbot", BM_UpdateOneChatbot},
      {"BM_DeleteOneChatbot", BM_DeleteOneChatbot},
      {"BM_CreateOneChatbot", BM_CreateOneChatbot},
      {"BM_UpdateOneChatbotCold", BM_UpdateOneChatbotCold},
      {"BM_DeleteOneChatbotCold", BM_DeleteOneChatbotCold},
      {"BM_CreateOneChatbotCold", BM_CreateOneChatbotCold},
  };
  for (const std::int64_t n : {1'000, 10'000, 100'000}) {
    for (const auto& [name, function] : lifecycle) {
      RegisterBenchmark(name, function)
          ->Arg(n)
          ->Iterations(kLifecycleIterations)
          ->UseManualTime()
          ->Unit(kMicrosecond);
    }
  }

  RegisterBenchmark("BM_BuildThroughStaticPlugin", BM_BuildThroughStaticPlugin)->Unit(kNanosecond);
#ifdef VORA_BENCH_MODULE
  // Only the first load opens the file: later loads of the same path reuse it,
  // so this one runs before anything else loads the module.
  RegisterBenchmark("BM_LoadModule", BM_LoadModule)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(kMicrosecond);
  RegisterBenchmark("BM_BuildThroughModulePlugin", BM_BuildThroughModulePlugin)->Unit(kNanosecond);
#endif
  RegisterBenchmark("BM_RegistryMemory", BM_RegistryMemory)
      ->Arg(100'000)
      ->Iterations(1)
      ->Unit(kMillisecond);
  RegisterBenchmark("BM_ConstructHandler", BM_ConstructHandler)
      ->Arg(1'000)
      ->Iterations(30)
      ->UseManualTime()
      ->Unit(kMillisecond);
  RegisterBenchmark("BM_ConstructHandler", BM_ConstructHandler)
      ->Arg(10'000)
      ->Iterations(10)
      ->UseManualTime()
      ->Unit(kMillisecond);
  RegisterBenchmark("BM_ConstructHandler", BM_ConstructHandler)
      ->Arg(100'000)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(kMillisecond);

  RegisterBenchmark("BM_InitializePlugins", BM_InitializePlugins)
      ->Arg(1'000)
      ->Iterations(30)
      ->UseManualTime()
      ->Unit(kMillisecond);
  RegisterBenchmark("BM_InitializePlugins", BM_InitializePlugins)
      ->Arg(10'000)
      ->Iterations(10)
      ->UseManualTime()
      ->Unit(kMillisecond);
  RegisterBenchmark("BM_InitializePlugins", BM_InitializePlugins)
      ->Arg(100'000)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
