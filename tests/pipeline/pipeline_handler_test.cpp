// Construction of the handler, the chatbot registry and the configuration look-ups.
#include "vora_plugin/pipeline/pipeline_handler.hpp"

#include "pipeline/handler_fixture.hpp"
#include "vora_plugin/storage/base_chat_history_storage.hpp"

namespace vora_plugin::testing {
namespace {

using host::LogCapture;

// The argument is the inside of the `chatbots` object, so the caller writes the commas between
// members. An empty string gives `"chatbots": {}`, a valid configuration with no chatbots.
AppConfig with_chatbots(const std::string& chatbots_json) {
  return load_app_config(R"({"chatbots": {)" + chatbots_json + R"(}, "user_chatbots": {}})");
}

// Gives one `"id": {...}` member with no comma after it, so results can be joined with ", " inside
// `with_chatbots`. The id goes in unescaped and must not contain quotes or backslashes.
std::string bot(std::string_view id, std::string_view type, std::string_view models = "{}",
                std::string_view extra = "") {
  return "\"" + std::string(id) + "\": " + chatbot_json(type, models, extra);
}

// The first handler fills the registries with one entry each. Without it, the sizes below could
// not tell "left alone" from "cleared".
TEST_F(HandlerTest, EmptyConfigurationStoresAndLogsNothing) {
  PipelineHandler first(with_chatbots(bot("c1", "A")), nullptr);
  // Started after the first handler is built, so that the line logged for storing `c1` is not
  // among the captured records.
  LogCapture capture;
  PipelineHandler handler(with_chatbots(""), nullptr);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(PipelineHandler::_chatbot_configs.size(), 1u);
  EXPECT_EQ(PipelineHandler::_activated_configs.size(), 1u) << "left as it was";
}

// The model keys run k3, k1, k2, so a reader that sorted them would put m1 first and fail. The two
// definitions to skip stand between `c1` and `c2`, which shows that reading goes on after a skip.
TEST_F(HandlerTest, ReadsDefinitionsInOrderAndSkipsThoseWithoutPipeline) {
  LogCapture capture;
  PipelineHandler handler(
      with_chatbots(
          bot("c1", "A",
              R"({"k3": {"name": "m3"}, "k1": {"name": "m1"}, "k2": {"model_id": "x"}})") +
          R"(, "empty": {"pipeline": {}}, "none": {"pipeline": null}, )" + bot("c2", "B")),
      nullptr);
  // Comparing the whole list fixes the order and number of lines as well as their text: one line
  // per definition, in configuration order.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "INFO Storing pipeline config for chatbot `c1`",
                                 "WARNING Pipeline config not found for chatbot `empty`",
                                 "WARNING Pipeline config not found for chatbot `none`",
                                 "INFO Storing pipeline config for chatbot `c2`",
                             }));
  for (const auto& entry : capture.records()) {
    EXPECT_EQ(entry.logger, "vora_plugin.pipeline.pipeline_handler");
  }

  // These are ASSERTs because the look-ups below dereference the result of `find`, which would be
  // the end iterator if a type were missing.
  ASSERT_TRUE(PipelineHandler::_activated_configs.contains("A"));
  ASSERT_TRUE(PipelineHandler::_activated_configs.contains("B"));
  const auto& a = PipelineHandler::_activated_configs.find("A")->second;
  const auto& b = PipelineHandler::_activated_configs.find("B")->second;
  EXPECT_EQ(a.pipeline_type, "A");
  EXPECT_EQ(a.chatbot_preset_map, b.chatbot_preset_map) << "one preset map shared by every type";
  // `c1` has type A and `c2` has type B, yet the map reached through A holds both. The size must
  // be certain before `front()` and `back()` are used.
  ASSERT_EQ(a.chatbot_preset_map->size(), 2u) << "each mapping lists the chatbots of every type";
  const auto& [id, preset] = a.chatbot_preset_map->front();
  EXPECT_EQ(id, "c1");
  EXPECT_EQ(preset.preset_id, "p");
  // Stops the test before the indexing below can run past the end. Index 0 is the k3 entry and
  // index 2 the k2 entry, which has a `model_id` and no `name`.
  ASSERT_EQ(preset.supported_models.size(), 3u);
  EXPECT_EQ(preset.supported_models[0].at("name"), "m3");
  EXPECT_EQ(preset.supported_models[2].at("model_id"), "x");
  // The last entry is `c2`, built with the default `{}` for its models, which becomes an empty
  // list.
  EXPECT_TRUE(a.chatbot_preset_map->back().second.supported_models.empty());
}

TEST_F(HandlerTest, StoresTheDefinitionsOwnMapsAndCatalogObjects) {
  AppConfig app = with_chatbots(bot("c1", "A", "{}", R"("use_docproc": true)"));
  // The test depends on this map sharing its contents with `app`: the catalogs set on it below
  // reach the handler only through `app`.
  Map pipeline = chatbot_pipeline(app.chatbots.map.at("c1")).as_map();
  auto catalog = std::make_shared<host::PromptBuilderCatalog>();
  Map catalogs{{"main", catalog}};
  // Has to happen before the handler is built, since the constructor is what reads the
  // definitions.
  pipeline.set("prompt_builder_catalogs", catalogs);

  PipelineHandler handler(app, nullptr);
  // `same_as` asks for the same map object, so a copy with equal contents would not pass.
  EXPECT_TRUE(handler.get_pipeline_config("c1").same_as(pipeline.at("config").as_map()));
  const auto& record = PipelineHandler::_chatbot_configs.find("c1")->second;
  ASSERT_TRUE(record->prompt_builder_catalogs.has_value());
  EXPECT_TRUE(record->prompt_builder_catalogs->map.same_as(catalogs));
  EXPECT_FALSE(record->lmrp_catalogs.has_value());
}

// `c2` has neither optional setting, which shows how they differ: a missing `max_file_size` reads
// as null, while a missing `use_docproc` throws KeyError.
TEST_F(HandlerTest, LookupsAnswerAsStoredAndFailByKind) {
  PipelineHandler handler(
      with_chatbots(bot("c1", "A", "{}", R"("use_docproc": "yes", "max_file_size": 1048576)") +
                    ", " + bot("c2", "B") + R"(, "skipped": {"pipeline": {}})"),
      nullptr);
  EXPECT_EQ(handler.get_pipeline_type("c1"), "A");
  EXPECT_EQ(handler.get_use_docproc("c1"), "yes") << "returned as stored, not converted";
  EXPECT_EQ(handler.get_max_file_size("c1"), 1048576);
  EXPECT_TRUE(handler.get_max_file_size("c2").is_null());
  EXPECT_THROW((void)handler.get_use_docproc("c2"), KeyError);

  // "skipped" is in the configuration but has an empty pipeline, "nobody" appears nowhere. Both
  // must fail with the same message.
  for (const char* unknown : {"skipped", "nobody"}) {
    SCOPED_TRACE(unknown);
    const std::string message =
        std::string("Pipeline configuration for chatbot `") + unknown + "` not found";
    // The unary plus turns each lambda into a plain function pointer. Lambdas each have their own
    // type, and the braced list needs one common type.
    for (auto lookup : {+[](PipelineHandler&h, const char*id) { (void)h.get_pipeline_config(id); },
                        +[](PipelineHandler&h, const char*id) { (void)h.get_use_docproc(id); },
                        +[](PipelineHandler&h, const char*id) { (void)h.get_max_file_size(id); },
                        +[](PipelineHandler&h, const char*id) { h._validate_pipeline(id); }}) {
      // Written as try/catch because the message is compared too. An error of another kind leaves
      // the test body and fails the test.
      try {
        lookup(handler, unknown);
        ADD_FAILURE() << "no ValueError";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), message);
      }
    }
    EXPECT_THROW((void)handler.get_pipeline_type(unknown), KeyError) << "not the validation error";
  }
}

TEST_F(HandlerTest, SecondHandlerAddsToTheSameRegistries) {
  PipelineHandler first(with_chatbots(bot("c1", "A") + ", " + bot("c2", "A")), nullptr);
  PipelineHandler second(with_chatbots(bot("c2", "B") + ", " + bot("c3", "B")), nullptr);
  EXPECT_EQ(first.get_pipeline_type("c3"), "B");
  EXPECT_EQ(first.get_pipeline_type("c2"), "B") << "replaced by the second configuration";
  // `c1`, `c2` and `c3`: the repeated `c2` replaces its record and adds none.
  EXPECT_EQ(PipelineHandler::_chatbot_configs.size(), 3u);
  // A keeps the map of the first configuration, `c1` and `c2`, even though `c2` now has type B. B
  // has the second one's map, `c2` and `c3`. Merged maps would have three entries.
  EXPECT_EQ(PipelineHandler::_activated_configs.find("A")->second.chatbot_preset_map->size(), 2u);
  EXPECT_EQ(PipelineHandler::_activated_configs.find("B")->second.chatbot_preset_map->size(), 2u);
}

// Each fault of a definition ends construction with an error of its kind. The
// chatbot read before it stays stored; `_activated_configs` is untouched.
TEST_F(HandlerTest, FaultyDefinitionsEndConstructionWithTheirError) {
  enum class Kind { Key, Type, Validation };
  struct Case {
    const char* name;
    const char* definition;
    Kind kind;
  };
  // Apart from the fault under test, the full definitions give both catalog members, mostly as
  // null, because leaving one out is an error of its own, as the "no lmrp_catalogs" case shows.
  const Case cases[] = {
      {"no pipeline member", R"({"name": "x"})", Kind::Key},
      {"definition is a string", R"("text")", Kind::Type},
      {"pipeline is a list", R"({"pipeline": [1]})", Kind::Type},
      {"pipeline is a string", R"({"pipeline": "A"})", Kind::Type},
      {"no type",
       R"({"pipeline": {"config": {"pipeline_preset_id": "p"}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}})",
       Kind::Key},
      {"no config",
       R"({"pipeline": {"type": "A", "prompt_builder_catalogs": null, "lmrp_catalogs": null}})",
       Kind::Key},
      {"config is a list",
       R"({"pipeline": {"type": "A", "config": [], "prompt_builder_catalogs": null, "lmrp_catalogs": null}})",
       Kind::Type},
      {"no preset id",
       R"({"pipeline": {"type": "A", "config": {}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}})",
       Kind::Key},
      {"preset id a number",
       R"({"pipeline": {"type": "A", "config": {"pipeline_preset_id": 3}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}})",
       Kind::Validation},
      {"supported_models a string",
       R"({"pipeline": {"type": "A", "config": {"pipeline_preset_id": "p", "supported_models": "m1"}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}})",
       Kind::Type},
      {"model entry not a map",
       R"({"pipeline": {"type": "A", "config": {"pipeline_preset_id": "p", "supported_models": {"k": "m1"}}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}})",
       Kind::Validation},
      {"no lmrp_catalogs",
       R"({"pipeline": {"type": "A", "config": {"pipeline_preset_id": "p"}, "prompt_builder_catalogs": null}})",
       Kind::Key},
      {"type a number",
       R"({"pipeline": {"type": 5, "config": {"pipeline_preset_id": "p"}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}})",
       Kind::Validation},
      {"catalogs of text",
       R"({"pipeline": {"type": "A", "config": {"pipeline_preset_id": "p"}, "prompt_builder_catalogs": {"c": "text"}, "lmrp_catalogs": null}})",
       Kind::Validation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per case. Without this reset, `good` from the previous round
    // would satisfy the check below by itself.
    PipelineHandler::reset_registries_for_testing();
    PipelineHandler earlier(with_chatbots(bot("old", "Z")), nullptr);
    // The faulty definition sits between two sound ones, to show how far reading got: `good` is
    // stored and `after` is never reached.
    AppConfig app =
        with_chatbots(bot("good", "A") + R"(, "bad": )" + c.definition + ", " + bot("after", "A"));
    try {
      PipelineHandler handler(app, nullptr);
      ADD_FAILURE() << "construction succeeded";
    } catch (const ValidationError&) {
      EXPECT_EQ(c.kind, Kind::Validation);
    } catch (const KeyError&) {
      EXPECT_EQ(c.kind, Kind::Key);
    } catch (const TypeError&) {
      EXPECT_EQ(c.kind, Kind::Type);
    }
    EXPECT_TRUE(PipelineHandler::_chatbot_configs.contains("good"));
    EXPECT_FALSE(PipelineHandler::_chatbot_configs.contains("bad"));
    EXPECT_FALSE(PipelineHandler::_chatbot_configs.contains("after"));
    // `good` has type A and was stored, but its type is still not activated, so activation must
    // come after the definitions have been read. Z comes from the earlier handler and survives the
    // failure.
    EXPECT_FALSE(PipelineHandler::_activated_configs.contains("A"));
    EXPECT_TRUE(PipelineHandler::_activated_configs.contains("Z"));
  }
}

TEST_F(HandlerTest, ExplicitNullCatalogsAreAccepted) {
  // Null and missing differ: a null catalog member passes, while a missing `lmrp_catalogs` is a
  // KeyError in the cases above.
  EXPECT_NO_THROW(PipelineHandler(with_chatbots(bot("c1", "A")), nullptr));
}

TEST_F(HandlerTest, InjectionsOfferTheHandlersOwnObjectsInOrder) {
  struct NoStorage;
  // Held by shared pointer so that the checks below can compare addresses and notice a copied
  // configuration.
  auto app = std::make_shared<const AppConfig>(with_chatbots(""));
  PipelineHandler handler(app, nullptr);
  host::ServiceMap services = PipelineHandler::create_injections(handler);
  // Guards the indexing of entries 0 and 1 below.
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services.entries()[0].first, std::type_index(typeid(AppConfig)));
  EXPECT_EQ(services.entries()[1].first, std::type_index(typeid(BaseChatHistoryStorage)));
  EXPECT_EQ(services.get<const AppConfig>().get(), app.get());
  EXPECT_EQ(handler.app_config, app);
  // The handler's configuration is const: no plugin gets a pointer to write through.
  EXPECT_TRUE(services.entries()[0].second.read_only);
  // The entry is read-only, so asking for the non-const type throws, while the `const AppConfig`
  // request above succeeds.
  EXPECT_THROW((void)services.get<AppConfig>(), TypeError);
  EXPECT_FALSE(services.entries()[1].second.read_only);
}

}  // namespace
}  // namespace vora_plugin::testing
