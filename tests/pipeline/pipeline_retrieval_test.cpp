// Builder and pipeline retrieval: hits, the rebuild steps behind a miss, their
// log lines in order, the errors of the getters, and interleavings with other
// operations while a rebuild is suspended.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <functional>

#include "pipeline/handler_fixture.hpp"

namespace vora_plugin::testing {
namespace {

// A test plugin with one more knob: builds (counted from 0 across all models)
// that wait on their own gate and may then fail.
class RetrievalPlugin : public CancellablePlugin {
 public:
  // The key is the number of the build call. The gates are not owned: they live in the test that
  // sets them and must outlive the builds waiting on them.
  std::map<int, Gate*> call_gates;
  // Looked at only for calls that have a gate. A number listed here without an entry in call_gates
  // has no effect.
  std::set<int> failing_calls;
  // Also the number the next build will get, so a test can gate the coming build with
  // call_gates[plugin->calls].
  int calls = 0;

  asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map config) override {
    // The number is taken before anything suspends, so calls are numbered in the order they start,
    // whatever order they finish in.
    const int call = calls++;
    if (auto gate = call_gates.find(call); gate != call_gates.end()) {
      // This path does not go through the base build, so it has to record the configuration
      // itself. It does so before waiting, which lets a test see a build that has started but not
      // finished.
      built.push_back(config);
      co_await gate->second->wait();
      if (failing_calls.contains(call)) {
        throw std::runtime_error("build call " + std::to_string(call) + " failed");
      }
      // The serial is drawn after the wait, so it reflects the order of finishing. If calls 0 and
      // 1 both wait and call 1 is released first, call 1 gets serial 1 and call 0 gets serial 2.
      co_return std::make_shared<TestPipeline>(config, ++serial);
    }
    // Builds without a gate by number still obey the knobs set by model name, such as gates,
    // failing_models and null_models.
    auto pipeline = co_await CancellablePlugin::build(std::move(config));
    co_return pipeline;
  }
};

// The catalogs attached to one chatbot's definition.
struct Catalogs {
  // These are the very maps placed in the definition, kept so that a test can later check identity
  // with same_as and not mere equality.
  Map prompt_builder;
  Map lmrp;
};

// Gives the chatbot's definition catalog maps of its own, as a host does after
// loading the configuration.
Catalogs attach_catalogs(AppConfig& app, std::string_view chatbot_id) {
  Map pipeline = app.chatbots.map.at(chatbot_id).as_map().at("pipeline").as_map();
  Catalogs catalogs{
      Map{{"prompts", Value(std::make_shared<host::PromptBuilderCatalog>())}},
      Map{{"requests", Value(std::make_shared<host::LMRequestProcessorCatalog>())}},
  };
  // The local Map is a handle to the storage inside app, so these two sets change the chatbot's
  // definition although nothing is written back.
  pipeline.set("prompt_builder_catalogs", catalogs.prompt_builder);
  pipeline.set("lmrp_catalogs", catalogs.lmrp);
  return catalogs;
}

// The stored name need not be text: a numeric model id such as 7 ends up here as a number and is
// turned into text.
std::string model_name_of(const Map& config) { return to_text(config.get("model_name")); }

// Tests choose their starting state through read, init and register_builder. The handler's
// registries are static and shared, so a test that loops over cases must call fresh at the top of
// each round or it would inherit the builders and pipelines of the round before.
class RetrievalTest : public HandlerTest {
 protected:
  // Starts again from empty registries with a new plugin of type "A".
  void fresh() {
    PipelineHandler::reset_registries_for_testing();
    // The new plugin starts with no gates, no failures and a call count of 0, so a test must set
    // its knobs after fresh and not before.
    plugin = std::make_shared<RetrievalPlugin>();
    handler.reset();
    logs.clear();
  }

  // Registers the plugin first and reads the chatbots afterwards, so that
  // every chatbot has a configuration but neither a builder nor pipelines.
  void read(AppConfig app) {
    // This handler has no chatbots, so initializing the plugin through it registers the plugin and
    // builds nothing. The registration is static and survives the handler. Reversing the two steps
    // would build every pipeline, as init does.
    PipelineHandler empty(config(app_json({})), nullptr);
    run(io, PipelineHandler::ainitialize_plugin(empty, plugin));
    handler.emplace(std::move(app), nullptr);
    logs.clear();
  }
  void read(const std::string& json) { read(config(json)); }

  // Reads the chatbots and initializes the plugin: every chatbot is ready.
  void init(const std::string& json) {
    // Here the chatbots are read first, so that initializing the plugin finds them and builds
    // their pipelines at once.
    handler.emplace(config(json), nullptr);
    run(io, PipelineHandler::ainitialize_plugin(*handler, plugin));
    logs.clear();
  }

  // Registers the chatbot's builder without building (the state "builder
  // without pipelines").
  void register_builder(std::string_view chatbot_id) {
    handler->get_pipeline_builder(chatbot_id);
    logs.clear();
  }

  // Runs the getter to its end and lets its error through. Tests that hold a gate closed start the
  // getter and step io by hand instead.
  std::shared_ptr<TestPipeline> fetch(std::string_view chatbot_id, std::string_view model_id) {
    return std::dynamic_pointer_cast<TestPipeline>(
        run(io, handler->aget_pipeline(chatbot_id, model_id)));
  }

  // Model names in the order the builds started, including builds that later failed or were
  // cancelled.
  std::vector<std::string> built_models() const {
    std::vector<std::string> out;
    for (const Map& config : plugin->built) out.push_back(model_name_of(config));
    return out;
  }

  std::shared_ptr<RetrievalPlugin> plugin = std::make_shared<RetrievalPlugin>();
  std::optional<PipelineHandler> handler;
  host::LogCapture logs;
};

using Lines = std::vector<std::string>;

// ---- Builder getters ----------------------------------------------------------

TEST_F(RetrievalTest, GetPipelineBuilderRegistersTheBuilderWithoutBuilding) {
  read(app_json({{"c", chatbot_json("A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})")}}));

  // The builder handed out is the registered plugin object itself, not a copy made for the
  // chatbot.
  EXPECT_EQ(handler->get_pipeline_builder("c"), plugin);
  EXPECT_EQ(logs.lines(),
            (Lines{"WARNING Pipeline builder not found for chatbot `c`, attempting to rebuild...",
                   "INFO Successfully rebuilt pipeline builder for chatbot `c`"}));
  // The synchronous getter cannot await a build, so it stops after registering. The pipelines are
  // left for later misses to build.
  EXPECT_TRUE(plugin->built.empty());
  EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
  EXPECT_FALSE(PipelineHandler::_chatbot_pipeline_keys.contains("c"));

  // Now registered: a hit logs nothing.
  logs.clear();
  EXPECT_EQ(handler->get_pipeline_builder("c"), plugin);
  // The asynchronous getter treats a registered builder as a hit too and does not go on to build
  // the pipelines that are still lacking.
  EXPECT_EQ(run(io, handler->aget_pipeline_builder("c")), plugin);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(plugin->built.empty());
}

TEST_F(RetrievalTest, AgetPipelineBuilderRebuildsTheBuilderWithAllItsPipelines) {
  struct Case {
    const char* name;
    // Models whose builds throw; the names left over are the ones expected in the cache.
    std::set<std::string> failing;
    Lines lines;
    std::set<std::string> cached;
  };
  const Case cases[] = {
      {"every model builds",
       {},
       {"WARNING Pipeline builder not found for chatbot `c`, attempting to rebuild...",
        "INFO Successfully rebuilt pipeline builder for chatbot `c`"},
       {"m1", "m2"}},
      // The info line follows even when no model could be built; the builder
      // is registered all the same.
      {"no model builds",
       {"m1", "m2"},
       {"WARNING Pipeline builder not found for chatbot `c`, attempting to rebuild...",
        "WARNING Failed when ainit pliugin std::runtime_error: build failed for m1",
        "WARNING Error building pipeline for chatbot `c` model `m1`: build failed for m1",
        "WARNING Failed when ainit pliugin std::runtime_error: build failed for m2",
        "WARNING Error building pipeline for chatbot `c` model `m2`: build failed for m2",
        "INFO Successfully rebuilt pipeline builder for chatbot `c`"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    plugin->failing_models = c.failing;
    read(app_json({{"c", chatbot_json("A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})")}}));

    EXPECT_EQ(run(io, handler->aget_pipeline_builder("c")), plugin);
    EXPECT_EQ(logs.lines(), c.lines);
    // Both models are attempted in either case: a failure on m1 is logged and the loop goes on to
    // m2.
    EXPECT_EQ(built_models(), (Lines{"m1", "m2"}));
    EXPECT_EQ(keys_of("c"), c.cached);
    EXPECT_EQ(cached("c", "m1"), c.cached.contains("m1"));
    EXPECT_EQ(cached("c", "m2"), c.cached.contains("m2"));
  }
}

TEST_F(RetrievalTest, BuilderGettersRaiseWhenTheBuilderCannotBeRebuilt) {
  // no_models has no supported_models entry at all, while empty_models has an empty map. Both must
  // end in the same warning.
  AppConfig app = config(app_json({
      {"no_models", R"({"pipeline": {"type": "A", "config": {"pipeline_preset_id": "p"},
                        "prompt_builder_catalogs": null, "lmrp_catalogs": null}})"},
      {"empty_models", chatbot_json("A", "{}")},
      {"type_b", chatbot_json("B", R"({"k": {"name": "m1"}})")},
      {"malformed", chatbot_json("A", R"({"k": {"name": "m1"}})")},
  }));
  read(std::move(app));
  // get_pipeline_config gives a handle to the stored configuration, so this edit is what the
  // rebuild will read: a text where a map is expected.
  handler->get_pipeline_config("malformed").set("supported_models", "all");

  struct Case {
    const char* chatbot;
    const char* rebuild_warning;
  };
  const Case cases[] = {
      {"unknown", "WARNING Chatbot configuration not found for `unknown`"},
      {"type_b", "WARNING Plugin not found for pipeline type `B`"},
      {"no_models", "WARNING No supported models found for chatbot `no_models`"},
      {"empty_models", "WARNING No supported models found for chatbot `empty_models`"},
      {"malformed",
       "WARNING Error rebuilding plugin for chatbot `malformed`: supported_models should be a "
       "dictionary, got str"},
  };
  // Both getters run against the same chatbots and must give the same error and log lines,
  // although one rebuilds synchronously and the other awaits.
  const std::function<void(PipelineHandler&, std::string_view)> getters[] = {
      [](PipelineHandler& h, std::string_view id) { h.get_pipeline_builder(id); },
      [this](PipelineHandler& h, std::string_view id) { run(io, h.aget_pipeline_builder(id)); },
  };
  for (const Case& c : cases) {
    for (std::size_t getter = 0; getter < std::size(getters); ++getter) {
      SCOPED_TRACE(std::string(c.chatbot) + (getter == 0 ? " sync" : " async"));
      logs.clear();
      const std::string message =
          message_of<ValueError>([&] { getters[getter](*handler, c.chatbot); });
      EXPECT_EQ(message, std::string("Pipeline builder for chatbot `") + c.chatbot +
                             "` not found and could not be rebuilt");
      EXPECT_EQ(logs.lines(),
                (Lines{std::string("WARNING Pipeline builder not found for chatbot `") + c.chatbot +
                           "`, attempting to rebuild...",
                       c.rebuild_warning}));
      // A failed rebuild registers nothing. That is also why the second getter starts from a miss
      // again and logs the same two lines as the first.
      EXPECT_FALSE(PipelineHandler::_builders.contains(c.chatbot));
    }
  }
  EXPECT_TRUE(plugin->built.empty());
}

TEST_F(RetrievalTest, EveryRebuildWritesTheChatbotsCatalogsOntoThePlugin) {
  struct Case {
    const char* name;
    // Separates the two routes of aget_pipeline: with a builder registered it rebuilds one
    // pipeline, otherwise it rebuilds the builder first. Catalogs have to be written on both.
    bool builder_registered;
    std::function<void(PipelineHandler&)> rebuild;
  };
  const Case cases[] = {
      {"get_pipeline_builder", false, [](PipelineHandler& h) { h.get_pipeline_builder("c1"); }},
      {"aget_pipeline_builder", false,
       [this](PipelineHandler& h) { run(io, h.aget_pipeline_builder("c1")); }},
      {"aget_pipeline, builder missing", false,
       [this](PipelineHandler& h) { run(io, h.aget_pipeline("c1", "m1")); }},
      {"aget_pipeline, builder registered", true,
       [this](PipelineHandler& h) { run(io, h.aget_pipeline("c1", "m1")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    AppConfig app = config(app_json({{"c1", chatbot_json("A", R"({"k": {"name": "m1"}})")},
                                     {"c2", chatbot_json("A", R"({"k": {"name": "m1"}})")}}));
    const Catalogs mine = attach_catalogs(app, "c1");
    const Catalogs other = attach_catalogs(app, "c2");
    read(std::move(app));
    // One plugin object serves both chatbots, so its catalog fields hold whatever was written
    // last. Registering c2 after c1 leaves the wrong catalogs for c1 in place, and the rebuild has
    // to replace them.
    if (c.builder_registered) register_builder("c1");
    register_builder("c2");  // the plugin now holds c2's catalogs
    // Confirms the starting point; without it the checks after the rebuild could pass because the
    // plugin held c1's catalogs all along.
    ASSERT_TRUE(plugin->prompt_builder_catalogs->map.same_as(other.prompt_builder));

    c.rebuild(*handler);
    ASSERT_TRUE(plugin->prompt_builder_catalogs.has_value());
    ASSERT_TRUE(plugin->lmrp_catalogs.has_value());
    EXPECT_TRUE(plugin->prompt_builder_catalogs->map.same_as(mine.prompt_builder));
    EXPECT_TRUE(plugin->lmrp_catalogs->map.same_as(mine.lmrp));
  }
}

// ---- Pipeline getter -----------------------------------------------------------

TEST_F(RetrievalTest, AgetPipelineHitLogsNothingEvenWithoutConfigurationAndBuilder) {
  init(app_json({{"c", chatbot_json("A", R"({"k": {"name": "m1"}})")}}));
  const auto stored = pipeline("c", "m1");
  ASSERT_NE(stored, nullptr);
  // With the configuration and the builder gone, a rebuild could not succeed. Getting the stored
  // pipeline back shows that the cache is consulted before either of them.
  PipelineHandler::_chatbot_configs.erase("c");
  PipelineHandler::_builders.erase("c");

  EXPECT_EQ(fetch("c", "m1"), stored);
  // The same hit without an awaitable; a miss there rebuilds nothing.
  EXPECT_EQ(PipelineHandler::cached_pipeline("c", "m1"), stored);
  EXPECT_EQ(PipelineHandler::cached_pipeline("c", "m2"), nullptr);
  // One hit comes from aget_pipeline and one from cached_pipeline. The lookup of m2 through
  // cached_pipeline found nothing, yet it is not counted as a miss.
  EXPECT_EQ(PipelineHandler::stats().cache_hits, 2u);
  EXPECT_EQ(PipelineHandler::stats().cache_misses, 0u);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(plugin->built.size(), 1u);
}

TEST_F(RetrievalTest, AgetPipelineRaisesWhenThePipelineCannotBeRebuilt) {
  struct Case {
    const char* name;
    const char* definition;  // the definition of chatbot "c"
    bool builder_registered;
    std::function<void(PipelineHandler&)> tamper;  // applied after the builder is registered
    const char* chatbot;
    const char* model;
    Lines rebuild_lines;  // after "Pipeline not found ..."
  };
  // The cases keep bare pointers into these strings, so the strings need names and must live as
  // long as the table; c_str() of a temporary would dangle.
  const std::string listed = chatbot_json("A", R"({"k": {"name": "m1"}})");
  const std::string type_b = chatbot_json("B", R"({"k": {"name": "m1"}})");
  const std::string no_models = chatbot_json("A", "{}");
  const auto malformed = [](PipelineHandler& h) {
    h.get_pipeline_config("c").set("supported_models", "all");
  };
  // When the builder is missing, the cause is followed by a second line saying that the builder
  // could not be rebuilt. When it is registered, the single-pipeline step fails by itself and logs
  // one line.
  const Case cases[] = {
      {"unknown chatbot",
       listed.c_str(),
       false,
       nullptr,
       "unknown",
       "m1",
       {"WARNING Chatbot configuration not found for `unknown`",
        "WARNING Could not rebuild pipeline builder for chatbot `unknown`"}},
      {"no plugin for the type",
       type_b.c_str(),
       false,
       nullptr,
       "c",
       "m1",
       {"WARNING Plugin not found for pipeline type `B`",
        "WARNING Could not rebuild pipeline builder for chatbot `c`"}},
      {"no supported models",
       no_models.c_str(),
       false,
       nullptr,
       "c",
       "m1",
       {"WARNING No supported models found for chatbot `c`",
        "WARNING Could not rebuild pipeline builder for chatbot `c`"}},
      {"malformed models, builder missing",
       listed.c_str(),
       false,
       malformed,
       "c",
       "m1",
       {"WARNING Error rebuilding plugin for chatbot `c`: supported_models should be a "
        "dictionary, got str",
        "WARNING Could not rebuild pipeline builder for chatbot `c`"}},
      {"malformed models, builder registered",
       listed.c_str(),
       true,
       malformed,
       "c",
       "m1",
       {"WARNING Error rebuilding pipeline for chatbot `c` model `m1`: supported_models should "
        "be a dictionary, got str"}},
      {"model entry that is not a map, builder registered",
       listed.c_str(),
       true,
       [](PipelineHandler& h) {
         // supported_models is a proper map this time, but its entry is the number 5, so the error
         // arises one level deeper, while looking through the entries.
         h.get_pipeline_config("c").set("supported_models", Map{{"k", 5}});
       },
       "c",
       "m1",
       {"WARNING Error rebuilding pipeline for chatbot `c` model `m1`: model entry should be a "
        "dictionary, got int"}},
      {"configuration gone, builder registered",
       listed.c_str(),
       true,
       [](PipelineHandler&) { PipelineHandler::_chatbot_configs.erase("c"); },
       "c",
       "m1",
       {"WARNING Chatbot configuration not found for `c`"}},
      {"model not listed, builder registered",
       listed.c_str(),
       true,
       nullptr,
       "c",
       "m9",
       {"WARNING Model `m9` not found in supported models for chatbot `c` async rebuild "
        "pipeline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    read(app_json({{"c", c.definition}}));
    if (c.builder_registered) register_builder("c");
    // Tampering has to come after the builder is registered, because registering also reads
    // supported_models and would fail on the malformed value.
    if (c.tamper) c.tamper(*handler);

    const std::string message = message_of<ValueError>([&] { fetch(c.chatbot, c.model); });
    EXPECT_EQ(message, std::string("Pipeline for chatbot `") + c.chatbot + "` model `" + c.model +
                           "` not found and could not be rebuilt");
    Lines expected{std::string("WARNING Pipeline not found for chatbot `") + c.chatbot +
                   "` model `" + c.model + "`, attempting to rebuild..."};
    expected.insert(expected.end(), c.rebuild_lines.begin(), c.rebuild_lines.end());
    EXPECT_EQ(logs.lines(), expected);
    // Every case fails before the plugin is asked to build, so no build is recorded.
    EXPECT_TRUE(plugin->built.empty());
    EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
  }
}

// A miss interns the ids it was given; those of a chatbot nobody knows are
// freed with the next sweep, so that requests for random ids cannot grow the
// table of interned ids for good.
TEST_F(RetrievalTest, AMissOnIdsNobodyKnowsKeepsNoneOfThem) {
  read(app_json({{"c", chatbot_json("A", R"({"k": {"name": "m1"}})")}}));
  // Sweeping before the first measurement removes ids left unused by the setup. Otherwise the
  // second sweep would free those as well and the two sizes could differ for another reason.
  InternedString::release_unused();
  const std::size_t before = InternedString::table_size();
  EXPECT_THROW(fetch("a-chatbot-nobody-knows", "a-model-nobody-knows"), ValueError);
  InternedString::release_unused();
  EXPECT_EQ(InternedString::table_size(), before);
}

TEST_F(RetrievalTest, SingleRebuildTakesTheFirstEntryWhoseStoredModelIdEqualsTheRequest) {
  struct Case {
    const char* name;
    const char* models;
    // The id asked for. It is also the key under which the pipeline is cached, while built_name is
    // the model name handed to the build.
    const char* request;
    const char* built_name;  // null when no entry matches
  };
  // An entry's id is its model_id if that key is present, even when null, and otherwise its name.
  // With model_id "x" and name "n", a request for "x" builds "n", and a request for "n" matches
  // nothing.
  const Case cases[] = {
      {"name when there is no model_id", R"({"k": {"name": "n1"}})", "n1", "n1"},
      {"model_id over name", R"({"k": {"model_id": "x", "name": "n"}})", "x", "n"},
      {"name ignored when model_id is present", R"({"k": {"model_id": "x", "name": "n"}})", "n",
       nullptr},
      {"name ignored when model_id is null", R"({"k": {"model_id": null, "name": "n"}})", "n",
       nullptr},
      {"the model key is no id", R"({"k": {"name": "n1"}})", "k", nullptr},
      {"first of two equal ids",
       R"({"a": {"model_id": "x", "name": "first"}, "b": {"model_id": "x", "name": "second"}})",
       "x", "first"},
      {"number 7 is not the text 7", R"({"k": {"model_id": 7}})", "7", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    read(app_json({{"c", chatbot_json("A", c.models)}}));
    // With the builder registered, a miss goes straight to the single-pipeline rebuild. Otherwise
    // the builder rebuild would first build every listed model and hide which entry was picked.
    register_builder("c");

    const std::string not_found_line =
        std::string("WARNING Pipeline not found for chatbot `c` model `") + c.request +
        "`, attempting to rebuild...";
    if (c.built_name != nullptr) {
      const auto got = fetch("c", c.request);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got, pipeline("c", c.request));
      EXPECT_EQ(built_models(), (Lines{c.built_name}));
      EXPECT_EQ(logs.lines(),
                (Lines{not_found_line, std::string("INFO Successfully rebuilt pipeline for chatbot "
                                                   "`c` model `") +
                                           c.request + "`"}));
    } else {
      const std::string message = message_of<ValueError>([&] { fetch("c", c.request); });
      EXPECT_EQ(message, std::string("Pipeline for chatbot `c` model `") + c.request +
                             "` not found and could not be rebuilt");
      EXPECT_TRUE(plugin->built.empty());
      EXPECT_EQ(logs.lines(),
                (Lines{not_found_line, std::string("WARNING Model `") + c.request +
                                           "` not found in supported models for chatbot `c` "
                                           "async rebuild pipeline"}));
    }
  }
}

TEST_F(RetrievalTest, NumericModelIdIsServedByTheBuilderRebuildOnly) {
  read(app_json({{"c", chatbot_json("A", R"({"k": {"model_id": 7}})")}}));

  // No builder is registered, so the builder rebuild runs first and caches model 7 under the text
  // "7". The single rebuild then compares the text with the stored number, finds no match and
  // warns. The last look into the cache still finds the pipeline from the first step.
  const auto got = fetch("c", "7");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got, pipeline("c", "7"));
  EXPECT_EQ(logs.lines(),
            (Lines{"WARNING Pipeline not found for chatbot `c` model `7`, attempting to rebuild...",
                   "INFO Successfully rebuilt pipeline builder for chatbot `c`",
                   "WARNING Model `7` not found in supported models for chatbot `c` async "
                   "rebuild pipeline"}));
  ASSERT_EQ(plugin->built.size(), 1u);
  // Only the cache key became text; the plugin receives the number as it was configured.
  EXPECT_EQ(plugin->built[0].get("model_name"), Value(7));
}

TEST_F(RetrievalTest, MissingBuilderBuildsTheRequestedModelTwice) {
  read(app_json({{"c", chatbot_json("A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})")}}));

  const auto got = fetch("c", "m1");
  ASSERT_NE(got, nullptr);
  // The builder rebuild builds m1 and m2 with serials 1 and 2. The single-pipeline rebuild then
  // builds m1 again with serial 3, which replaces serial 1 in the cache and is what the caller
  // gets.
  EXPECT_EQ(built_models(), (Lines{"m1", "m2", "m1"}));
  EXPECT_EQ(got->serial, 3);
  EXPECT_EQ(got, pipeline("c", "m1"));
  EXPECT_EQ(pipeline("c", "m2")->serial, 2);
  EXPECT_EQ(keys_of("c"), (std::set<std::string>{"m1", "m2"}));
  EXPECT_EQ(PipelineHandler::_builders.find("c")->second, plugin);
  EXPECT_EQ(
      logs.lines(),
      (Lines{"WARNING Pipeline not found for chatbot `c` model `m1`, attempting to rebuild...",
             "INFO Successfully rebuilt pipeline builder for chatbot `c`",
             "INFO Successfully rebuilt pipeline for chatbot `c` model `m1`"}));
}

TEST_F(RetrievalTest, FailedBuildOfTheRequestedModelIsLoggedThenRaised) {
  struct Case {
    const char* name;
    bool builder_registered;
    bool gives_null;  // the build gives no pipeline instead of throwing
    Lines lines;
    std::set<std::string> cached;
  };
  const std::string not_found =
      "WARNING Pipeline not found for chatbot `c` model `m1`, attempting to rebuild...";
  const std::string thrown_trace =
      "WARNING Failed when ainit pliugin std::runtime_error: build failed for m1";
  const std::string thrown_summary =
      "WARNING Error building pipeline for chatbot `c` model `m1`: build failed for m1";
  // This line appears even when the build failed, because the failure was caught and logged
  // further in. The getter raises only after it looks in the cache again and finds nothing.
  const std::string rebuilt = "INFO Successfully rebuilt pipeline for chatbot `c` model `m1`";
  // In the last case m1 fails twice, once in the builder rebuild and once in the single rebuild,
  // so its two warnings are repeated. m2 is built in between and stays cached although the call
  // raises.
  const Case cases[] = {
      {"build throws", true, false, {not_found, thrown_trace, thrown_summary, rebuilt}, {}},
      {"build gives null",
       true,
       true,
       {not_found,
        "WARNING Failed when ainit pliugin vora_plugin::ValueError: plugin `A` built no pipeline",
        "WARNING Error building pipeline for chatbot `c` model `m1`: plugin `A` built no pipeline",
        rebuilt},
       {}},
      {"build throws, builder missing",
       false,
       false,
       {not_found, thrown_trace, thrown_summary,
        "INFO Successfully rebuilt pipeline builder for chatbot `c`", thrown_trace, thrown_summary,
        rebuilt},
       {"m2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    (c.gives_null ? plugin->null_models : plugin->failing_models).insert("m1");
    read(app_json({{"c", chatbot_json("A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})")}}));
    if (c.builder_registered) register_builder("c");

    const std::string message = message_of<ValueError>([&] { fetch("c", "m1"); });
    EXPECT_EQ(message, "Pipeline for chatbot `c` model `m1` not found and could not be rebuilt");
    EXPECT_EQ(logs.lines(), c.lines);
    EXPECT_FALSE(cached("c", "m1"));
    EXPECT_EQ(keys_of("c"), c.cached);
    // A failed build does not unregister the builder, so a later request can try the
    // single-pipeline rebuild again.
    EXPECT_EQ(PipelineHandler::_builders.find("c")->second, plugin);
  }
}

// ---- Interleavings -------------------------------------------------------------

TEST_F(RetrievalTest, TwoMissesOnOneKeyBothRebuildAndReturnWhatTheCacheHoldsAfterwards) {
  struct Case {
    const char* name;
    bool open_second_first;
    std::set<int> failing_calls;
    int first_gets;   // serial returned to the first caller
    int second_gets;  // serial returned to the second caller
    int stays;        // serial left in the cache
  };
  // Serials are given on finishing. In the first case the first caller stores and returns 1 before
  // the second overwrites it with 2. In the second case the second caller gets 1, then the first
  // stores 2. In the third the second build adds nothing, so both see 1.
  const Case cases[] = {
      // Each call stores and tests again without suspending in between.
      {"first build finishes first", false, {}, 1, 2, 2},
      {"second build finishes first", true, {}, 2, 1, 2},
      // The second call's own build fails, but the cache holds the first one's.
      {"second build fails", false, {1}, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    Gate first_gate(io);
    Gate second_gate(io);
    // The numbers hold because fresh has just set the call count to 0 and the first getter is
    // started before the second.
    plugin->call_gates = {{0, &first_gate}, {1, &second_gate}};
    plugin->failing_calls = c.failing_calls;
    read(app_json({{"c", chatbot_json("A", R"({"k": {"name": "m1"}})")}}));
    // Makes each getter start exactly one build. With no builder registered, builder rebuilds
    // would add builds of their own and shift the call numbers.
    register_builder("c");

    std::shared_ptr<host::Pipeline> first_result;
    std::shared_ptr<host::Pipeline> second_result;
    auto first = start(io, fetch_pipeline(*handler, "c", "m1", first_result));
    auto second = start(io, fetch_pipeline(*handler, "c", "m1", second_result));
    // An io_context that ran out of work stays stopped until it is restarted. poll then runs what
    // is ready without blocking and returns once both getters are suspended at their gates.
    io.restart();
    io.poll();
    ASSERT_EQ(first_gate.waiting(), 1);
    ASSERT_EQ(second_gate.waiting(), 1);

    (c.open_second_first ? second_gate : first_gate).open();
    // Polling between the two openings lets the first released getter store its pipeline and
    // return before the other one resumes; opening both at once would not fix that order.
    io.poll();
    (c.open_second_first ? first_gate : second_gate).open();
    io.poll();
    ASSERT_TRUE(first->done);
    ASSERT_TRUE(second->done);
    ASSERT_FALSE(first->error);
    ASSERT_FALSE(second->error);

    // Neither getter joined the rebuild already under way for the same key: two misses mean two
    // builds.
    EXPECT_EQ(plugin->built.size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<TestPipeline>(first_result)->serial, c.first_gets);
    EXPECT_EQ(std::dynamic_pointer_cast<TestPipeline>(second_result)->serial, c.second_gets);
    EXPECT_EQ(pipeline("c", "m1")->serial, c.stays);
  }
}

TEST_F(RetrievalTest, GettersSeeTheBuilderOfASuspendedRebuild) {
  Gate gate(io);
  plugin->gates["m1"] = &gate;
  read(app_json({{"c", chatbot_json("A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})")}}));

  // The handler is passed as a parameter and not captured. Parameters live in the coroutine's
  // frame, whereas the lambda object is a temporary that is gone before the coroutine resumes.
  auto rebuild = start(io, [](PipelineHandler& h) -> asio::awaitable<void> {
    co_await h.aget_pipeline_builder("c");
  }(*handler));
  io.restart();
  io.poll();
  ASSERT_EQ(gate.waiting(), 1);
  // The rebuild has already logged its own miss, which would get in the way of the checks below.
  logs.clear();

  // The builder is registered before the first build: a plain hit.
  EXPECT_EQ(handler->get_pipeline_builder("c"), plugin);
  EXPECT_TRUE(logs.lines().empty());
  // m2 is not built yet: the miss rebuilds that one pipeline with the registered builder.
  std::shared_ptr<host::Pipeline> m2;
  auto fetch_m2 = start(io, fetch_pipeline(*handler, "c", "m2", m2));
  io.poll();
  ASSERT_TRUE(fetch_m2->done);
  ASSERT_FALSE(fetch_m2->error);
  EXPECT_EQ(m2, pipeline("c", "m2"));
  EXPECT_EQ(
      logs.lines(),
      (Lines{"WARNING Pipeline not found for chatbot `c` model `m2`, attempting to rebuild...",
             "INFO Successfully rebuilt pipeline for chatbot `c` model `m2`"}));

  gate.open();
  io.poll();
  ASSERT_TRUE(rebuild->done);
  ASSERT_FALSE(rebuild->error);
  // m1 was started by the suspended rebuild, the first m2 by the getter, and the second m2 by the
  // rebuild once it went on. The rebuild does not check whether m2 has been cached in the
  // meantime.
  EXPECT_EQ(built_models(), (Lines{"m1", "m2", "m2"}));
  EXPECT_EQ(pipeline("c", "m2")->serial, 3);  // the suspended rebuild's build, stored last
}

TEST_F(RetrievalTest, DeleteWhileARebuildIsSuspendedCachesNothingAndTheGetterRaises) {
  const std::string not_found =
      "WARNING Pipeline not found for chatbot `c` model `m1`, attempting to rebuild...";
  const std::string discarded =
      "WARNING Discarding pipeline for chatbot `c` model `m1`: the chatbot was deleted or "
      "reconfigured "
      "while it was being built";
  struct Case {
    const char* name;
    bool builder_registered;
    // With the builder missing, the rebuild ends with its usual info line, but the delete has
    // removed the builder it registered. The getter finds none, logs that it could not be rebuilt
    // and never reaches the single-pipeline step.
    Lines lines;
  };
  const Case cases[] = {
      {"single-pipeline rebuild",
       true,
       {not_found, discarded, "INFO Successfully rebuilt pipeline for chatbot `c` model `m1`"}},
      // The models after the discarded one are not built: the configuration is gone.
      {"builder rebuild",
       false,
       {not_found, discarded, "INFO Successfully rebuilt pipeline builder for chatbot `c`",
        "WARNING Could not rebuild pipeline builder for chatbot `c`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    Gate gate(io);
    plugin->gates["m1"] = &gate;
    read(app_json({{"c", chatbot_json("A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})")}}));
    if (c.builder_registered) register_builder("c");

    std::shared_ptr<host::Pipeline> result;
    auto fetch = start(io, fetch_pipeline(*handler, "c", "m1", result));
    io.restart();
    io.poll();
    ASSERT_EQ(gate.waiting(), 1);
    // The delete runs to its end while the gate stays closed.
    auto removal = start(io, handler->delete_chatbot("c"));
    io.poll();
    ASSERT_TRUE(removal->done);
    ASSERT_FALSE(fetch->done);

    gate.open();
    io.poll();
    ASSERT_TRUE(fetch->done);
    ASSERT_TRUE(fetch->error);
    EXPECT_EQ(message_of<ValueError>([&] { std::rethrow_exception(fetch->error); }),
              "Pipeline for chatbot `c` model `m1` not found and could not be rebuilt");
    EXPECT_EQ(logs.lines(), c.lines);
    // Storing the late pipeline would bring back a cache entry and a key set for a deleted
    // chatbot, with no configuration behind them.
    EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
    EXPECT_FALSE(PipelineHandler::_chatbot_pipeline_keys.contains("c"));
    EXPECT_FALSE(PipelineHandler::_builders.contains("c"));
    EXPECT_FALSE(PipelineHandler::_chatbot_configs.contains("c"));
  }
}

// The getters read their ids when called: temporaries that are gone and
// buffers that change while a rebuild is suspended reach no other chatbot.
TEST_F(RetrievalTest, GettersKeepNothingOfTheirArguments) {
  // The third argument adds an entry to each chatbot's configuration. A built pipeline keeps that
  // configuration, so "who" tells which chatbot it was really built for.
  init(app_json({{"c", chatbot_json("A", R"({"k1": {"name": "m1"}})", R"("who": "c")")},
                 {"d", chatbot_json("A", R"({"k1": {"name": "m1"}})", R"("who": "d")")}}));
  const auto who = [](const std::shared_ptr<host::Pipeline>& p) {
    return std::dynamic_pointer_cast<TestPipeline>(p)->config.get("who");
  };

  // Hits, from temporaries awaited after they are gone.
  auto hit = handler->aget_pipeline(std::string("c"), std::string("m1"));
  auto builder = handler->aget_pipeline_builder(std::string("c"));
  // An asio awaitable does not start until it is awaited, by which time the temporary strings are
  // destroyed. The getter must have taken what it needs from them during the call itself.
  EXPECT_EQ(who(run(io, std::move(hit))), "c");
  EXPECT_EQ(run(io, std::move(builder)), plugin);

  // A miss whose caller reuses its buffers while the rebuild is suspended.
  PipelineHandler::_pipeline_cache.erase(PipelineKeyView{"c", "m1"});
  Gate gate(io);
  // plugin->calls is the number the next build will get, so the gate catches the rebuild below and
  // not the builds already done by init.
  plugin->call_gates[plugin->calls] = &gate;
  std::string chatbot = "c";
  std::string model = "m1";
  std::shared_ptr<host::Pipeline> result;
  asio::co_spawn(io, handler->aget_pipeline(chatbot, model),
                 [&](std::exception_ptr, std::shared_ptr<host::Pipeline> p) { result = p; });
  io.restart();
  io.poll();
  ASSERT_EQ(gate.waiting(), 1);
  // "d" is a configured chatbot with the same model, so a getter that still looked at the caller's
  // buffer could return d's pipeline without any error. Growing the model id to 64 characters
  // makes its string move to new storage in the usual implementations.
  chatbot = "d";
  model.assign(64, 'x');
  gate.open();
  io.poll();
  ASSERT_TRUE(result);
  EXPECT_EQ(who(result), "c");
}

TEST_F(RetrievalTest, StatsCountHitsMissesRebuildsFailuresAndDiscards) {
  init(app_json({{"c", chatbot_json("A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})")}}));
  EXPECT_EQ(PipelineHandler::stats().pipelines_cached, 2u);
  EXPECT_EQ(PipelineHandler::stats().chatbots_configured, 1u);
  (void)fetch("c", "m1");
  (void)fetch("c", "m1");
  // Erasing the entry directly leaves the configuration and builder in place, so the next fetch is
  // a miss that takes the single-pipeline route.
  PipelineHandler::_pipeline_cache.erase(PipelineKeyView{"c", "m2"});
  (void)fetch("c", "m2");  // rebuilt
  // From here the build of m2 gives no pipeline, which counts as a build failure just as a thrown
  // error would.
  plugin->null_models = {"m2"};
  PipelineHandler::_pipeline_cache.erase(PipelineKeyView{"c", "m2"});
  EXPECT_THROW((void)fetch("c", "m2"), ValueError);  // the rebuild builds nothing

  // A rebuild that finishes after its chatbot was deleted is discarded.
  plugin->null_models.clear();
  PipelineHandler::_pipeline_cache.erase(PipelineKeyView{"c", "m1"});
  Gate gate(io);
  plugin->call_gates[plugin->calls] = &gate;
  std::shared_ptr<host::Pipeline> result;
  auto fetching = start(io, fetch_pipeline(*handler, "c", "m1", result));
  io.restart();
  io.poll();
  // The delete has to finish between the start of the rebuild and the opening of the gate; deleted
  // any earlier, the chatbot would have no configuration to rebuild from.
  run(io, handler->delete_chatbot("c"));
  gate.open();
  io.poll();
  ASSERT_TRUE(fetching->done);

  const PipelineHandlerStats stats = PipelineHandler::stats();
  EXPECT_EQ(stats.cache_hits, 2u);
  // The misses are m2 rebuilt, m2 failed and m1 discarded. Each attempted one rebuild, so the 3
  // attempts split into 1 success, 1 failure and 1 discard. The two builds made by init are not
  // counted as attempts.
  EXPECT_EQ(stats.cache_misses, 3u);
  EXPECT_EQ(stats.rebuilds_attempted, 3u);
  EXPECT_EQ(stats.rebuilds_succeeded, 1u);
  EXPECT_EQ(stats.build_failures, 1u);
  EXPECT_EQ(stats.discarded_builds, 1u);
  // The delete removed m2's leftovers along with the chatbot, and the discarded m1 was never
  // stored.
  EXPECT_EQ(stats.pipelines_cached, 0u);
  EXPECT_EQ(stats.chatbots_configured, 0u);
}

TEST_F(RetrievalTest, CancellationOfASuspendedRebuildPassesThroughTheGuards) {
  struct Case {
    const char* name;
    bool builder_registered;
  };
  const Case cases[] = {{"single-pipeline rebuild", true}, {"builder rebuild", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    CancellableGate gate(io);
    // This gate, unlike the plain ones used above, lets a waiting build be ended by a cancellation
    // signal.
    plugin->cancellable_gates["m1"] = &gate;
    read(app_json({{"c", chatbot_json("A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})")}}));
    if (c.builder_registered) register_builder("c");

    // The signal is declared before the getter is started and must outlive it, because the running
    // operation is connected to it.
    asio::cancellation_signal signal;
    std::shared_ptr<host::Pipeline> result;
    auto fetch = start(io, fetch_pipeline(*handler, "c", "m1", result), signal);
    io.restart();
    io.poll();
    ASSERT_EQ(gate.waiting(), 1);

    signal.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(fetch->done);
    // The cancellation reaches the caller as the aborted-operation error and is not turned into
    // the ValueError that other rebuild failures end in.
    expect_operation_aborted(fetch->error);
    EXPECT_EQ(result, nullptr);
    // No guard logged the cancellation, and the rebuild went no further.
    EXPECT_EQ(logs.lines(), (Lines{"WARNING Pipeline not found for chatbot `c` model `m1`, "
                                   "attempting to rebuild..."}));
    // In the builder rebuild an ordinary failure of m1 would be logged and followed by m2. That m2
    // is never started shows that the cancellation ended the loop.
    EXPECT_EQ(built_models(), (Lines{"m1"}));
    EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
  }
}

}  // namespace
}  // namespace vora_plugin::testing
