// Explores every schedule of the handler's operations on a bound given on the
// command line, or on the programs of one shard of it:
//
//   handler_explorer [--chatbots N] [--ops K] [--outcomes two|all] [--shard I/N]
//                    [--reduce yes|no] [--share process|program]
//
// --share program forgets the explored states between programs and runs
// mirrored programs too, so that the distinct final states of each program
// (and their digest, a sum that adds up over shards) can be compared with
// those of a run without reductions.
//
// Prints the figures (programs, schedules run and shared, decisions pruned,
// distinct final states, time) and
// exits with 1, printing the program and the schedule, at the first
// violated invariant.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "pipeline/handler_explorer.hpp"

namespace explorer = vora_plugin::testing::explorer;
using vora_plugin::testing::Resumption;

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "handler_explorer: %s\n"
               "usage: handler_explorer [--chatbots 1|2] [--ops 1..3] [--outcomes two|all] "
               "[--shard I/N] [--reduce yes|no] [--share process|program]\n",
               why);
  std::exit(2);
}

int number(const char* text, int low, int high, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || (*end != '\0' && *end != '/') || value < low || value > high) usage(what);
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  explorer::Bound bound;
  int shard = 0;
  int shards = 1;
  bool per_program = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("an option without its value");
    const char* value = argv[++i];
    if (arg == "--chatbots") {
      bound.chatbots = number(value, 1, 2, "--chatbots takes 1 or 2");
    } else if (arg == "--ops") {
      bound.ops = number(value, 1, 3, "--ops takes 1 to 3");
    } else if (arg == "--outcomes") {
      if (std::string_view(value) == "all") {
        bound.outcomes = {std::begin(vora_plugin::testing::kResumptions),
                          std::end(vora_plugin::testing::kResumptions)};
      } else if (std::string_view(value) != "two") {
        usage("--outcomes takes two or all");
      }
    } else if (arg == "--reduce") {
      if (std::string_view(value) != "yes" && std::string_view(value) != "no") {
        usage("--reduce takes yes or no");
      }
      bound.reduce = std::string_view(value) == "yes";
    } else if (arg == "--share") {
      if (std::string_view(value) != "process" && std::string_view(value) != "program") {
        usage("--share takes process or program");
      }
      per_program = std::string_view(value) == "program";
    } else if (arg == "--shard") {
      const char* slash = std::strchr(value, '/');
      if (slash == nullptr) usage("--shard takes I/N");
      shards = number(slash + 1, 1, 1024, "--shard takes I/N with 1 <= N <= 1024");
      shard = number(value, 0, shards - 1, "--shard takes I/N with 0 <= I < N");
    } else {
      usage("an unknown option");
    }
  }

  const auto began = std::chrono::steady_clock::now();
  explorer::Figures figures;
  explorer::Explored explored;
  const auto programs = explorer::programs(bound);
  // Shards take the programs of one starting state and first operation
  // together, so that programs which may share states are mostly
  // explored by one process. The groups are dealt out by a hash of their
  // place, so that the costly ones (an initialization first) are spread over
  // every shard.
  std::map<std::string, int> starts;
  std::map<std::string, int> firsts;
  for (const auto& program : programs) {
    starts.emplace(explorer::describe(explorer::Program{program.chatbots, program.initialized, {}}),
                   static_cast<int>(starts.size()));
    firsts.emplace(explorer::describe(program.ops.front()), static_cast<int>(firsts.size()));
  }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const int start = starts.at(
        explorer::describe(explorer::Program{programs[i].chatbots, programs[i].initialized, {}}));
    const int first = firsts.at(explorer::describe(programs[i].ops.front()));
    std::uint64_t group =
        static_cast<std::uint64_t>(first * static_cast<int>(starts.size()) + start);
    group *= 0x9E3779B97F4A7C15ull;  // deal the groups out evenly, whatever their order
    group ^= group >> 32;
    if (static_cast<int>(group % static_cast<std::uint64_t>(shards)) != shard) continue;
    if (bound.reduce && !per_program && explorer::runs_as_mirror(programs[i])) {
      ++figures.mirrored;
      continue;
    }
    if (per_program) explored.states.clear();
    try {
      figures += explorer::explore(programs[i], bound, explored);
    } catch (const explorer::Violation& v) {
      std::fprintf(stderr, "INVARIANT VIOLATED: %s\n", v.what());
      return 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "handler_explorer: %s\n  program: %s\n", e.what(),
                   explorer::describe(programs[i]).c_str());
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf(
      "programs %llu schedules %llu shared %llu pruned %llu decisions %llu mirrored %llu "
      "seconds %.1f finals %llu digest %016llx\n",
      static_cast<unsigned long long>(figures.programs),
      static_cast<unsigned long long>(figures.schedules),
      static_cast<unsigned long long>(figures.shared),
      static_cast<unsigned long long>(figures.pruned),
      static_cast<unsigned long long>(figures.decisions),
      static_cast<unsigned long long>(figures.mirrored), seconds,
      static_cast<unsigned long long>(explored.final_states.size()),
      static_cast<unsigned long long>(explored.finals_digest()));
  return 0;
}
