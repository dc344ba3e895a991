// The retrieval plugin in the test's process: its settings check on a table
// of settings, and its pipelines, built by the handler from the real module,
// answering from a documents file of the test's own and from a bundled set.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "in_process_host.hpp"
#include "vora_chat_host/plugin_context.hpp"

namespace chat_host::testing {
namespace {

// Tests the plugin through its loaded module, without its header. The settings suite takes the
// check function off the class registered as "retrieval", calls it with parsed JSON and a fresh
// folder, and compares the two lists it fills as flat texts. The pipeline suite keeps one host for
// all its tests: each looks a pipeline up by chatbot and model, runs a request through it and
// reads the answer and its details.
const fs::path kModule = module_dir() / "retrieval_chat_plugin.so";

// The module is loaded on the first call only, and the PluginModules object is never deleted, so
// the returned check stays callable in every case.
SettingsCheckFunction retrieval_check() {
  static PluginModules* modules = [] {
    auto* loaded = new PluginModules;
    loaded->load({kModule});
    return loaded;
  }();
  return settings_check_of(modules->plugin_classes({kModule}).at("retrieval"));
}

// Both lists are compared whole and in order, so an empty one asserts that nothing was reported
// there.
struct SettingsCase {
  const char* name;
  const char* config;
  // A chatbot's own setting has an empty model, so its text begins with "|"; a model's begins with
  // the model's id, as in "a|model_kwargs.top_k: ...".
  std::vector<std::string> faults;   // each "model|field: reason"
  std::vector<std::string> missing;  // the same; DIR is the configuration's folder
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SettingsCase. Failures then show the case's name instead of its raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class RetrievalSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(RetrievalSettings, FaultOrListAsMissing) {
  const SettingsCase& c = GetParam();
  // Each case gets its own folder holding just docs.json. The "file_not_there" case depends on
  // absent.json not being written here.
  const ScratchDir dir("vora_unit_retrieval_");
  dir.write("docs.json", R"([{"title": "T", "text": "x"}])");
  std::vector<ConfigFault> faults, missing;
  retrieval_check()(vp::parse_json(c.config).as_map(), {}, dir.path(), faults, missing);
  const auto texts = [&dir](const std::vector<ConfigFault>& list) {
    std::vector<std::string> out;
    for (const ConfigFault& fault : list) {
      std::string text = fault.model + "|" + fault.field + ": " + fault.reason;
      // The scratch folder's path isn't known to the table, so it is swapped for DIR. Only the
      // first occurrence in a text is replaced.
      if (auto at = text.find(dir.path().string()); at != std::string::npos) {
        text.replace(at, dir.path().string().size(), "DIR");
      }
      out.push_back(text);
    }
    return out;
  };
  EXPECT_EQ(texts(faults), c.faults);
  EXPECT_EQ(texts(missing), c.missing);
}

// The range of top_k is probed at its edges: 10 passes, 0 and 11 are faults. "model_top_k" puts a
// number too large, a text and a valid number under three models, which shows that checking goes
// on after the first fault and that "c" with 3 adds none.
INSTANTIATE_TEST_SUITE_P(
    Retrieval, RetrievalSettings,
    ::testing::Values(
        SettingsCase{"bundled_default", R"({})", {}, {}},
        SettingsCase{"bundled_products", R"({"document_set": "products", "top_k": 10})", {}, {}},
        SettingsCase{"own_file", R"({"documents_file": "docs.json"})", {}, {}},
        SettingsCase{"unknown_set",
                     R"({"document_set": "atlantis"})",
                     {"|pipeline.config.document_set: unknown document set `atlantis` (bundled "
                      "sets: handbook, products)"},
                     {}},
        // A file the setting names takes the place of the set.
        SettingsCase{"file_before_set",
                     R"({"document_set": "atlantis",
                                            "documents_file": "docs.json"})",
                     {},
                     {}},
        SettingsCase{"file_not_there",
                     R"({"documents_file": "absent.json"})",
                     {},
                     {"|pipeline.config.documents_file: documents file DIR/absent.json cannot be "
                      "read"}},
        SettingsCase{"top_k_zero",
                     R"({"top_k": 0})",
                     {"|pipeline.config.top_k: top_k should be between 1 and 10"},
                     {}},
        SettingsCase{"top_k_eleven",
                     R"({"top_k": 11})",
                     {"|pipeline.config.top_k: top_k should be between 1 and 10"},
                     {}},
        SettingsCase{"model_top_k",
                     R"({"supported_models": {"a": {"model_id": "a", "model_kwargs": {"top_k": 11}},
                                              "b": {"model_id": "b", "model_kwargs": {"top_k": "2"}},
                                              "c": {"model_id": "c", "model_kwargs": {"top_k": 3}}}})",
                     {"a|model_kwargs.top_k: top_k should be between 1 and 10",
                      "b|model_kwargs.top_k: model_kwargs.top_k should be an integer"},
                     {}}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) {
      // The name becomes the end of the test's name, where GoogleTest accepts only letters, digits
      // and underscores and needs each to be unique.
      return std::string(info.param.name);
    });

class RetrievalPipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw string is closed and reopened around CHAT_HOST_TEST_DATA to splice the path into
    // "documents_file". The two "kb" models differ in top_k, 1 against 2, and "handbook" sets
    // none, so it runs on the default of 2.
    host_ = new InProcessHost(R"({
      "plugin_modules": ["@MODULES@/retrieval_chat_plugin.so"],
      "chatbots": {
        "kb": {"pipeline": {"type": "retrieval", "config": {
          "pipeline_preset_id": "kb-v1", "documents_file": ")" +
                              std::string(CHAT_HOST_TEST_DATA) + R"(/e2e_kb_documents.json",
          "supported_models": {"small": {"model_id": "small", "name": "overlap",
                                         "model_kwargs": {"top_k": 1}},
                               "large": {"model_id": "large", "model_kwargs": {"top_k": 2}}}},
          "prompt_builder_catalogs": null, "lmrp_catalogs": null}},
        "handbook": {"pipeline": {"type": "retrieval", "config": {
          "pipeline_preset_id": "hb-v1", "document_set": "handbook",
          "supported_models": {"m": {"model_id": "m"}}},
          "prompt_builder_catalogs": null, "lmrp_catalogs": null}}
      },
      "user_chatbots": {}})");
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  // Both the lookup and the turn are awaitables; host_->run drives each to its end, so the tests
  // can read plain values.
  static ChatReply ask(const std::string& chatbot, const std::string& model,
                       const std::string& question) {
    PipelineLookup found = host_->run(host_->service().find_pipeline(chatbot, model));
    EXPECT_EQ(found.status, 200u) << found.error;
    ChatRequest request;
    request.message = question;
    request.messages = {{"user", question}};
    return host_->run(found.pipeline->run(std::move(request)));
  }
  // Static because GoogleTest makes a new fixture object for every test, while the host is shared
  // by the suite.
  static InProcessHost* host_;
};
InProcessHost* RetrievalPipeline::host_ = nullptr;

TEST_F(RetrievalPipeline, AnswersFromTheBestDocumentAndNamesTheOthers) {
  const ChatReply one = ask("kb", "small", "When does Project Aurora ship billing?");
  EXPECT_EQ(one.answer,
            "From \"Project Aurora\": Project Aurora ships the new billing engine in March.");
  EXPECT_EQ(one.details.at("top_k").as_int(), 1);
  // With top_k 1 there is no second document to name, so the answer above has no "See also" part.
  EXPECT_EQ(one.details.at("sources").as_list().size(), 1u);
  EXPECT_EQ(one.details.at("model_name").as_string(), "overlap");

  const ChatReply two = ask("kb", "large", "What does Project Aurora ship?");
  EXPECT_EQ(two.answer,
            "From \"Project Aurora\": Project Aurora ships the new billing engine in March. See "
            "also: \"Project Borealis\".");
  // This refers into `two`, which has to outlive it.
  const vp::List& sources = two.details.at("sources").as_list();
  // An assertion that stops the test, since the lines below index both entries.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].as_map().at("title").as_string(), "Project Aurora");
  // Best first, with ties allowed.
  EXPECT_GE(sources[0].as_map().at("score").as_int(), sources[1].as_map().at("score").as_int());
}

TEST_F(RetrievalPipeline, SaysSoWhenNothingMatches) {
  // "large" may name two documents, yet the list stays empty: top_k is an upper limit, and
  // documents that share no word don't fill it up.
  const ChatReply none = ask("kb", "large", "zebras quagga");
  EXPECT_TRUE(none.answer.starts_with("I found nothing about that in the ")) << none.answer;
  EXPECT_TRUE(none.details.at("sources").as_list().empty());
}

TEST_F(RetrievalPipeline, AnswersFromABundledSet) {
  const ChatReply reply = ask("handbook", "m", "How do I submit travel expenses?");
  // Only the opening is compared, so the bundled documents can be reworded without breaking this
  // test.
  EXPECT_TRUE(reply.answer.starts_with("From \"")) << reply.answer;
  EXPECT_EQ(reply.details.at("documents").as_string(), "handbook");
  EXPECT_FALSE(reply.details.at("sources").as_list().empty());
}

TEST_F(RetrievalPipeline, AppliesTheRequestsLimits) {
  PipelineLookup found = host_->run(host_->service().find_pipeline("kb", "small"));
  ASSERT_NE(found.pipeline, nullptr);
  // The request is made by hand because ask() has no parameter for limits.
  ChatRequest request;
  request.message = "Project Aurora billing";
  request.max_tokens = 2;
  const ChatReply cut = host_->run(found.pipeline->run(request));
  // Tokens are counted as words here: "From" and "\"Project" are the two that fit, with the
  // quotation mark part of its word and no space left at the end.
  EXPECT_EQ(cut.answer, "From \"Project");
  EXPECT_EQ(cut.finish_reason, "length");
}

}  // namespace
}  // namespace chat_host::testing
