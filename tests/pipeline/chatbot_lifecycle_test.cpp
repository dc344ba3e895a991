// Creating, deleting and updating chatbots at run time: what each operation
// stores, drops and rebuilds, the log lines in order, what each stop of an
// update leaves behind, and interleavings with suspended builds.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <functional>

#include "pipeline/handler_fixture.hpp"

namespace vora_plugin::testing {
namespace {

using Lines = std::vector<std::string>;
using Models = std::set<std::string>;

// A pipeline map without the given key, for definitions that lack one.
std::string definition_without(std::string_view key, std::string_view type = "A",
                               std::string_view models = R"({"k": {"name": "a"}})") {
  // The JSON is put together as text. With key `config` the result is {"pipeline": {"type": "A",
  // "prompt_builder_catalogs": null, "lmrp_catalogs": null}}; a key that matches none of the four
  // names gives a complete definition.
  std::string out = R"({"pipeline": {)";
  bool first = true;
  const auto add = [&](std::string_view name, const std::string& value) {
    // The skipped key returns before `first` is touched, so leaving out `type`, the first entry,
    // does not put a comma in front of the next one.
    if (name == key) return;
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += name;
    out += R"(": )";
    out += value;
  };
  // Values are inserted as raw JSON, so the type has to bring its own quotes, while the model list
  // and the nulls go in as they are.
  add("type", "\"" + std::string(type) + "\"");
  add("config", R"({"pipeline_preset_id": "p", "supported_models": )" + std::string(models) + "}");
  add("prompt_builder_catalogs", "null");
  add("lmrp_catalogs", "null");
  out += "}}";
  return out;
}

// Models are built in the order listed: with plugin A fresh, `a` becomes serial 1 and `b` serial
// 2. Many expectations below count on from these two.
const char* const kModelsAB = R"({"ka": {"name": "a"}, "kb": {"name": "b"}})";

// The state under test lives in static registries of PipelineHandler, which the helpers read
// directly. Pipelines carry a serial that each plugin counts from 1, so a test can tell a rebuilt
// pipeline from one that was kept. The handler is optional because each test constructs it from
// its own configuration.
class LifecycleTest : public HandlerTest {
 protected:
  // Reads the chatbots, registers plugin B (serving no chatbot yet) and
  // initializes plugin A: every chatbot of type A is ready.
  void init(const std::string& json) {
    // The handler has to read its chatbots before the plugins arrive, since initializing a plugin
    // builds the pipelines of the chatbots already known. The log is cleared last, so tests see
    // only the lines of the operation they run.
    handler.emplace(config(json), nullptr);
    run(io, PipelineHandler::ainitialize_plugin(*handler, plugin_b));
    run(io, PipelineHandler::ainitialize_plugin(*handler, plugin));
    logs.clear();
  }

  // Starts again from empty registries with new plugins.
  void fresh() {
    // Used by tests that loop over cases: the registries would otherwise carry records and
    // pipelines from one case to the next. New plugin objects also restart the serials at 1 and
    // drop the failing models set by the case before.
    PipelineHandler::reset_registries_for_testing();
    plugin = std::make_shared<CancellablePlugin>();
    plugin_b = std::make_shared<TestPluginB>();
    handler.reset();
    logs.clear();
  }

  void create(const std::string& json, std::string id) {
    // The coroutine is driven to its end, and an error it throws comes out of this call, which the
    // tests of reported errors rely on.
    run(io, handler->create_chatbot(config(json), std::move(id)));
  }
  void update(const std::string& json, std::vector<std::string> ids) {
    run(io, handler->update_chatbots(config(json), std::move(ids)));
  }
  void remove(std::string id) { run(io, handler->delete_chatbot(std::move(id))); }

  // Gives the shared pointer itself, so comparing two results tests identity: equal pointers mean
  // the record was never replaced, even by one with the same content. Null means no record.
  static std::shared_ptr<const ChatbotConfig> record(std::string_view id) {
    auto it = PipelineHandler::_chatbot_configs.find(id);
    return it == PipelineHandler::_chatbot_configs.end() ? nullptr : it->second;
  }
  static PipelineHandler::PluginPtr builder(std::string_view id) {
    auto it = PipelineHandler::_builders.find(id);
    return it == PipelineHandler::_builders.end() ? nullptr : it->second;
  }
  // 0 stands for a model without a cached pipeline; it cannot be mistaken for a real one, as the
  // plugins' serials begin at 1.
  static int serial(std::string_view chatbot, std::string_view model) {
    auto p = pipeline(chatbot, model);
    return p ? p->serial : 0;
  }
  // The models of the chatbot that have a pipeline in the cache.
  static Models cached_models(std::string_view chatbot) {
    // Scans the cache itself and not the per-chatbot key index, so that a pipeline cached without
    // being indexed, or the reverse, shows up as a difference from keys_of().
    Models out;
    for (const auto& [key, value] : PipelineHandler::_pipeline_cache) {
      if (key.chatbot_id == chatbot) out.insert(key.model_id.str());
    }
    return out;
  }

  std::shared_ptr<CancellablePlugin> plugin = std::make_shared<CancellablePlugin>();
  std::shared_ptr<TestPluginB> plugin_b = std::make_shared<TestPluginB>();
  std::optional<PipelineHandler> handler;
  host::LogCapture logs;
};

// ---- create_chatbot --------------------------------------------------------------

TEST_F(LifecycleTest, CreateChangesNothingWithoutADefinitionOrAPlugin) {
  // The existing chatbot `c` sets a baseline of one cached pipeline and one build. The checks in
  // the loop expect those same numbers, so a create that built something and then threw it away
  // would be noticed too.
  init(app_json({{"c", chatbot_json("A", R"({"k": {"name": "a"}})")}}));
  struct Case {
    const char* name;
    std::string json;
    const char* warning;
  };
  const std::string not_found = "WARNING Pipeline config not found for chatbot `n`";
  const std::string no_plugin = "WARNING Pipeline plugin not found for chatbot `n`";
  // Four shapes of an absent definition share one warning. A type no plugin serves and a type that
  // is not a string, here 5, share the other: neither is thrown to the caller as an error.
  const Case cases[] = {
      {"no definition", app_json({}), not_found.c_str()},
      {"empty definition", app_json({{"n", "{}"}}), not_found.c_str()},
      {"null pipeline", app_json({{"n", R"({"pipeline": null})"}}), not_found.c_str()},
      {"empty pipeline", app_json({{"n", R"({"pipeline": {}})"}}), not_found.c_str()},
      {"type without a plugin", app_json({{"n", chatbot_json("C", R"({"k": {"name": "a"}})")}}),
       no_plugin.c_str()},
      {"type that is not a string",
       app_json({{"n", R"({"pipeline": {"type": 5, "config": {"pipeline_preset_id": "p"},
                         "prompt_builder_catalogs": null, "lmrp_catalogs": null}})"}}),
       no_plugin.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    create(c.json, "n");
    // The list is compared whole, so the absence of a `Storing` line also shows that the plugin is
    // looked up before anything is stored. An update differs: it stores the record first and finds
    // the plugin missing afterwards.
    EXPECT_EQ(logs.lines(), (Lines{c.warning}));
    EXPECT_EQ(record("n"), nullptr);
    EXPECT_EQ(builder("n"), nullptr);
    // Not even an empty key set may be left for the refused chatbot.
    EXPECT_FALSE(PipelineHandler::_chatbot_pipeline_keys.contains("n"));
    EXPECT_EQ(PipelineHandler::_pipeline_cache.size(), 1u);
    EXPECT_EQ(plugin->built.size(), 1u);
  }
}

TEST_F(LifecycleTest, CreateStoresTheRecordAndBuildsEveryListedModel) {
  init(app_json({{"c", chatbot_json("A", R"({"k": {"name": "a"}})")}}));

  // Both catalog keys are present with explicit nulls, which is accepted.
  create(app_json({{"n", chatbot_json("A", kModelsAB)}}), "n");
  // Successful builds log nothing, so this one line is the complete log of a create.
  EXPECT_EQ(logs.lines(), (Lines{"INFO Storing pipeline config for chatbot `n`"}));
  // An explicit null is kept as an empty optional, whereas a missing key is an error.
  EXPECT_FALSE(record("n")->lmrp_catalogs.has_value());
  EXPECT_EQ(handler->get_pipeline_type("n"), "A");
  EXPECT_EQ(builder("n"), plugin);
  EXPECT_EQ(cached_models("n"), (Models{"a", "b"}));
  EXPECT_EQ(keys_of("n"), (Models{"a", "b"}));
  EXPECT_EQ(serial("c", "a"), 1);  // other chatbots are untouched
}

// A create only adds and replaces. Dropping models that left the list is what an update does, as
// the same change of list shows in the update tests.
TEST_F(LifecycleTest, CreateForAnExistingChatbotKeepsTheKeysAndPipelinesOfUnlistedModels) {
  init(app_json({{"c", chatbot_json("A", kModelsAB)}}));
  ASSERT_EQ(serial("c", "a"), 1);
  ASSERT_EQ(serial("c", "b"), 2);

  // The new list keeps `b`, adds `c` and omits `a`. The two builds continue plugin A's count after
  // 1 and 2, so `b` becomes 3 and `c` becomes 4, while `a` stays at 1.
  create(app_json({{"c", chatbot_json("A", R"({"kb": {"name": "b"}, "kc": {"name": "c"}})",
                                      R"("version": 2)")}}),
         "c");
  EXPECT_EQ(logs.lines(), (Lines{"INFO Storing pipeline config for chatbot `c`"}));
  EXPECT_EQ(handler->get_pipeline_config("c").get("version"), Value(2));
  EXPECT_EQ(serial("c", "a"), 1);  // no longer listed, still cached and indexed
  EXPECT_EQ(serial("c", "b"), 3);
  EXPECT_EQ(serial("c", "c"), 4);
  EXPECT_EQ(keys_of("c"), (Models{"a", "b", "c"}));
}

TEST_F(LifecycleTest, CreateReportsDefinitionErrorsToTheCaller) {
  enum class Kind { Key, Type, Validation };
  // What record() must give afterwards: nothing, the very record from before the call, or a
  // different one.
  enum class Record { None, Old, New };
  struct Case {
    const char* name;
    const char* id;
    std::string definition;
    Lines lines;
    Kind kind;
    const char* message;
    Record record;
  };
  const std::string storing_n = "INFO Storing pipeline config for chatbot `n`";
  // The cases follow the order in which a create reads the definition. The type comes before the
  // `Storing` line, so its absence logs nothing; `config` and the catalogs come after it, so the
  // line is logged although no record results. For a known chatbot the old record survives,
  // because a create replaces it only once the new one is complete.
  const Case cases[] = {
      {"no type", "n", definition_without("type"), {}, Kind::Key, "'type'", Record::None},
      {"no config",
       "n",
       definition_without("config"),
       {storing_n},
       Kind::Key,
       "'config'",
       Record::None},
      {"no prompt_builder_catalogs",
       "n",
       definition_without("prompt_builder_catalogs"),
       {storing_n},
       Kind::Key,
       "'prompt_builder_catalogs'",
       Record::None},
      {"no lmrp_catalogs",
       "n",
       definition_without("lmrp_catalogs"),
       {storing_n},
       Kind::Key,
       "'lmrp_catalogs'",
       Record::None},
      {"no lmrp_catalogs for a known chatbot",
       "c",
       definition_without("lmrp_catalogs"),
       {"INFO Storing pipeline config for chatbot `c`"},
       Kind::Key,
       "'lmrp_catalogs'",
       Record::Old},
      {"config that is not a map",
       "n",
       R"({"pipeline": {"type": "A", "config": "x", "prompt_builder_catalogs": null,
                        "lmrp_catalogs": null}})",
       {storing_n},
       Kind::Validation,
       "1 validation error for ChatbotConfig\npipeline_config\n  Input should be a valid "
       "dictionary, got str",
       Record::None},
      // The record is stored before the model list is read.
      {"supported_models that is not a map",
       "n",
       chatbot_json("A", "[]"),
       {storing_n},
       Kind::Type,
       "supported_models should be a dictionary, got list",
       Record::New},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    init(app_json({{"c", chatbot_json("A", R"({"k": {"name": "a"}})")}}));
    // Null for `n`, which has no record before the create; for `c` it is the record read by
    // init().
    const auto old_record = record(c.id);

    std::string message;
    try {
      create(app_json({{c.id, c.definition}}), c.id);
      ADD_FAILURE() << "no error was thrown";
    } catch (const ValidationError& e) {
      // Each handler checks the kind as well as taking the text, so the right message thrown as
      // the wrong type still fails.
      EXPECT_EQ(c.kind, Kind::Validation);
      message = e.what();
    } catch (const KeyError& e) {
      EXPECT_EQ(c.kind, Kind::Key);
      message = e.what();
    } catch (const TypeError& e) {
      EXPECT_EQ(c.kind, Kind::Type);
      message = e.what();
    }
    // If nothing was thrown, `message` is still empty and this comparison fails too.
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(logs.lines(), c.lines);
    switch (c.record) {
      case Record::None:
        EXPECT_EQ(record(c.id), nullptr);
        break;
      case Record::Old:
        EXPECT_EQ(record(c.id), old_record);
        break;
      case Record::New:
        EXPECT_NE(record(c.id), nullptr);
        EXPECT_NE(record(c.id), old_record);
        break;
    }
    // Nothing was built, and the known chatbot keeps its builder and pipeline.
    EXPECT_EQ(plugin->built.size(), 1u);
    EXPECT_EQ(builder("n"), nullptr);
    EXPECT_EQ(serial("c", "a"), 1);
    EXPECT_EQ(builder("c"), plugin);
  }
}

// ---- delete_chatbot --------------------------------------------------------------

TEST_F(LifecycleTest, DeleteOfAnUnknownChatbotDoesNothing) {
  init(app_json({{"c", chatbot_json("A", kModelsAB)}}));
  remove("unknown");
  // The four sizes below are those left by init(): one record, one builder, two pipelines and one
  // key set.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(PipelineHandler::_chatbot_configs.size(), 1u);
  EXPECT_EQ(PipelineHandler::_builders.size(), 1u);
  EXPECT_EQ(PipelineHandler::_pipeline_cache.size(), 2u);
  EXPECT_EQ(PipelineHandler::_chatbot_pipeline_keys.size(), 1u);
}

TEST_F(LifecycleTest, DeleteForgetsTheChatbotAndLeavesPluginsAndActivatedConfigs) {
  init(app_json(
      {{"c", chatbot_json("A", kModelsAB)}, {"d", chatbot_json("A", R"({"k": {"name": "a"}})")}}));

  remove("c");
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(cached_models("c").empty());
  EXPECT_FALSE(PipelineHandler::_chatbot_pipeline_keys.contains("c"));
  EXPECT_EQ(record("c"), nullptr);
  EXPECT_EQ(builder("c"), nullptr);
  // Other chatbots, the plugins and the activated configurations stay.
  EXPECT_EQ(serial("d", "a"), 3);
  EXPECT_EQ(keys_of("d"), (Models{"a"}));
  ASSERT_NE(PipelineHandler::_plugins.find("A"), nullptr);
  EXPECT_EQ(*PipelineHandler::_plugins.find("A"), plugin);
  // The activated configuration is what the plugin was given at its initialization. It still lists
  // both chatbots, with the deleted `c` in front.
  auto activated = PipelineHandler::_activated_configs.find("A");
  ASSERT_NE(activated, PipelineHandler::_activated_configs.end());
  ASSERT_EQ(activated->second.chatbot_preset_map->size(), 2u);
  EXPECT_EQ(activated->second.chatbot_preset_map->front().first, "c");

  // The deleted chatbot cannot be rebuilt.
  EXPECT_EQ(message_of<ValueError>([&] { run(io, handler->aget_pipeline("c", "a")); }),
            "Pipeline for chatbot `c` model `a` not found and could not be rebuilt");
  EXPECT_EQ(logs.lines(),
            (Lines{"WARNING Pipeline not found for chatbot `c` model `a`, attempting to rebuild...",
                   "WARNING Chatbot configuration not found for `c`",
                   "WARNING Could not rebuild pipeline builder for chatbot `c`"}));
}

// ---- update_chatbots --------------------------------------------------------------

TEST_F(LifecycleTest, UpdateDropsModelsThatLeftTheListAndRebuildsTheListedOnes) {
  init(app_json({{"c", chatbot_json("A", kModelsAB)}}));

  update(app_json({{"c", chatbot_json("A", R"({"kb": {"name": "b"}, "kc": {"name": "c"}})")}}),
         {"c"});
  EXPECT_EQ(logs.lines(), (Lines{"INFO Storing pipeline config for chatbot `c`"}));
  EXPECT_EQ(cached_models("c"), (Models{"b", "c"}));
  // Staying on the list does not spare a model the rebuild: `b` goes from serial 2 to 3 although
  // its entry is unchanged.
  EXPECT_EQ(serial("c", "b"), 3);  // rebuilt, replacing the old pipeline
  EXPECT_EQ(serial("c", "c"), 4);
  EXPECT_EQ(keys_of("c"), (Models{"b", "c"}));
  EXPECT_EQ(builder("c"), plugin);
}

TEST_F(LifecycleTest, UpdateKeepsTheOldPipelineOfAFailedRebuildIndexedSoThatDeleteDropsIt) {
  init(app_json({{"c", chatbot_json("A", kModelsAB)}}));
  // Set after init(), so the first build of `b` succeeds and leaves an old pipeline to fall back
  // on.
  plugin->failing_models = {"b"};

  update(app_json({{"c", chatbot_json("A", R"({"kb": {"name": "b"}, "kc": {"name": "c"}})")}}),
         {"c"});
  // One failed build gives two warnings, the first with the type of the error, the second with the
  // chatbot and model. The error does not end the update: `c`, listed after `b`, is still built.
  EXPECT_EQ(
      logs.lines(),
      (Lines{"INFO Storing pipeline config for chatbot `c`",
             "WARNING Failed when ainit pliugin std::runtime_error: build failed for b",
             "WARNING Error building pipeline for chatbot `c` model `b`: build failed for b"}));
  // The replacement takes effect only when a build succeeds, so until then requests are served by
  // the pipeline of the previous configuration.
  EXPECT_EQ(serial("c", "b"), 2);  // the old pipeline
  EXPECT_EQ(keys_of("c"), (Models{"b", "c"}));
  logs.clear();
  // Served straight from the cache: the same object comes back and no rebuild warning is logged,
  // even though `b` is still set to fail.
  EXPECT_EQ(run(io, handler->aget_pipeline("c", "b")), pipeline("c", "b"));
  EXPECT_TRUE(logs.lines().empty());

  // The old pipeline of `b` must go with the chatbot. Left in the cache, it would still be served
  // after the delete instead of giving the error below.
  remove("c");
  EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
  EXPECT_EQ(message_of<ValueError>([&] { run(io, handler->aget_pipeline("c", "b")); }),
            "Pipeline for chatbot `c` model `b` not found and could not be rebuilt");
}

TEST_F(LifecycleTest, UpdateGoesOnWithTheNextIdAfterAFailingOne) {
  init(app_json({{"c", chatbot_json("A", R"({"k": {"name": "a"}})")},
                 {"d", chatbot_json("A", R"({"k": {"name": "a"}})")}}));
  const auto old_c = record("c");

  // The definition of `c` lacks its type, which is thrown to the caller by a create but only
  // logged by an update. The failure comes before anything of `c` changes and before any build.
  update(app_json({{"c", definition_without("type")}, {"d", chatbot_json("A", kModelsAB)}}),
         {"c", "d"});
  EXPECT_EQ(logs.lines(), (Lines{"WARNING Error updating chatbot `c`: 'type'",
                                 "INFO Storing pipeline config for chatbot `d`"}));
  EXPECT_EQ(record("c"), old_c);
  EXPECT_EQ(serial("c", "a"), 1);
  // Initialization used serials 1 for `c` and 2 for `d`, so the update's builds are 3 and 4; the
  // failed chatbot took no number.
  EXPECT_EQ(serial("d", "a"), 3);
  EXPECT_EQ(serial("d", "b"), 4);
}

TEST_F(LifecycleTest, UpdateWithoutPromptBuilderCatalogsLeavesAChatbotWithoutConfiguration) {
  init(app_json({{"c", chatbot_json("A", kModelsAB)}}));

  update(app_json({{"c", definition_without("prompt_builder_catalogs")}}), {"c"});
  EXPECT_EQ(logs.lines(), (Lines{"INFO Storing pipeline config for chatbot `c`",
                                 "WARNING Error updating chatbot `c`: 'prompt_builder_catalogs'"}));
  // Unlike a create, an update has already let go of the old record when the new one turns out to
  // be incomplete, so neither is left. Pipelines, key index and builder have not been touched at
  // that point.
  EXPECT_EQ(record("c"), nullptr);
  EXPECT_EQ(builder("c"), plugin);
  EXPECT_EQ(serial("c", "a"), 1);
  EXPECT_EQ(serial("c", "b"), 2);
  EXPECT_EQ(keys_of("c"), (Models{"a", "b"}));

  // The pipelines and the builder are still served; a rebuild finds no configuration.
  logs.clear();
  EXPECT_EQ(run(io, handler->aget_pipeline("c", "a")), pipeline("c", "a"));
  EXPECT_EQ(handler->get_pipeline_builder("c"), plugin);
  EXPECT_TRUE(logs.lines().empty());
  // `z` was never built, so it goes through the rebuild. That stops at the missing record and does
  // not log the missing-builder line seen after a delete, since the builder is still there.
  EXPECT_EQ(message_of<ValueError>([&] { run(io, handler->aget_pipeline("c", "z")); }),
            "Pipeline for chatbot `c` model `z` not found and could not be rebuilt");
  EXPECT_EQ(logs.lines(),
            (Lines{"WARNING Pipeline not found for chatbot `c` model `z`, attempting to rebuild...",
                   "WARNING Chatbot configuration not found for `c`"}));
}

TEST_F(LifecycleTest, UpdateOfAChatbotGoneFromTheConfigurationOnlyWarns) {
  init(app_json({{"c", chatbot_json("A", kModelsAB)}}));
  const auto old_record = record("c");

  // An id missing from the new configuration is not treated as a deletion: the record, builder,
  // keys and pipelines all stay. Only delete_chatbot() removes a chatbot.
  update(app_json({}), {"c"});
  EXPECT_EQ(logs.lines(), (Lines{"WARNING Pipeline config not found for chatbot `c`"}));
  EXPECT_EQ(record("c"), old_record);
  EXPECT_EQ(builder("c"), plugin);
  EXPECT_EQ(keys_of("c"), (Models{"a", "b"}));
  logs.clear();
  // Serial 2 is the pipeline from the initialization, so it was served and not rebuilt.
  EXPECT_EQ(
      std::dynamic_pointer_cast<TestPipeline>(run(io, handler->aget_pipeline("c", "b")))->serial,
      2);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(LifecycleTest, UpdateHandlesEachListedIdInTurn) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    Lines lines;
    std::size_t builds;  // after the two of the initialization
    int serial_of_b;
  };
  // Initialization gives `a` and `b` serials 1 and 2. The first pass over `c` makes them 3 and 4,
  // the second 5 and 6, hence four builds and serial 6 for `b`. Repeated ids are not merged, and
  // an identical definition is not skipped.
  const Case cases[] = {
      {"the same id twice",
       {"c", "c"},
       {"INFO Storing pipeline config for chatbot `c`",
        "INFO Storing pipeline config for chatbot `c`"},
       4,
       6},
      {"no ids", {}, {}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    init(app_json({{"c", chatbot_json("A", kModelsAB)}}));
    const auto old_record = record("c");

    update(app_json({{"c", chatbot_json("A", kModelsAB)}}), c.ids);
    EXPECT_EQ(logs.lines(), c.lines);
    EXPECT_EQ(plugin->built.size(), 2 + c.builds);
    EXPECT_EQ(serial("c", "b"), c.serial_of_b);
    // The record is the old object only when there was no id to handle; an update with equal
    // content still stores a new one.
    EXPECT_EQ(record("c") == old_record, c.ids.empty());
  }
}

// What each stop of an update leaves for the chatbot "c", which starts with
// models a and b built by plugin A (serials 1 and 2). Plugin B is registered.
TEST_F(LifecycleTest, EachStopOfAnUpdateLeavesItsState) {
  struct Case {
    const char* name;
    std::string json;
    std::set<std::string> failing_in_b;
    Lines lines;
    const char* record;  // "old", "none", or the pipeline type of the new record
    Models keys;
    // The value names the plugin, then its serial: `A2` is the second pipeline plugin A built,
    // `B1` the first one of plugin B.
    std::map<std::string, std::string> cache;  // model -> building plugin and serial
    const char* builder;
  };
  const std::string storing = "INFO Storing pipeline config for chatbot `c`";
  const std::string models_bz = R"({"kb": {"name": "b"}, "kz": {"name": "z"}})";
  const std::map<std::string, std::string> old_cache{{"a", "A1"}, {"b", "A2"}};
  // Failures up to step 3, with no `Storing` line, leave everything old; note that a bad model
  // list is caught here, while a create has stored its record by then. From step 6 the old record
  // is gone. At step 10 the unlisted `a` has been dropped, but `b` and builder A stay. In the last
  // case the failed `b` keeps `A2`, and `z` gets `B1` because a failed build takes no serial.
  const Case cases[] = {
      {"step 1: no definition",
       app_json({}),
       {},
       {"WARNING Pipeline config not found for chatbot `c`"},
       "old",
       {"a", "b"},
       old_cache,
       "A"},
      {"step 2: no type",
       app_json({{"c", definition_without("type")}}),
       {},
       {"WARNING Error updating chatbot `c`: 'type'"},
       "old",
       {"a", "b"},
       old_cache,
       "A"},
      {"step 2: pipeline that is not a map",
       app_json({{"c", R"({"pipeline": "x"})"}}),
       {},
       {"WARNING Error updating chatbot `c`: pipeline of chatbot `c` should be a dictionary, got "
        "str"},
       "old",
       {"a", "b"},
       old_cache,
       "A"},
      {"step 3: no config",
       app_json({{"c", definition_without("config")}}),
       {},
       {"WARNING Error updating chatbot `c`: 'config'"},
       "old",
       {"a", "b"},
       old_cache,
       "A"},
      {"step 3: supported_models that is not a map",
       app_json({{"c", chatbot_json("A", "[]")}}),
       {},
       {"WARNING Error updating chatbot `c`: supported_models should be a dictionary, got list"},
       "old",
       {"a", "b"},
       old_cache,
       "A"},
      {"step 6: no lmrp_catalogs",
       app_json({{"c", definition_without("lmrp_catalogs")}}),
       {},
       {storing, "WARNING Error updating chatbot `c`: 'lmrp_catalogs'"},
       "none",
       {"a", "b"},
       old_cache,
       "A"},
      {"step 7: model entry that is not a map",
       app_json({{"c", chatbot_json("B", R"({"kb": {"name": "b"}, "kx": 5})")}}),
       {},
       {storing, "WARNING Error updating chatbot `c`: model entry should be a dictionary, got int"},
       "B",
       {"a", "b"},
       old_cache,
       "A"},
      // Still-listed pipelines stay cached and indexed; nothing is built.
      {"step 10: no plugin for the type",
       app_json({{"c", chatbot_json("C", models_bz)}}),
       {},
       {storing, "WARNING Pipeline plugin not found for chatbot `c`"},
       "C",
       {"b"},
       {{"b", "A2"}},
       "A"},
      {"after step 12",
       app_json({{"c", chatbot_json("B", models_bz)}}),
       {},
       {storing},
       "B",
       {"b", "z"},
       {{"b", "B1"}, {"z", "B2"}},
       "B"},
      {"after step 12, one build failed",
       app_json({{"c", chatbot_json("B", models_bz)}}),
       {"b"},
       {storing, "WARNING Failed when ainit pliugin std::runtime_error: build failed for b",
        "WARNING Error building pipeline for chatbot `c` model `b`: build failed for b"},
       "B",
       {"b", "z"},
       {{"b", "A2"}, {"z", "B1"}},
       "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    init(app_json({{"c", chatbot_json("A", kModelsAB)}}));
    // Plugin B serves no chatbot during init(), so its failures can only come from the update.
    plugin_b->failing_models = c.failing_in_b;
    const auto old_record = record("c");

    update(c.json, {"c"});
    EXPECT_EQ(logs.lines(), c.lines);
    const std::string expected_record = c.record;
    if (expected_record == "old") {
      EXPECT_EQ(record("c"), old_record);
    } else if (expected_record == "none") {
      EXPECT_EQ(record("c"), nullptr);
    } else {
      // Stops the test before pipeline_type is read through a null pointer.
      ASSERT_NE(record("c"), nullptr);
      EXPECT_NE(record("c"), old_record);
      EXPECT_EQ(record("c")->pipeline_type, expected_record);
    }
    EXPECT_EQ(keys_of("c"), c.keys);
    std::map<std::string, std::string> cache;
    for (const std::string& model : cached_models("c")) {
      const auto p = pipeline("c", model);
      // Both plugins count from 1, so a serial alone cannot tell `A1` from `B1`. The builder is
      // found by looking for the pipeline's own configuration among those given to plugin B; what
      // is not there was built by plugin A.
      const bool by_b = std::any_of(plugin_b->built.begin(), plugin_b->built.end(),
                                    [&](const Map& built) { return built.same_as(p->config); });
      std::string built_by = by_b ? "B" : "A";
      built_by += std::to_string(p->serial);
      cache[model] = std::move(built_by);
    }
    EXPECT_EQ(cache, c.cache);
    // The two plugins are pointers to different classes, so both branches are converted to
    // PluginPtr to give the conditional one type.
    EXPECT_EQ(builder("c"), std::string(c.builder) == "A" ? PipelineHandler::PluginPtr(plugin)
                                                          : PipelineHandler::PluginPtr(plugin_b));
  }
}

// ---- Interleavings -------------------------------------------------------------

TEST_F(LifecycleTest, UpdateWhileAnUpdateOfTheSameChatbotIsSuspended) {
  init(app_json({{"c", chatbot_json("A", kModelsAB)}}));
  Gate gate(io);
  // Only builds of `a` stop at the gate; those of other models run through.
  plugin->gates["a"] = &gate;

  // The first update keeps a and b and is held in the build of a.
  auto first = start(
      io, handler->update_chatbots(
              config(app_json({{"c", chatbot_json("A", kModelsAB, R"("version": 1)")}})), {"c"}));
  // A context that has run out of work stays stopped until it is restarted, and poll() would then
  // do nothing. poll() is used rather than run() because it returns once nothing is ready, with
  // the update still suspended in its build.
  io.restart();
  io.poll();
  // Proves that the update really is inside the build of `a`; without this the rest could pass
  // with nothing interleaved.
  ASSERT_EQ(gate.waiting(), 1);
  EXPECT_EQ(keys_of("c"), (Models{"a", "b"}));  // both still listed and cached

  // The second one lists b and z: it drops a and builds b and z at once.
  auto second = start(
      io,
      handler->update_chatbots(
          config(app_json({{"c", chatbot_json("A", R"({"kb": {"name": "b"}, "kz": {"name": "z"}})",
                                              R"("version": 2)")}})),
          {"c"}));
  io.poll();
  // The second update finishes while the first is still held: it does not wait for it, and its
  // list has no `a` to stop at the gate.
  ASSERT_TRUE(second->done);
  ASSERT_FALSE(second->error);
  EXPECT_EQ(cached_models("c"), (Models{"b", "z"}));
  // The held build of `a` has not taken a serial yet, so the second update's builds get 3 and 4.
  EXPECT_EQ(serial("c", "b"), 3);
  EXPECT_EQ(serial("c", "z"), 4);
  EXPECT_EQ(keys_of("c"), (Models{"b", "z"}));

  // The first one then discards a, built from a configuration that is gone,
  // and stops: b belongs to the second update, which built it already.
  gate.open();
  io.poll();
  ASSERT_TRUE(first->done);
  ASSERT_FALSE(first->error);
  // Both records are stored before the discard. There is one discard and not two, because the
  // first update stops there and does not go on to `b`.
  EXPECT_EQ(logs.lines(),
            (Lines{"INFO Storing pipeline config for chatbot `c`",
                   "INFO Storing pipeline config for chatbot `c`",
                   "WARNING Discarding pipeline for chatbot `c` model `a`: the chatbot was deleted "
                   "or reconfigured while it was being built"}));
  EXPECT_EQ(handler->get_pipeline_config("c").get("version"), Value(2));
  EXPECT_FALSE(cached("c", "a")) << "a model the current configuration no longer lists";
  // Serial 3 and version 2 together show that `b` is the second update's pipeline. Had the first
  // update gone on, it would have replaced it with one built from version 1.
  EXPECT_EQ(serial("c", "b"), 3);
  EXPECT_EQ(pipeline("c", "b")->config.get("version"), Value(2));
  EXPECT_EQ(serial("c", "z"), 4);
  EXPECT_EQ(keys_of("c"), (Models{"b", "z"}));
  // Emptying the whole cache shows that the resumed update left no pipeline behind that the delete
  // cannot find.
  remove("c");
  EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
}

TEST_F(LifecycleTest, DeleteWhileAnUpdateIsSuspendedCachesNothingForTheChatbot) {
  init(app_json({{"c", chatbot_json("A", kModelsAB)}}));
  Gate gate(io);
  plugin->gates["a"] = &gate;

  auto updating = start(
      io, handler->update_chatbots(config(app_json({{"c", chatbot_json("A", kModelsAB)}})), {"c"}));
  io.restart();
  io.poll();
  ASSERT_EQ(gate.waiting(), 1);
  // The delete completes while the build is still suspended, so it is up to the resumed build to
  // notice that its chatbot is gone.
  auto removal = start(io, handler->delete_chatbot("c"));
  io.poll();
  ASSERT_TRUE(removal->done);

  gate.open();
  io.poll();
  ASSERT_TRUE(updating->done);
  ASSERT_FALSE(updating->error);
  EXPECT_EQ(logs.lines(),
            (Lines{"INFO Storing pipeline config for chatbot `c`",
                   "WARNING Discarding pipeline for chatbot `c` model `a`: the chatbot was deleted "
                   "or reconfigured while it was being built"}));
  EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
  // The resumed build must not bring the key set back either, not even an empty one.
  EXPECT_FALSE(PipelineHandler::_chatbot_pipeline_keys.contains("c"));
  EXPECT_EQ(builder("c"), nullptr);
  EXPECT_EQ(record("c"), nullptr);
}

// A build suspended while the chatbot's configuration is read again with the
// same content keeps what it builds: nothing it serves is gone.
TEST_F(LifecycleTest, ARereadThatChangesNothingDiscardsNothing) {
  const std::string json = app_json({{"c", chatbot_json("A", kModelsAB)}});
  struct Case {
    const char* name;
    std::function<void()> reread;
  };
  // The handler in the first case lives only for its constructor, which reads the chatbots into
  // the static registries that the suspended create also uses. In the last case the chatbot is
  // gone for a moment, but it is back with equal content when the build resumes.
  const Case cases[] = {
      {"a second handler built from the same configuration",
       [&] { PipelineHandler again(config(json), nullptr); }},
      {"an update with the identical definition", [&] { update(json, {"c"}); }},
      {"a delete and a re-create with the identical definition",
       [&] {
         remove("c");
         create(json, "c");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Starting without chatbots makes the suspended create the first to build anything for `c`.
    init(app_json({}));
    Gate gate(io);
    plugin->gates["a"] = &gate;
    auto creating = start(io, handler->create_chatbot(config(json), "c"));
    io.restart();
    io.poll();
    ASSERT_EQ(gate.waiting(), 1);
    // The re-read may build `a` itself and is run to completion while the gate is closed, so it
    // would never end if it stopped there. The create is already waiting and still needs
    // gate.open().
    plugin->gates.clear();

    c.reread();
    gate.open();
    // The re-read may have run the context to its end, so it is restarted before the create is
    // resumed.
    io.restart();
    io.run();
    ASSERT_TRUE(creating->done);
    ASSERT_FALSE(creating->error);
    EXPECT_EQ(cached_models("c"), (Models{"a", "b"}));
    EXPECT_EQ(keys_of("c"), (Models{"a", "b"}));
    // The other lines differ from case to case, so only the absence of a discard is checked.
    for (const std::string& line : logs.lines()) {
      EXPECT_EQ(line.find("Discarding"), std::string::npos) << line;
    }
    EXPECT_TRUE(run(io, handler->aget_pipeline("c", "a")));
  }
}

// After a re-read with equal content, the models still to be built get their
// configuration from the record stored now: its key order and its values,
// shared, not those of the record the build started from.
TEST_F(LifecycleTest, ModelsBuiltAfterAnEqualRereadUseTheRecordStoredNow) {
  // The two texts differ only in the order of `style` and `version`. They count as equal when the
  // resumed build compares configurations, yet the order of the keys reveals which record a model
  // was built from.
  const std::string first =
      app_json({{"c", chatbot_json("A", kModelsAB, R"("style": {"tone": "dry"}, "version": 1)")}});
  const std::string reordered =
      app_json({{"c", chatbot_json("A", kModelsAB, R"("version": 1, "style": {"tone": "dry"})")}});
  struct Case {
    const char* name;
    std::function<void()> reread;
  };
  const Case cases[] = {
      {"a second handler built from the reordered configuration",
       [&] { PipelineHandler again(config(reordered), nullptr); }},
      {"an update with the reordered definition", [&] { update(reordered, {"c"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    init(app_json({}));
    Gate gate(io);
    plugin->gates["a"] = &gate;
    auto creating = start(io, handler->create_chatbot(config(first), "c"));
    io.restart();
    io.poll();
    ASSERT_EQ(gate.waiting(), 1);
    plugin->gates.clear();

    c.reread();
    // Taken after the re-read and before the gate opens, so this is the record that the build of
    // `b` must use when the create goes on.
    const Map stored = record("c")->pipeline_config;
    gate.open();
    io.restart();
    io.run();
    ASSERT_TRUE(creating->done);
    ASSERT_FALSE(creating->error);

    // The create's build of b is the last one.
    const Map& built_b = plugin->built.back();
    ASSERT_EQ(built_b.get("model_name"), Value("b"));
    // A per-model configuration has the record's keys in the record's order, followed by the three
    // model keys. For the reordered text `version` must therefore come before `style`.
    std::vector<std::string> expected_keys = stored.keys();
    for (const char* key : {"model_name", "model_kwargs", "model_env_kwargs"}) {
      expected_keys.emplace_back(key);
    }
    EXPECT_EQ(built_b.keys(), expected_keys);
    // Equal values would not be enough, as the old record holds equal ones too; same_as() asks
    // whether both are the same map.
    EXPECT_TRUE(built_b.at("style").as_map().same_as(stored.at("style").as_map()))
        << "the values of the per-model configuration are those of the stored record";
    EXPECT_EQ(pipeline("c", "b")->config.keys(), expected_keys);
  }
}

// A create suspended in its first build; the chatbot is deleted, then updated
// to a type that no plugin serves. The resumed build must neither cache what
// it built nor go on with the models of a configuration that is gone, so that
// no pipeline outlives the chatbot's configuration and builder.
TEST_F(LifecycleTest, ABuildWhoseConfigurationWasReplacedStopsAtTheFirstDifference) {
  init(app_json({}));
  Gate gate(io);
  plugin->gates["a"] = &gate;
  const std::string created = app_json({{"c", chatbot_json("A", kModelsAB)}});
  auto creating = start(io, handler->create_chatbot(config(created), "c"));
  io.restart();
  io.poll();
  ASSERT_EQ(gate.waiting(), 1);

  // The delete takes away the builder, and the update to type `Z` stores a record but finds no
  // plugin to put in its place. The chatbot then has a configuration that differs from the one
  // being built, and nothing to build it with.
  remove("c");
  update(app_json({{"c", chatbot_json("Z", kModelsAB)}}), {"c"});
  gate.open();
  io.restart();
  io.run();
  ASSERT_TRUE(creating->done);
  ASSERT_FALSE(creating->error);
  EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
  // The one build is `a`, which was finished and then discarded.
  EXPECT_EQ(plugin->built.size(), 1u) << "b belongs to a configuration that is gone";
  EXPECT_EQ(builder("c"), nullptr);

  // A later update that leaves the chatbot without a pipeline finds nothing cached.
  update(app_json({{"c", R"({"pipeline": null})"}}), {"c"});
  // The null pipeline makes the update stop at its warning without clearing anything, so a
  // pipeline cached by the resumed build would still be here.
  EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
  EXPECT_TRUE(keys_of("c").empty());
}

// What a plugin throws, of whatever type, is that plugin's ordinary error: it
// is logged with its type and the other models and chatbots are still built.
TEST_F(LifecycleTest, AnErrorOfAnyTypeFromAPluginIsAnOrdinaryError) {
  // Has no base class, so a handler for std::exception does not catch it; the int thrown for `a`
  // is the same in this respect.
  struct Oops {};
  init(app_json({}));
  plugin->raising["a"] = [] { throw 42; };
  plugin->raising["b"] = [] { throw Oops{}; };
  update(app_json({{"c", chatbot_json("A", kModelsAB)},
                   {"d", chatbot_json("A", R"({"kz": {"name": "z"}})")}}),
         {"c", "d"});
  EXPECT_TRUE(cached_models("c").empty());
  EXPECT_EQ(cached_models("d"), (Models{"z"}));
  const Lines lines = logs.lines();
  // A value that is no exception has no message to print, so the line ends with its type. The
  // second warning, with the chatbot and model, says `unknown error` instead.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARNING Failed when ainit pliugin int"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING Error building pipeline for chatbot `c` model `b`: unknown error"),
            lines.end());
  // How the name of a type local to a function is printed depends on the compiler, so only the
  // start of the line and the bare name are looked for.
  const bool oops_named = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("WARNING Failed when ainit pliugin ") &&
           line.find("Oops") != std::string::npos;
  });
  EXPECT_TRUE(oops_named);
}

// Cancellation is the exception to the rule that an error of one model or chatbot is logged and
// passed over: it must leave the update at once and reach the caller.
TEST_F(LifecycleTest, CancellationEndsTheWholeUpdate) {
  init(app_json({{"c", chatbot_json("A", kModelsAB)}, {"d", chatbot_json("A", kModelsAB)}}));
  const auto old_d = record("d");
  CancellableGate gate(io);
  plugin->cancellable_gates["a"] = &gate;

  // The signal has to outlive the operation it is connected to, so it is declared before the
  // update is started.
  asio::cancellation_signal signal;
  // `d` is given an empty model list on purpose: had the update gone on to it, both of its
  // pipelines would have been dropped and its record replaced.
  auto updating = start(
      io,
      handler->update_chatbots(
          config(app_json({{"c", chatbot_json("A", kModelsAB)}, {"d", chatbot_json("A", "{}")}})),
          {"c", "d"}),
      signal);
  io.restart();
  io.poll();
  ASSERT_EQ(gate.waiting(), 1);
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(updating->done);
  expect_operation_aborted(updating->error);
  // No guard logged the cancellation; c kept its still-listed pipelines and d is untouched.
  EXPECT_EQ(logs.lines(), (Lines{"INFO Storing pipeline config for chatbot `c`"}));
  // The rebuild of `a` was cut short and the one of `b` never began, so both serials are still
  // those of the initialization.
  EXPECT_EQ(serial("c", "a"), 1);
  EXPECT_EQ(serial("c", "b"), 2);
  EXPECT_EQ(keys_of("c"), (Models{"a", "b"}));
  EXPECT_EQ(record("d"), old_d);
  EXPECT_EQ(keys_of("d"), (Models{"a", "b"}));
}

}  // namespace
}  // namespace vora_plugin::testing
