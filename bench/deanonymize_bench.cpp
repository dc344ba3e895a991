// What putting a message's personal data back costs as its placeholders grow:
// a message that holds each of a conversation's N placeholders once, between
// words, with N from 10 to 5,000 (the conversation's mappings are given as
// the storage components give them). The time per call should grow with N,
// not with N squared.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vora_plugin/core/value.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace {

using vora_plugin::Map;
using vora_plugin::Value;

void BM_DeanonymizeText(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  std::vector<Value> mappings;
  std::string text;
  for (int i = 1; i <= count; ++i) {
    const std::string placeholder = "<PII_EMAIL_" + std::to_string(i) + ">";
    mappings.push_back(Map{{"anonymized_value", placeholder},
                           {"pii_value", "person" + std::to_string(i) + "@example.org"}});
    text += "Write to " + placeholder + " today, ";
  }
  for (auto _ : state) {
    std::string out = vora_plugin::storage::deanonymize_text(text, mappings);
    benchmark::DoNotOptimize(out);
  }
  state.SetComplexityN(count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DeanonymizeText)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
