// The cost of counting one chat turn in the usage meter (server/src/common/
// usage_meter.hpp), as the chat routes do after every turn: the row and the
// day's totals of a holder seen before, with the token metrics, and among
// many rows; and handing 1000 rows over for a write.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/metrics.hpp"
#include "common/usage_meter.hpp"

namespace {

using chat_host::UsageEvent;
using chat_host::UsageMeter;

// A turn of a row that exists: what nearly every turn costs.
void BM_RecordKnownRow(benchmark::State& state) {
  chat_host::Metrics metrics;
  UsageMeter meter(&metrics);
  const UsageEvent event{"user-000001", "3f16bf24a090bd28", "helpdesk", "gpt-small", true, 120, 40,
                         false};
  meter.record(event);
  for (auto _ : state) {
    meter.record(event);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RecordKnownRow);

// The same among `range(0)` rows of other users: the look-up grows with the log of the rows.
void BM_RecordAmongRows(benchmark::State& state) {
  chat_host::Metrics metrics;
  UsageMeter meter(&metrics);
  std::vector<std::string> users;
  for (int i = 0; i < state.range(0); ++i) users.push_back("user-" + std::to_string(i));
  for (const std::string& user : users) {
    meter.record({user, "key", "helpdesk", "gpt-small", true, 1, 1, false});
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& user = users[next++ % users.size()];
    meter.record({user, "key", "helpdesk", "gpt-small", true, 120, 40, false});
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RecordAmongRows)->Arg(100)->Arg(10000);

// Taking 1000 rows for a write, and filling them again.
void BM_TakeThousandRows(benchmark::State& state) {
  UsageMeter meter;
  std::vector<std::string> users;
  for (int i = 0; i < 1000; ++i) users.push_back("user-" + std::to_string(i));
  for (auto _ : state) {
    for (const std::string& user : users) {
      meter.record({user, "key", "helpdesk", "gpt-small", true, 1, 1, false}, 100);
    }
    benchmark::DoNotOptimize(meter.take());
  }
}
BENCHMARK(BM_TakeThousandRows);

}  // namespace

BENCHMARK_MAIN();
