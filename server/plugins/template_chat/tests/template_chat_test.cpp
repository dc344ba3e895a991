// The template plugin in the test's process: its settings check on a table of
// settings, and its pipelines, built by the handler from the real module,
// answering whole and streamed: the prompt filled, the calculator tool used,
// the request's limits applied.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "in_process_host.hpp"
#include "vora_chat_host/plugin_context.hpp"

namespace chat_host::testing {
namespace {

// Checks how a template chatbot finds its prompt and what its pipelines make of it. The settings
// suite builds a small catalog in memory, calls the check function taken from the loaded module
// and compares the faults. The pipeline suite shares one host made from kConfig; helpers look up a
// "desk" pipeline by model and run or stream a turn, and the tests read the reply's answer,
// details, usage and finish reason.
const fs::path kModule = module_dir() / "template_chat_plugin.so";

SettingsCheckFunction template_check() {
  // Initialising the static through a lambda makes C++ run the load once, although every case
  // calls this function.
  static PluginModules* modules = [] {
    auto* loaded = new PluginModules;
    loaded->load({kModule});
    return loaded;
  }();
  return settings_check_of(modules->plugin_classes({kModule}).at("template"));
}

struct SettingsCase {
  const char* name;
  const char* config;               // the chatbot's "config"
  bool with_catalog;                // the chatbot uses a catalog holding the prompt "desk"
  // The model is left out of these texts; no case configures supported models, so no fault here
  // belongs to one.
  std::vector<std::string> faults;  // each as "field: reason"
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class TemplateSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(TemplateSettings, FaultExactlyWhereThePromptIsWrong) {
  const SettingsCase& c = GetParam();
  PromptCatalogList catalogs;
  if (c.with_catalog) {
    auto catalog = std::make_shared<vp::host::PromptBuilderCatalog>();
    // "desk" has no "user" text and is still valid, since only "answer" is required. "broken"
    // lacks exactly that one.
    catalog->add("desk", vp::Map{{"system", "S"}, {"answer", "A"}});
    catalog->add("broken", vp::Map{{"system", "S"}});
    catalogs.push_back(catalog);
  }
  std::vector<ConfigFault> faults, missing;
  // The folder only fills the parameter: the template check reads nothing from it.
  template_check()(vp::parse_json(c.config).as_map(), catalogs, fs::temp_directory_path(), faults,
                   missing);
  std::vector<std::string> found;
  for (const ConfigFault& fault : faults) found.push_back(fault.field + ": " + fault.reason);
  EXPECT_EQ(found, c.faults);
  EXPECT_TRUE(missing.empty());
}

// The field blamed follows the prompt's origin: the catalogs if one holds prompt_name, else the
// inline template if there is one, else prompt_name itself. In "catalog_before_inline" the inline
// template would fail on its "system" number, but the catalog's entry is returned before the
// inline one is looked at.
INSTANTIATE_TEST_SUITE_P(
    Template, TemplateSettings,
    ::testing::Values(
        SettingsCase{"inline_template",
                     R"({"prompt_template": {"system": "s", "user": "u", "answer": "a"}})",
                     false,
                     {}},
        SettingsCase{"from_catalog", R"({"prompt_name": "desk"})", true, {}},
        SettingsCase{"catalog_before_inline",
                     R"({"prompt_name": "desk", "prompt_template": {"system": 1}})",
                     true,
                     {}},
        SettingsCase{"no_prompt_anywhere",
                     R"({"prompt_name": "gone"})",
                     true,
                     {"pipeline.config.prompt_name: no prompt template `gone` in the chatbot's "
                      "prompt catalogs and no prompt_template setting"}},
        SettingsCase{"default_name_without_catalog",
                     R"({})",
                     false,
                     {"pipeline.config.prompt_name: no prompt template `default` in the "
                      "chatbot's prompt catalogs and no prompt_template setting"}},
        SettingsCase{"inline_without_answer",
                     R"({"prompt_template": {"system": "s"}})",
                     false,
                     {"pipeline.config.prompt_template: the prompt template has no \"answer\" "
                      "text"}},
        SettingsCase{"inline_text_a_number",
                     R"({"prompt_template": {"system": 5, "answer": "a"}})",
                     false,
                     {"pipeline.config.prompt_template: the prompt template's \"system\" should "
                      "be a text"}},
        SettingsCase{"catalog_prompt_without_answer",
                     R"({"prompt_name": "broken"})",
                     true,
                     {"pipeline.prompt_builder_catalogs: the prompt template has no \"answer\" "
                      "text"}}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) {
      return std::string(info.param.name);
    });

// A pipeline picks the catalog by "main": "desk", then the entry in it by "prompt_name". The
// system text has to name {model.temperature}, because a model setting that no placeholder uses is
// refused. The calculator module must be loaded for "desk" to build at all, while "abacus" is
// offered by neither module, so that "tools" fails.
constexpr const char* kConfig = R"({
  "plugin_modules": ["@MODULES@/template_chat_plugin.so", "@MODULES@/calculator_tool.so"],
  "prompt_catalogs": {"desk": {"desk": {
    "system": "You are {assistant_name} on {model_name}, t={model.temperature}.",
    "user": "Q: {message}",
    "answer": "{assistant_name} [{model_name}] {calculation}re: {message}"}}},
  "chatbots": {
    "desk": {"pipeline": {"type": "template", "config": {
      "pipeline_preset_id": "desk-v1", "assistant_name": "Desk", "prompt_name": "desk",
      "supported_agents": ["calculator"],
      "supported_models": {
        "fast": {"model_id": "fast", "name": "fast-1", "model_kwargs": {"temperature": 0.1},
                 "model_env_kwargs": {"credentials_env": "VORA_UNIT_TEMPLATE_KEY"}},
        "plain": {"model_id": "plain", "name": "plain-1"}}},
      "prompt_builder_catalogs": {"main": "desk"}, "lmrp_catalogs": null}},
    "tools": {"pipeline": {"type": "template", "config": {
      "pipeline_preset_id": "tools-v1", "supported_agents": ["abacus"],
      "prompt_template": {"answer": "{message}"},
      "supported_models": {"m": {"model_id": "m"}}},
      "prompt_builder_catalogs": null, "lmrp_catalogs": null}}
  },
  "user_chatbots": {}
})";

class TemplatePipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VORA_UNIT_TEMPLATE_KEY", "sk-template-secret", 1);
    // Made after the variable is set, so that the credential is there whenever the host reads it.
    host_ = new InProcessHost(kConfig);
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    ::unsetenv("VORA_UNIT_TEMPLATE_KEY");
  }

  // The chatbot is fixed to "desk". The returned pointer shares ownership, so the pipeline
  // outlives the lookup result.
  static std::shared_ptr<ChatPipeline> pipeline(const std::string& model) {
    PipelineLookup found = host_->run(host_->service().find_pipeline("desk", model));
    EXPECT_EQ(found.status, 200u) << found.error;
    return found.pipeline;
  }
  static ChatReply run(const std::string& model, ChatRequest request) {
    // The temporary pointer lives until the whole expression ends, which keeps the pipeline alive
    // while its coroutine runs.
    return host_->run(pipeline(model)->run(std::move(request)));
  }
  static ChatRequest turn(std::string message) {
    ChatRequest request;
    request.message = std::move(message);
    // Copies from request.message, not from the parameter, which has been moved from by now.
    request.messages = {{"user", request.message}};
    return request;
  }
  static InProcessHost* host_;
};
InProcessHost* TemplatePipeline::host_ = nullptr;

TEST_F(TemplatePipeline, FillsThePromptWithTheModelAndTheMessage) {
  const ChatReply reply = run("fast", turn("Where is my order?"));
  // Without arithmetic {calculation} adds nothing, not even a space, so a single space stands
  // before "re:".
  EXPECT_EQ(reply.answer, "Desk [fast-1] re: Where is my order?");
  EXPECT_EQ(reply.finish_reason, "stop");
  // The whole details map is dumped, so the search below also covers nested values.
  const std::string details = vp::dump_json(vp::Value(reply.details));
  EXPECT_EQ(vp::dump_json(reply.details.at("prompt")),
            R"({"system":"You are Desk on fast-1, t=0.1.","user":"Q: Where is my order?"})");
  // It says whether the model has a credential, never which.
  EXPECT_EQ(reply.details.at("credentials").as_string(), "configured");
  EXPECT_EQ(details.find("sk-template-secret"), std::string::npos) << details;
  EXPECT_EQ(run("plain", turn("x")).details.at("credentials").as_string(), "not configured");
  EXPECT_EQ(reply.usage.completion_tokens, count_words(reply.answer));
}

TEST_F(TemplatePipeline, AsksTheCalculatorToolForTheLongestExpression) {
  const ChatReply reply = run("fast", turn("What is 6 * (3 + 4)? Not 2+2."));
  // The runs of arithmetic characters, trimmed, include "6 * (3 + 4)" with 11 characters and
  // "2+2." with 4. The second is shorter than the best so far and is skipped without asking the
  // calculator.
  EXPECT_EQ(reply.answer, "Desk [fast-1] 6 * (3 + 4) = 42. re: What is 6 * (3 + 4)? Not 2+2.");
  // The raw string needs the delimiter j because the expression's own )" would end a plain one.
  EXPECT_EQ(vp::dump_json(reply.details.at("tool")),
            R"j({"name":"calculator","expression":"6 * (3 + 4)","result":42})j");
  // Arithmetic characters that are no expression are left alone.
  const ChatReply none = run("fast", turn("see pages 3-4 (and 7)"));
  // Here "3-4 (" is long enough and has an operator, so the calculator is asked and its ValueError
  // is swallowed; "7)" is under three characters and is passed over.
  EXPECT_FALSE(none.details.contains("tool"));
  EXPECT_EQ(none.answer, "Desk [fast-1] re: see pages 3-4 (and 7)");
}

TEST_F(TemplatePipeline, AppliesTheRequestsLimits) {
  ChatRequest limited = turn("one two three four five");
  limited.max_tokens = 3;
  const ChatReply cut = run("plain", limited);
  // The three words are "Desk", "[plain-1]" and "re:", so the limit cuts inside the filled answer
  // before the message begins.
  EXPECT_EQ(cut.answer, "Desk [plain-1] re:");
  EXPECT_EQ(cut.finish_reason, "length");
  EXPECT_EQ(cut.usage.completion_tokens, 3);

  ChatRequest stopped = turn("alpha STOP beta");
  // One stop text occurs in the answer and the other doesn't, so the cut has to come from the one
  // that matches.
  stopped.stop = {"STOP", "never"};
  const ChatReply stop = run("plain", stopped);
  // The cut falls right before "STOP" and keeps the space in front of it.
  EXPECT_EQ(stop.answer, "Desk [plain-1] re: alpha ");
  EXPECT_EQ(stop.finish_reason, "stop");
}

TEST_F(TemplatePipeline, StreamsTheWholeAnswerWordByWord) {
  std::vector<std::string> pieces;
  // The captured reference lives in the lambda object, not in the coroutine's frame, so the sink
  // and `pieces` must both outlast the stream. They do, as host_->run returns only when it is
  // done.
  PieceSink sink = [&pieces](std::string piece) -> asio::awaitable<void> {
    pieces.push_back(std::move(piece));
    co_return;
  };
  const ChatReply reply = host_->run(pipeline("fast")->stream(turn("count 1+2 please"), sink));
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  EXPECT_EQ(joined, reply.answer);
  // "1+2" has three characters, the shortest expression find_calculation accepts.
  EXPECT_EQ(reply.answer, "Desk [fast-1] 1+2 = 3. re: count 1+2 please");
  // Joining alone would hide wrong boundaries, so the split itself is compared too.
  EXPECT_EQ(pieces, word_pieces(reply.answer));
}

// An agent no module offers fails the build of that chatbot's models, and
// the handler says so rather than serving a pipeline without it.
TEST_F(TemplatePipeline, AnAgentNoModuleOffersBuildsNoPipeline) {
  // Looked up directly, since the pipeline() helper asks for "desk" and expects status 200.
  const PipelineLookup found = host_->run(host_->service().find_pipeline("tools", "m"));
  EXPECT_EQ(found.pipeline, nullptr);
  EXPECT_EQ(found.status, 503u) << found.error;
}

}  // namespace
}  // namespace chat_host::testing
