// The hooks through which the plugin framework drives the handler, and the
// per-model builds.
#include <boost/asio/bind_cancellation_slot.hpp>

#include "pipeline/handler_fixture.hpp"
#include "vora_plugin/host/plugin_manager.hpp"

namespace vora_plugin::testing {
namespace {

using host::LogCapture;

// Drives plugin initialization, per-model builds and cleanup through coroutines on one io context,
// then checks what they leave in the handler's static registries. Constructing a handler registers
// the chatbot configurations, so it comes before ainitialize_plugin, which builds the models of
// each chatbot whose type matches the plugin. A finished pipeline is expected in the cache and in
// the chatbot's key set, with the plugin recorded as that chatbot's builder. Failures are observed
// through a LogCapture, which has to exist before the step whose log lines are checked. Gates
// suspend a build midway so that cancellation, replacement and deletion can happen around it.
class PluginLifecycleTest : public HandlerTest {
 protected:
  // A handler over chatbots given as `"id": definition` JSON members.
  std::unique_ptr<PipelineHandler> handler_for(const std::string& chatbots) {
    // The argument is pasted between the braces unchanged, so callers join several members with ",
    // " themselves, and an empty string gives a handler without chatbots.
    return std::make_unique<PipelineHandler>(
        config(R"({"chatbots": {)" + chatbots + R"(}, "user_chatbots": {}})"), nullptr);
  }
  static std::string bot(std::string_view id, std::string_view type, std::string_view models,
                         std::string_view extra = "") {
    // The id is quoted but not escaped. The models argument is the text of a JSON object, and
    // extra is the text of further members that end up beside it in the pipeline configuration.
    return "\"" + std::string(id) + "\": " + chatbot_json(type, models, extra);
  }
};

TEST_F(PluginLifecycleTest, PluginOfNoConfiguredTypeIsRegisteredAndBuildsNothing) {
  auto handler = handler_for(bot("c1", "B", R"({"k": {"name": "m1"}})"));
  auto plugin = std::make_shared<TestPlugin>();
  LogCapture capture;
  // Both hooks run here, as neither may fail or log for an unused type. The asynchronous one also
  // registers the plugin by itself, which later tests rely on when they call nothing else.
  PipelineHandler::initialize_plugin(*handler, plugin);
  run(io, PipelineHandler::ainitialize_plugin(*handler, plugin));
  EXPECT_EQ(*PipelineHandler::_plugins.find("A"), plugin);
  EXPECT_TRUE(plugin->built.empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PluginLifecycleTest, InitializationBuildsOnlyChatbotsOfThePluginsType) {
  auto handler = handler_for(bot("c1", "A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})") +
                             ", " + bot("c2", "B", R"({"k": {"name": "m1"}})"));
  auto plugin = std::make_shared<TestPlugin>();
  LogCapture capture;
  run(io, PipelineHandler::ainitialize_plugin(*handler, plugin));
  EXPECT_TRUE(capture.records().empty()) << "c2 is skipped without a log line";
  EXPECT_TRUE(cached("c1", "m1"));
  EXPECT_TRUE(cached("c1", "m2"));
  EXPECT_FALSE(cached("c2", "m1"));
  EXPECT_EQ(keys_of("c1"), (std::set<std::string>{"m1", "m2"}));
  // The builder is recorded once per chatbot, not per model, and a chatbot of another type gets
  // none.
  EXPECT_EQ(PipelineHandler::_builders.find("c1")->second, plugin);
  EXPECT_FALSE(PipelineHandler::_builders.contains("c2"));
  EXPECT_EQ(pipeline("c1", "m1")->serial, 1) << "built in model order";
}

TEST_F(PluginLifecycleTest, ModelIdsAndNamesOfEntries) {
  struct Case {
    const char* entry;
    const char* key;  // null: skipped silently
    // The cache key comes from model_id and falls back to name only when model_id is absent;
    // model_name does the reverse. With only a model_id of 7, the key is the string "7" while
    // model_name stays the number 7. A model_id that is present but empty or null does not fall
    // back to name: the entry is skipped.
    Value model_name;
  };
  const Case cases[] = {
      {R"({"name": "m1"})", "m1", "m1"},
      {R"({"model_id": "x", "name": "m"})", "x", "m"},
      {R"({"model_id": 7})", "7", 7},
      {R"({"model_id": "", "name": "m"})", nullptr, Value()},
      {R"({"model_id": null, "name": "m"})", nullptr, Value()},
      {R"({"model_kwargs": {}})", nullptr, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each case reuses chatbot "c" and the registries are static, so a pipeline left by the "7"
    // case would break the empty-cache check of the next one. The reset has to precede
    // handler_for, which fills the configuration registry again.
    PipelineHandler::reset_registries_for_testing();
    auto handler = handler_for(bot("c", "A", std::string(R"({"k": )") + c.entry + "}"));
    auto plugin = std::make_shared<TestPlugin>();
    LogCapture capture;
    run(io, PipelineHandler::ainitialize_plugin(*handler, plugin));
    EXPECT_TRUE(capture.records().empty());
    if (c.key == nullptr) {
      // Checking the plugin as well as the cache shows that the entry was skipped before any
      // build, not built and then dropped.
      EXPECT_TRUE(plugin->built.empty());
      EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
      continue;
    }
    ASSERT_EQ(plugin->built.size(), 1u);
    EXPECT_EQ(plugin->built[0].at("model_name"), c.model_name);
    EXPECT_TRUE(cached("c", c.key));
    EXPECT_EQ(keys_of("c"), std::set<std::string>{c.key});
  }
}

TEST_F(PluginLifecycleTest, PerModelConfigurationIsAFreshShallowCopy) {
  auto handler = handler_for(bot("c", "A",
                                 R"({"k1": {"name": "m1", "model_kwargs": {"temperature": 0.2},
                                            "model_env_kwargs": {"credentials": "secret-1"}},
                                     "k2": {"name": "m2", "model_env_kwargs": {"credentials": ""}},
                                     "k3": {"name": "m3"}})",
                                 R"("api_key": "from-config", "shared": {"x": 1})"));
  const Map stored = handler->get_pipeline_config("c");
  // The keys are copied out before the build, so that a key such as model_name written into the
  // stored map instead of the per-model copy would show up in the comparison at the end.
  const std::vector<std::string> stored_keys = stored.keys();
  auto plugin = std::make_shared<TestPlugin>();
  run(io, PipelineHandler::ainitialize_plugin(*handler, plugin));
  ASSERT_EQ(plugin->built.size(), 3u);

  const Map& first = plugin->built[0];
  // Non-empty credentials of k1 replace the chatbot-wide api_key, "from-config", but only in the
  // copy handed to this build.
  EXPECT_EQ(first.at("api_key"), "secret-1");
  EXPECT_EQ(first.at("model_env_kwargs").as_map().at("credentials"), "secret-1");
  const Map& entry = stored.at("supported_models").as_map().at("k1").as_map();
  // same_as compares identity, not content: only the top level is copied, so a plugin that
  // modified a nested map would modify the stored configuration too.
  EXPECT_TRUE(first.at("model_kwargs").as_map().same_as(entry.at("model_kwargs").as_map()))
      << "model_kwargs is shared, not copied";
  EXPECT_TRUE(first.at("shared").as_map().same_as(stored.at("shared").as_map()));

  EXPECT_EQ(plugin->built[1].at("api_key"), "from-config") << "empty credentials keep the copy's";
  // k3 has neither member, yet the plugin receives empty maps for both and can read them without
  // checking for absence.
  EXPECT_TRUE(plugin->built[2].at("model_env_kwargs").as_map().empty());
  EXPECT_TRUE(plugin->built[2].at("model_kwargs").as_map().empty());
  EXPECT_FALSE(plugin->built[0].same_as(plugin->built[1]));

  EXPECT_EQ(stored.keys(), stored_keys) << "the stored configuration never changes";
  EXPECT_EQ(stored.at("api_key"), "from-config");
}

TEST_F(PluginLifecycleTest, FailingModelsAreLoggedAndTheOthersStillBuild) {
  // m2 fails inside the plugin, while m3 fails because its model_env_kwargs is an explicit null,
  // which is an error although leaving the member out is not. k4 comes last to show that the loop
  // goes on after both kinds of failure.
  auto handler = handler_for(bot("c1", "A",
                                 R"({"k1": {"name": "m1"}, "k2": {"name": "m2"},
                                     "k3": {"name": "m3", "model_env_kwargs": null},
                                     "k4": {"name": "m4"}})"));
  auto plugin = std::make_shared<TestPlugin>();
  plugin->failing_models = {"m2"};
  LogCapture capture;
  run(io, PipelineHandler::ainitialize_plugin(*handler, plugin));

  EXPECT_TRUE(cached("c1", "m1"));
  EXPECT_FALSE(cached("c1", "m2"));
  EXPECT_FALSE(cached("c1", "m3"));
  EXPECT_TRUE(cached("c1", "m4"));
  EXPECT_EQ(keys_of("c1"), (std::set<std::string>{"m1", "m4"}));
  // Partial failure does not cost the chatbot its builder.
  EXPECT_EQ(PipelineHandler::_builders.find("c1")->second, plugin);

  const auto texts = capture.texts();
  // Each failed model logs two lines, a general one with the exception type and one naming chatbot
  // and model, so two failures give four.
  ASSERT_EQ(texts.size(), 4u);
  // rfind with position 0 is a prefix test; whatever follows the message on this line is left
  // open.
  EXPECT_EQ(texts[0].rfind("Failed when ainit pliugin std::runtime_error: build failed for m2", 0),
            0u)
      << texts[0];
  EXPECT_EQ(texts[1], "Error building pipeline for chatbot `c1` model `m2`: build failed for m2");
  EXPECT_EQ(texts[2].rfind("Failed when ainit pliugin vora_plugin::TypeError: ", 0), 0u);
  EXPECT_EQ(texts[3],
            "Error building pipeline for chatbot `c1` model `m3`: model_env_kwargs of model `m3` "
            "should be a dictionary, got null");
  for (const auto& record : capture.records()) EXPECT_EQ(record.level, host::LogLevel::warning);
}

TEST_F(PluginLifecycleTest, BuildPluginDirectly) {
  // The configuration lists no models, so whatever gets built below comes from the list passed to
  // _build_plugin.
  auto handler = handler_for(bot("c1", "A", "{}"));
  Map pipeline = handler->get_pipeline_config("c1");
  auto catalog = std::make_shared<host::PromptBuilderCatalog>();
  // Replaces the record made by the constructor with one that has the same pipeline map plus a
  // prompt builder catalog, giving the test a known object to look for in the plugin.
  PipelineHandler::_chatbot_configs.insert_or_assign(
      InternedString("c1"),
      std::make_shared<const ChatbotConfig>(ChatbotConfig{
          "A", pipeline, MapOf<std::shared_ptr<host::PromptBuilderCatalog>>{Map{{"main", catalog}}},
          std::nullopt}));
  auto plugin = std::make_shared<TestPlugin>();

  // Even with an empty model list, the call records the builder and hands the catalogs to the
  // plugin.
  run(io, PipelineHandler::_build_plugin(*handler, InternedString("c1"), {}, plugin));
  EXPECT_EQ(PipelineHandler::_builders.find("c1")->second, plugin);
  ASSERT_TRUE(plugin->prompt_builder_catalogs.has_value());
  EXPECT_EQ(plugin->prompt_builder_catalogs->map.at("main").object_as<host::PromptBuilderCatalog>(),
            catalog);
  EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());

  LogCapture capture;
  // The malformed entry comes first, so the cached m1 proves that it did not end the loop.
  const std::vector<Value> models{Value("not a map"), Map{{"name", "m1"}}};
  run(io, PipelineHandler::_build_plugin(*handler, InternedString("c1"), models, plugin));
  EXPECT_TRUE(cached("c1", "m1"));
  ASSERT_EQ(capture.texts().size(), 2u);
  // An entry that is not a map has neither name nor model_id to report, hence the placeholder in
  // the message.
  EXPECT_EQ(capture.texts()[1],
            "Error building pipeline for chatbot `c1` model `<unknown>`: model entry should be a "
            "dictionary, got str");

  auto other = std::make_shared<TestPlugin>();
  const std::vector<Value> ghost_models{Map{{"name", "m"}}};
  // An unknown chatbot is an error for the whole call, not for one model, so it is thrown to the
  // direct caller. It is raised before a builder is recorded or a model built.
  EXPECT_THROW(run(io, PipelineHandler::_build_plugin(*handler, InternedString("ghost"),
                                                      ghost_models, other)),
               KeyError);
  EXPECT_FALSE(PipelineHandler::_builders.contains("ghost"));
  EXPECT_TRUE(other->built.empty());
}

TEST_F(PluginLifecycleTest, ChatbotMissingFromTheRegistryIsLoggedAndSkipped) {
  auto handler = handler_for(bot("c1", "A", R"({"k": {"name": "m1"}})") + ", " +
                             bot("c2", "A", R"({"k": {"name": "m1"}})"));
  // The handler's own configuration still lists c1, but its registry record is gone, so the lookup
  // during initialization throws a KeyError. Unlike in a direct _build_plugin call, that error is
  // logged here and the loop moves on to c2.
  PipelineHandler::_chatbot_configs.erase("c1");
  auto plugin = std::make_shared<TestPlugin>();
  LogCapture capture;
  run(io, PipelineHandler::ainitialize_plugin(*handler, plugin));
  const auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Failed when ainit pliugin vora_plugin::KeyError: 'c1'");
  EXPECT_EQ(texts[1], "Error initializing plugin for chatbot `c1`: 'c1'");
  EXPECT_TRUE(cached("c2", "m1"));
}

TEST_F(PluginLifecycleTest, NullPipelineCountsAsAFailedBuild) {
  struct NullPlugin : TestPlugin {
    // Returning null raises nothing in the plugin; the handler itself has to turn it into an
    // error, which then takes the same two-line logging path as a thrown one.
    asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map) override { co_return nullptr; }
  };
  auto handler = handler_for(bot("c1", "A", R"({"k": {"name": "m1"}})"));
  LogCapture capture;
  run(io, PipelineHandler::ainitialize_plugin(*handler, std::make_shared<NullPlugin>()));
  EXPECT_FALSE(cached("c1", "m1"));
  ASSERT_EQ(capture.texts().size(), 2u);
  EXPECT_EQ(capture.texts()[1],
            "Error building pipeline for chatbot `c1` model `m1`: plugin `A` built no pipeline");
}

TEST_F(PluginLifecycleTest, CancellationPassesThroughTheGuards) {
  auto handler = handler_for(bot("c1", "A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})"));
  auto plugin = std::make_shared<TestPlugin>();
  Gate gate(io);
  plugin->gates["m1"] = &gate;
  // m1 is seen waiting at its gate below, so this failure can only come after it. Without
  // cancellation such an error would be logged and m2 tried next; here it must end the whole
  // initialization.
  plugin->failing_models = {"m1"};
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  LogCapture capture;
  // Spawned directly because the signal reaches the coroutine through the slot bound to its
  // completion handler. That handler writes to locals by reference, so the context has to run it
  // before the test returns.
  asio::co_spawn(io, PipelineHandler::ainitialize_plugin(*handler, plugin),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 }));
  // poll runs only what is ready and returns once the build is parked at the gate, where run would
  // wait for it to finish.
  io.poll();
  ASSERT_EQ(gate.waiting(), 1);
  // Coroutines started by co_spawn react only to terminal cancellation by default, so a weaker
  // type would not be delivered.
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(done);
  EXPECT_TRUE(error) << "the cancelled build's error reaches the caller";
  EXPECT_TRUE(capture.records().empty()) << "no guard swallowed it";
  EXPECT_EQ(plugin->built.size(), 1u) << "m2 was never built";
}

TEST_F(PluginLifecycleTest, CleanupRunsForEveryPluginInOrderDespiteFailures) {
  auto handler = handler_for("");
  auto a = std::make_shared<TestPlugin>();
  auto b = std::make_shared<TestPluginB>();
  // The plugin registered first is the one that fails, so the cleanup count of b shows that the
  // loop continued past the error.
  a->cleanup_fails = true;
  run(io, PipelineHandler::ainitialize_plugin(*handler, a));
  run(io, PipelineHandler::ainitialize_plugin(*handler, b));
  LogCapture capture;
  run(io, PipelineHandler::acleanup_plugins(*handler));
  EXPECT_EQ(a->cleanups, 1);
  EXPECT_EQ(b->cleanups, 1);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"WARNING Error cleaning up plugin `A`: cleanup failed"});
  EXPECT_EQ(PipelineHandler::_plugins.size(), 2u) << "plugins stay registered";
}

// The whole start-up and shutdown, driven by the host layer's plugin manager.
TEST_F(PluginLifecycleTest, EndToEndThroughThePluginManager) {
  PipelineHandler handler(config(R"({"chatbots": {)" +
                                 bot("c1", "A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})") +
                                 ", " + bot("c2", "B", R"({"k1": {"name": "m1"}})") + ", " +
                                 bot("c3", "A", R"({"k1": {"model_id": "x", "name": "m3"}})") +
                                 R"(}, "user_chatbots": {"u1": ["c1", "c2"]}})"),
                          nullptr);
  auto a = std::make_shared<TestPlugin>();
  auto b = std::make_shared<TestPluginB>();
  a->failing_models = {"m2"};
  b->cleanup_fails = true;
  // The manager is added on top of the same hooks: initialize and shutdown replace the direct
  // ainitialize_plugin and acleanup_plugins calls of the other tests.
  host::PluginManager<PipelineHandler> manager(handler);
  manager.add_instance(b);
  manager.add_instance(a);

  LogCapture capture;
  run(io, manager.initialize());
  EXPECT_EQ(a->service<const AppConfig>().get(), handler.app_config.get());

  // Four models are configured and m2 fails, which leaves three. The entry of c3 is cached under
  // its model_id "x", not under its name "m3".
  EXPECT_EQ(PipelineHandler::_pipeline_cache.size(), 3u);
  EXPECT_TRUE(cached("c1", "m1"));
  EXPECT_TRUE(cached("c2", "m1"));
  EXPECT_TRUE(cached("c3", "x"));
  EXPECT_EQ(keys_of("c1"), std::set<std::string>{"m1"});
  EXPECT_EQ(keys_of("c2"), std::set<std::string>{"m1"});
  EXPECT_EQ(keys_of("c3"), std::set<std::string>{"x"});
  EXPECT_EQ(PipelineHandler::_builders.find("c1")->second, a);
  EXPECT_EQ(PipelineHandler::_builders.find("c2")->second, b);
  EXPECT_EQ(PipelineHandler::_builders.find("c3")->second, a);
  EXPECT_EQ(pipeline("c2", "m1")->config.at("model_name"), "m1");
  const auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("Failed when ainit pliugin ", 0), 0u);
  EXPECT_EQ(texts[1], "Error building pipeline for chatbot `c1` model `m2`: build failed for m2");

  // Drops the two lines of the failed m2 build so that the next check sees only what shutdown
  // logs.
  capture.clear();
  run(io, manager.shutdown());
  EXPECT_EQ(a->cleanups, 1);
  EXPECT_EQ(b->cleanups, 1);
  EXPECT_EQ(capture.texts(),
            std::vector<std::string>{"Error cleaning up plugin `B`: cleanup failed"});
  EXPECT_EQ(PipelineHandler::_pipeline_cache.size(), 3u) << "the cache stays as it is";
}

// A build suspended on a gate while another plugin replaces the first under its
// name and the chatbot is deleted: the suspended build keeps its plugin alive,
// discards what it built and builds none of the remaining models.
TEST_F(PluginLifecycleTest, RegistriesMayChangeWhileABuildIsSuspended) {
  auto handler = handler_for(bot("c1", "A", R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})"));
  Gate gate(io);
  // A weak pointer observes the plugin's lifetime without extending it; a shared one held here
  // would make both expiry checks meaningless.
  std::weak_ptr<TestPlugin> first_alive;
  {
    auto first = std::make_shared<TestPlugin>();
    first->gates["m1"] = &gate;
    first_alive = first;
    // Moving the pointer in leaves the test without a reference of its own, so after the second
    // plugin takes over the name, only the suspended build can keep the first alive.
    auto started = start(io, PipelineHandler::ainitialize_plugin(*handler, std::move(first)));
    io.poll();
    ASSERT_EQ(gate.waiting(), 1);
  }

  auto second = std::make_shared<TestPlugin>();
  // The second plugin has no gate, so its initialization finishes while the first is still parked,
  // and its pipelines are in the cache when the chatbot is deleted.
  run(io, PipelineHandler::ainitialize_plugin(*handler, second));
  EXPECT_EQ(*PipelineHandler::_plugins.find("A"), second);
  EXPECT_TRUE(cached("c1", "m1"));
  run(io, handler->delete_chatbot("c1"));
  EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
  EXPECT_FALSE(first_alive.expired()) << "the suspended build owns its plugin";

  LogCapture capture;
  gate.open();
  // A stopped io_context returns from run at once without handling anything, so its state is
  // cleared before the resumed build is driven to its end.
  io.restart();
  io.run();
  EXPECT_TRUE(first_alive.expired()) << "released once the build ended";
  EXPECT_TRUE(PipelineHandler::_pipeline_cache.empty());
  EXPECT_FALSE(PipelineHandler::_chatbot_pipeline_keys.contains("c1"));
  // A single line is expected: m1 is discarded with one warning, not the two of a failed build,
  // and m2 is never attempted.
  EXPECT_EQ(capture.texts(),
            std::vector<std::string>{
                "Discarding pipeline for chatbot `c1` model `m1`: the chatbot was deleted or "
                "reconfigured while it was being built"});
}

}  // namespace
}  // namespace vora_plugin::testing
