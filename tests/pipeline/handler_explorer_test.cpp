// The handler's operations under every schedule of a small bound, the
// scheduler that makes a schedule replayable, and the schedules that once
// broke an invariant, kept as regression tests.
#include "pipeline/handler_explorer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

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
// for a configuration that is gone, replayed as the explorer ran them.
TEST(HandlerExplorer, SchedulesOfBuildsOutlivingTheirConfigurationHoldTheInvariants) {
  struct Case {
    const char* name;
    Program program;
    const char* schedule;
  };
  const Case cases[] = {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      explorer::replay(c.program, c.schedule);
    } catch (const explorer::Violation& v) {
      ADD_FAILURE() << v.what();
    }
  }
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
  EXPECT_GT(figures.schedules, figures.programs);
}

}  // namespace
}  // namespace vora_plugin::testing
