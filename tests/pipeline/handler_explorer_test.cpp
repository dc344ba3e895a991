// The handler's operations under every schedule of a small bound, the
// scheduler that makes a schedule replayable, and the schedules that once
// broke an invariant, kept as regression tests.
#include "pipeline/handler_explorer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <vector>

#include "pipeline/handler_fixture.hpp"

namespace vora_plugin::testing {
namespace {

using explorer::Bound;
using explorer::Def;
using explorer::Op;
using explorer::OpKind;
using explorer::Program;
using explorer::Start;

class BuildSchedulerTest : public HandlerTest {};

// The scheduler holds each build on its gate, in the order they suspend, and
// the build ends as its resumption says.
TEST_F(BuildSchedulerTest, HoldsEveryBuildUntilItIsResumedAndEndsItAsTold) {
  BuildScheduler scheduler(io);
  auto plugin = std::make_shared<TestPlugin>();
  plugin->scheduler = &scheduler;
  host::LogCapture logs;
  PipelineHandler handler(config(app_json({})), nullptr);
  run(io, PipelineHandler::ainitialize_plugin(handler, plugin));
  const std::string two = R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})";
  auto first =
      start(io, handler.create_chatbot(config(app_json({{"c", chatbot_json("A", two)}})), "c"));
  auto second =
      start(io, handler.create_chatbot(config(app_json({{"d", chatbot_json("A", two)}})), "d"));
  scheduler.settle();
  ASSERT_EQ(scheduler.held(), 2u);
  EXPECT_EQ(scheduler.at(0).gate, "/m1");
  EXPECT_EQ(scheduler.at(1).gate, "/m1");

  struct Case {
    std::size_t index;
    Resumption how;
    const char* key_chatbot;
    const char* key_model;
    bool cached;
  };
  // c's m1 fails, d's m1 yields null, c's m2 succeeds, d's m2 throws a foreign error.
  const Case cases[] = {{0, Resumption::fail, "c", "m1", false},
                        {0, Resumption::yield_null, "d", "m1", false},
                        {0, Resumption::succeed, "c", "m2", true},
                        {0, Resumption::throw_foreign, "d", "m2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key_chatbot) + "/" + c.key_model);
    ASSERT_GT(scheduler.held(), c.index);
    scheduler.resume(c.index, c.how);
    EXPECT_EQ(cached(c.key_chatbot, c.key_model), c.cached);
  }
  EXPECT_EQ(scheduler.held(), 0u);
  EXPECT_TRUE(first->done && !first->error);
  EXPECT_TRUE(second->done && !second->error);
  EXPECT_EQ(PipelineHandler::stats().build_failures, 3u);
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING Error building pipeline for chatbot `d` model `m1`: plugin `A` "
                      "built no pipeline"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING Error building pipeline for chatbot `d` model `m2`: unknown error"),
            lines.end());
}

// A schedule is written as text and replays the same run: the same builds,
// the same registries.
TEST_F(BuildSchedulerTest, AScheduleReplaysTheSameRun) {
  // The initialization's build of m1 fails, the getter's rebuild of m1 succeeds.
  const Program program{
      {Start::base}, false, {{OpKind::initialize}, {OpKind::get_pipeline, 0, Def::base, 0}}};
  const auto schedule = explorer::parse_schedule("S S R0! R1+ R0+");
  EXPECT_EQ(explorer::describe(schedule), "S S R0! R1+ R0+");
  std::vector<std::string> states;
  for (int i = 0; i < 2; ++i) {
    explorer::Run run(program, schedule);
    run.finish();
    std::string state;
    for (const auto& [key, pipeline] : PipelineHandler::_pipeline_cache) {
      state += key.model_id.str() + "#" +
               std::to_string(std::dynamic_pointer_cast<TestPipeline>(pipeline)->serial) + " ";
    }
    states.push_back(state);
  }
  EXPECT_EQ(states[0], states[1]);
  EXPECT_EQ(states[0], "m1#1 m2#2 ");
  EXPECT_THROW(explorer::parse_schedule("S R"), std::invalid_argument);
  EXPECT_THROW(explorer::parse_schedule("S Q"), std::invalid_argument);
  EXPECT_THROW(explorer::parse_schedule("S R+"), std::invalid_argument);
  EXPECT_THROW(explorer::parse_schedule("S R0?"), std::invalid_argument);
}

// Schedules that break an invariant when the handler caches what a build made
// for a configuration that is gone, as the explorer ran them.
struct RegressionCase {
  const char* name;
  Program program;
  const char* schedule;
};

const std::vector<RegressionCase>& regression_cases() {
  static const std::vector<RegressionCase> cases = {
      {"a create's build resumes after a create of other content",
       {{Start::absent}, true, {{OpKind::create, 0, Def::base}, {OpKind::create, 0, Def::content}}},
       "S S R0+ R1+ R1+"},
      {"a create's build resumes after the chatbot was deleted",
       {{Start::absent}, true, {{OpKind::create, 0, Def::base}, {OpKind::remove, 0}}},
       "S S R0+"},
      {"an update's build resumes after an update to a type without a plugin",
       {{Start::base}, true, {{OpKind::update, 0, Def::content}, {OpKind::update, 0, Def::type}}},
       "S S R0+"},
      {"a getter's rebuild resumes after an update of other models",
       {{Start::base},
        false,
        {{OpKind::initialize},
         {OpKind::get_pipeline, 0, Def::base, 1},
         {OpKind::update, 0, Def::models}}},
       "S S S R1+ R0+ R2+"},
  };
  return cases;
}

TEST(HandlerExplorer, SchedulesOfBuildsOutlivingTheirConfigurationHoldTheInvariants) {
  for (const RegressionCase& c : regression_cases()) {
    SCOPED_TRACE(c.name);
    try {
      explorer::replay(c.program, c.schedule);
    } catch (const explorer::Violation& v) {
      ADD_FAILURE() << v.what();
    }
  }
}

// The final state of a schedule of a program, as the explorer records it.
explorer::StateKey final_state(const Program& program, const char* schedule) {
  explorer::Run run(program, explorer::parse_schedule(schedule));
  run.finish();
  return explorer::state_key(explorer::describe(program) + " => " + run.state());
}

// The reduced exploration of each program that once broke an invariant ends
// in the state its breaking schedule ends in: the reductions do not skip the
// schedules that found those faults.
TEST(HandlerExplorer, TheReducedExplorationReachesEveryScheduleThatOnceBrokeAnInvariant) {
  for (const RegressionCase& c : regression_cases()) {
    SCOPED_TRACE(c.name);
    const Bound bound{.chatbots = static_cast<int>(c.program.chatbots.size()),
                      .ops = static_cast<int>(c.program.ops.size()),
                      .outcomes = {Resumption::succeed, Resumption::fail}};
    explorer::Explored explored;
    const explorer::Figures figures = explorer::explore(c.program, bound, explored);
    EXPECT_GT(figures.shared + figures.pruned, 0u) << "nothing was reduced";
    EXPECT_TRUE(explored.final_states.contains(final_state(c.program, c.schedule)));
  }
}

// Program by program, the reduced exploration ends in exactly the distinct
// states the exploration of every schedule ends in, on one chatbot with up to
// two operations from one starting state (scripts/explore compares larger
// bounds, with four outcomes too).
TEST(HandlerExplorer, TheReductionsEndInTheFinalStatesOfEverySchedule) {
  const Bound reduced{.chatbots = 1, .ops = 2, .outcomes = {Resumption::succeed, Resumption::fail}};
  Bound every = reduced;
  every.reduce = false;
  std::uint64_t programs = 0;
  std::uint64_t run_reduced = 0;
  std::uint64_t run_every = 0;
  for (const Program& program : explorer::programs(reduced)) {
    if (program.chatbots[0] != Start::base || program.initialized) continue;
    ++programs;
    explorer::Explored a;
    explorer::Explored b;
    run_reduced += explorer::explore(program, reduced, a).schedules;
    run_every += explorer::explore(program, every, b).schedules;
    if (a.final_states != b.final_states) {
      ADD_FAILURE() << "the reduced exploration ends in " << a.final_states.size()
                    << " distinct states, every schedule in " << b.final_states.size() << ": "
                    << explorer::describe(program);
    }
  }
  std::cout << programs << " programs: " << run_reduced << " schedules run reduced, " << run_every
            << " without reductions\n";
  EXPECT_LT(run_reduced, run_every);
}

// Every schedule of every program on one chatbot with up to two operations,
// builds succeeding or failing: no invariant breaks.
TEST(HandlerExplorer, EveryScheduleOfTheSmallBoundHoldsTheInvariants) {
  const Bound bound{.chatbots = 1, .ops = 2, .outcomes = {Resumption::succeed, Resumption::fail}};
  const auto began = std::chrono::steady_clock::now();
  explorer::Figures figures;
  explorer::Explored explored;
  for (const Program& program : explorer::programs(bound)) {
    try {
      figures += explorer::explore(program, bound, explored);
    } catch (const explorer::Violation& v) {
      FAIL() << v.what();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << "small bound: " << figures.programs << " programs, " << figures.schedules
            << " schedules run, " << figures.shared << " shared, " << figures.pruned << " pruned, "
            << figures.decisions << " decisions, " << seconds << " s\n";
  EXPECT_GT(figures.schedules + figures.shared, figures.programs);
}

}  // namespace
}  // namespace vora_plugin::testing
