// Regression tests of the fuzz targets: the programs and documents that made
// a target fail at some time (and the seeds of their corpora) are replayed
// through the same runners as the targets, with the same invariants; each
// program that found a fault also has a readable test of its own.
//
// A runner aborts with "INVARIANT VIOLATED: ..." on stderr when an invariant
// breaks, which fails the test binary.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_config_program.hpp"
#include "handler_ops_program.hpp"
#include "pipeline/handler_fixture.hpp"
#include "records_program.hpp"

namespace vora_plugin {
namespace {

using namespace vora_plugin::testing;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

void run_program(std::string_view hex) {
  const auto bytes = from_hex(hex);
  fuzzing::run_handler_ops_program(bytes.data(), bytes.size());
}

void run_app_config(std::string_view json) {
  fuzzing::run_app_config_program(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
}

void run_records(std::string_view json) {
  fuzzing::run_records_program(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
}

std::string app_config_json(std::string_view chatbot, const std::string& definition) {
  return R"({"chatbots": {")" + std::string(chatbot) + R"(": )" + definition +
         R"(}, "user_chatbots": {}})";
}

class FuzzRegressionTest : public HandlerTest {};

// ---- Programs of fuzz_handler_ops ---------------------------------------------

// Found by fuzz_handler_ops when update_chatbots emptied the key set before
// rebuilding: an update to a pipeline type without a plugin left the pipeline
// of a still-listed model cached but unindexed. (Minimised program: c0 of type
// A with three models; update_chatbots moves c0 to a type without a plugin
// that lists only model-one's entry.)
TEST(FuzzRegressionPrograms, UpdateWithoutPluginKeepsStillListedKeysIndexed) {
  run_program("1c0f0a010b0f0b");
}

// Found by fuzz_handler_ops when a build that finished after its chatbot was
// deleted was cached: a rebuild of c0 suspended on a gate, delete_chatbot(c0),
// then the gate opens.
TEST(FuzzRegressionPrograms, BuildFinishingAfterDeleteIsDiscarded) {
  run_program("1c1e7c09001c0f02000f");
}

// The seed programs of the corpus: each drives a different interleaving.
TEST(FuzzRegressionPrograms, SeedProgramsHoldTheInvariants) {
  const std::vector<std::string_view> seeds = {
      "1c1c1c09000102001c011c021c0f10000f0b0f",                        // cancel an update
      "1c1c1c09000000001c0e020000001c0f0b0f02000f",                    // create while deleted
      "1c1e7c09000100001c0f02000f0a000f030000",                        // delete during an update
      "0c188c00001c0f02010001880f010101e00f12021e0f1100130f14000f",    // lifecycle mix
      "7c7e7c0d020800030701050206020f13000e0e0e140f04020f130013020f",  // rebuild steps
      "1c1e1c0c000100001c0f0c0009000300000300000f0b0f030000",          // two misses of one key
      "1c1e1c09010100011c0f010001040f0b0f0301010f",                    // update during a build
      "1c1e7c02010e0101007c000c00001e0a010e0c000f0f0f0e0f10030e00011e09020a030f0e00027c0000"
      "04100600021c04000001e00a01100210010a000f0200100710070302020e0101007c000c0a0204020f0a"
      "0402010101017c010c0a000a04020102000301010300030301020e01010218000c0101021c000c010101"
      "1c000c0e0400100602000e10070e",  // a long mix
      "",                              // no program at all
  };
  for (const auto seed : seeds) run_program(seed);
}

// The same two faults, as the ordinary tests of the handler would show them.

TEST_F(FuzzRegressionTest, UpdateToATypeWithoutPluginKeepsTheKeptPipelineIndexed) {
  PipelineHandler handler(
      config(app_config_json("c0",
                             chatbot_json("A", R"({"k0": {"name": "m0"}, "k1": {"name": "m1"}})"))),
      nullptr);
  auto plugin = std::make_shared<TestPlugin>();
  run(io, PipelineHandler::ainitialize_plugin(handler, plugin));
  ASSERT_TRUE(cached("c0", "m0"));
  ASSERT_TRUE(cached("c0", "m1"));

  run(io,
      handler.update_chatbots(
          config(app_config_json("c0", chatbot_json("X", R"({"k1": {"name": "m1"}})"))), {"c0"}));
  EXPECT_FALSE(cached("c0", "m0"));
  EXPECT_TRUE(cached("c0", "m1"));
  EXPECT_EQ(keys_of("c0"), (std::set<std::string>{"m1"}));

  run(io, handler.delete_chatbot("c0"));
  EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
  EXPECT_THROW(run(io, handler.aget_pipeline("c0", "m1")), ValueError);
}

TEST_F(FuzzRegressionTest, RebuildThatFinishesAfterDeleteCachesNothing) {
  PipelineHandler handler(
      config(app_config_json("c0", chatbot_json("A", R"({"k0": {"name": "m0"}})"))), nullptr);
  auto plugin = std::make_shared<TestPlugin>();
  run(io, PipelineHandler::ainitialize_plugin(handler, plugin));
  ASSERT_TRUE(cached("c0", "m0"));

  Gate gate(io);
  plugin->gates["m0"] = &gate;
  host::LogCapture logs;
  auto rebuild = start(io, handler._async_rebuild_plugin("c0"));
  io.restart();
  io.poll();
  ASSERT_EQ(gate.waiting(), 1);

  auto deletion = start(io, handler.delete_chatbot("c0"));
  io.poll();
  ASSERT_TRUE(deletion->done);
  EXPECT_FALSE(cached("c0", "m0"));

  gate.open();
  io.restart();
  io.run();
  ASSERT_TRUE(rebuild->done);
  EXPECT_FALSE(rebuild->error);
  EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
  EXPECT_FALSE(PipelineHandler::_chatbot_pipeline_keys.contains("c0"));
  EXPECT_FALSE(PipelineHandler::_builders.contains("c0"));
  bool warned = false;
  for (const auto& line : logs.lines()) {
    warned = warned || (line.starts_with("WARNING ") && line.find("`c0`") != std::string::npos &&
                        line.find("`m0`") != std::string::npos);
  }
  EXPECT_TRUE(warned) << "no warning names the discarded pipeline's chatbot and model";
}

// Found while checking the discard of builds that finish after their chatbot
// was deleted: a build suspended while its chatbot is deleted and created
// again belongs to the deleted chatbot and is built from its configuration.
// When _build_plugin only asked whether the chatbot had a builder on return,
// the stale pipeline replaced the new chatbot's pipeline; it now discards a
// pipeline whose configuration record is no longer the chatbot's.
TEST_F(FuzzRegressionTest, BuildOfADeletedChatbotIsDiscardedWhenTheChatbotIsCreatedAgain) {
  auto definition = [](std::string_view preset) {
    return config(
        R"({"chatbots": {"c0": {"pipeline": {"type": "A", "config": {"pipeline_preset_id": ")" +
        std::string(preset) +
        R"(", "supported_models": {"k0": {"name": "m0"}}}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}}}, "user_chatbots": {}})");
  };
  PipelineHandler handler(definition("old"), nullptr);
  auto plugin = std::make_shared<TestPlugin>();
  run(io, PipelineHandler::ainitialize_plugin(handler, plugin));

  Gate gate(io);
  plugin->gates["m0"] = &gate;
  auto rebuild = start(io, handler._async_rebuild_plugin("c0"));
  io.restart();
  io.poll();
  ASSERT_EQ(gate.waiting(), 1);

  run(io, handler.delete_chatbot("c0"));
  plugin->gates.clear();
  auto creation = start(io, handler.create_chatbot(definition("new"), "c0"));
  io.restart();
  io.poll();
  ASSERT_TRUE(creation->done);
  ASSERT_EQ(pipeline("c0", "m0")->config.at("pipeline_preset_id"), Value("new"));

  gate.open();
  io.restart();
  io.run();
  ASSERT_TRUE(rebuild->done);
  EXPECT_EQ(pipeline("c0", "m0")->config.at("pipeline_preset_id"), Value("new"))
      << "the pipeline built for the deleted chatbot replaced the new chatbot's pipeline";
}

// ---- Documents of fuzz_app_config and fuzz_records --------------------------------

TEST(FuzzRegressionDocuments, AppConfigSeedsHoldTheInvariants) {
  const std::vector<std::string_view> seeds = {
      R"({"chatbots": {"c1": {"pipeline": {"type": "A", "config": {"pipeline_preset_id": "p1", "use_docproc": true, "max_file_size": 1024, "supported_models": {"k1": {"name": "m1"}}}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}}, "c2": {"pipeline": {"type": "B", "config": {"pipeline_preset_id": "p2"}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}}}, "user_chatbots": {"u1": ["c1", "c2", "c3"]}})",
      R"({"chatbots": {"a": {"pipeline": null}, "b": {"pipeline": {}}}, "user_chatbots": {"u": []}})",
      R"({"chatbots": {"ok": {"pipeline": {"type": "A", "config": {"pipeline_preset_id": "p"}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}}, "bad": {"pipeline": {"type": "A", "config": {"pipeline_preset_id": "p"}, "prompt_builder_catalogs": null}}}, "user_chatbots": {}})",
      R"({"chatbots": {"c": {"pipeline": {"type": 5, "config": {"pipeline_preset_id": "p", "supported_models": [1]}, "prompt_builder_catalogs": {}, "lmrp_catalogs": {}}}}, "user_chatbots": {}})",
      R"({"chatbots": {"x": 1, "y": {"no_pipeline": true}}, "user_chatbots": {"u": ["x"]}})",
      R"({"chatbots": [], "user_chatbots": {"u": [1]}})",
      R"({"chatbots": {}, "user_chatbots": {}})",
      "{\"chatbots\": {\"c\"",
      "",
  };
  for (const auto seed : seeds) run_app_config(seed);
}

TEST(FuzzRegressionDocuments, RecordSeedsHoldTheInvariants) {
  const std::vector<std::string_view> seeds = {
      R"({"pipeline_preset_id": "chat", "supported_models": {"k": {"name": "m"}}, "supported_agents": ["search"], "support_pii_anonymization": true, "support_multimodal": false, "use_docproc": true, "search_types": ["web", "normal"], "prompt_name": "default", "history_turns": 4})",
      R"({"model_name": "gpt", "temperature": 0.5, "max_tokens": 256, "stream": true, "stop": ["\n"], "model_kwargs": {"top_p": 0.9}, "search_type": "smart", "unrelated": [1]})",
      R"({"model_name": null, "temperature": 1, "max_tokens": null, "stop": null, "search_type": null})",
      R"({"pipeline_preset_id": 1, "supported_models": [], "supported_agents": [1], "search_types": ["deep", "WEB"], "temperature": "hot", "max_tokens": 1.5, "stream": 0, "search_type": "Normal", "history_turns": true})",
      R"({"max_tokens": 9223372036854775807, "temperature": 1e308, "history_turns": 18446744073709551615})",
      "{}",
      "[1, 2]",
      "",
  };
  for (const auto seed : seeds) run_records(seed);
}

}  // namespace
}  // namespace vora_plugin
