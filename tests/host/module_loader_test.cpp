// Loading modules: a module's plugin serves the host's handler and its tool is
// seen as marked; every way a module can be wrong is refused by name, with
// nothing registered.
#include "vora_plugin/host/module_loader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/version.hpp>
#include <string>
#include <vector>

#include "support/config_json.hpp"
#include "support/run.hpp"
#include "vora_plugin/config/app_config.hpp"
#include "vora_plugin/host/log_capture.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"
#include "vora_plugin/tools.hpp"

namespace vora_plugin::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own handler, manager and loader, but the handler's registries are static, so
// they are emptied both before the handler is built and after the test. Members are constructed in
// declaration order: the registries are reset first, log capture starts next, and the manager is
// given a handler that already exists.
class ModuleLoaderTest : public ::testing::Test {
 protected:
  void TearDown() override { PipelineHandler::reset_registries_for_testing(); }

  // Before the handler reads its chatbots.
  struct CleanRegistries {
    CleanRegistries() { PipelineHandler::reset_registries_for_testing(); }
  } clean;
  host::LogCapture logs;
  // The single chatbot has the pipeline type `greeting`, the name under which the greeting
  // module's plugin is later found in the registry, and one model, `m`. Initializing that plugin
  // therefore has one pipeline to build.
  PipelineHandler handler{
      load_app_config(app_json({{"c", chatbot_json("greeting", R"({"k": {"name": "m"}})")}})),
      nullptr};
  host::PluginManager<PipelineHandler> manager{handler};
  host::ModuleLoader loader;
  boost::asio::io_context io;
};

TEST_F(ModuleLoaderTest, AModulesPluginServesTheHandlerAndItsToolIsMarked) {
  // load() does both halves of the work, opening the module and registering its plugins with the
  // manager; load_unregistered() followed by register_plugins() does them apart.
  const host::LoadedModule& loaded = loader.load(GREETING_MODULE, manager);
  EXPECT_EQ(loaded.name, "greeting");
  EXPECT_EQ(loaded.version, "1.2.0");
  ASSERT_EQ(loaded.plugins.size(), 1u);
  EXPECT_EQ(loaded.plugins[0].name(), "GreetingPlugin");
  // The binding ties a plugin class to one handler class; register_plugins() refuses a manager of
  // a handler the plugin is not bound to.
  EXPECT_EQ(host::Plugin::bound_handler(loaded.plugins[0]), PipelineHandler::static_class());
  EXPECT_EQ(manager.registered(), 1u);

  ASSERT_EQ(loaded.tools.size(), 1u);
  EXPECT_TRUE(is_tool_plugin(loaded.tools[0].cls));
  EXPECT_EQ(get_plugin_metadata(loaded.tools[0].cls).get("version"), "0.3.0");
  // The factory's result is cast before use, and a null result ends the test at the assertion
  // instead of being dereferenced by the invoke.
  auto tool = std::dynamic_pointer_cast<host::BaseTool>(loaded.tools[0].factory());
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->invoke(Map{{"text", "hi"}}), "HI");

  // The pipeline of `c` and `m` is expected in the cache only after this step, which hands the
  // registered plugin to the handler; aget_pipeline() then finds it ready.
  run(io, manager.initialize());
  ASSERT_TRUE(PipelineHandler::has_cached_pipeline("c", "m"));
  auto pipeline = run(io, handler.aget_pipeline("c", "m"));
  EXPECT_EQ(pipeline->dynamic_class().name(), "GreetingPipeline");
  EXPECT_EQ(PipelineHandler::_plugins.find("greeting")->get()->version(), "1.2.0");
}

// A handler that no plugin is bound to.
struct OtherHandler : host::PluginHandler {
  // Gives the handler a class distinct from PipelineHandler's for the binding check to compare.
  // The static functions below do nothing, since the test only tries to register with this
  // handler's manager and never initializes it.
  VORA_CLASS(OtherHandler, "tests.modules", host::PluginHandler)
  using plugin_type = PipelineBuilder;
  static host::ServiceMap create_injections(OtherHandler&) { return {}; }
  static void initialize_plugin(OtherHandler&, std::shared_ptr<PipelineBuilder>) {}
  static boost::asio::awaitable<void> ainitialize_plugin(OtherHandler&,
                                                         std::shared_ptr<PipelineBuilder>) {
    co_return;
  }
  static boost::asio::awaitable<void> acleanup_plugins(OtherHandler&) { co_return; }
};

// A host that checks its configuration against a module's classes before its
// handler exists loads first and registers later.
TEST_F(ModuleLoaderTest, AModuleLoadedUnregisteredIsRegisteredLater) {
  const host::LoadedModule& loaded = loader.load_unregistered(GREETING_MODULE);
  ASSERT_EQ(loaded.plugins.size(), 1u);
  EXPECT_EQ(PipelineBuilder::get_preset_config_class(loaded.plugins[0]).name(), "GreetingPreset");
  EXPECT_EQ(manager.registered(), 0u);
  try {
    // The name clash is found against the modules the loader already holds, although no plugin has
    // been registered with a manager yet.
    loader.load_unregistered(DUPLICATE_MODULE);
    ADD_FAILURE() << "loaded";
  } catch (const host::ModuleLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("which module `" GREETING_MODULE "` already offers"),
              std::string::npos)
        << e.what();
  }

  // `loaded` is a reference obtained before the refused load above, so a failing load must leave
  // the modules loaded earlier in place.
  loader.register_plugins(loaded, manager);
  EXPECT_EQ(manager.registered(), 1u);
  run(io, manager.initialize());
  EXPECT_TRUE(PipelineHandler::has_cached_pipeline("c", "m"));

  // A manager of a handler the plugin is not bound to takes none of it.
  OtherHandler other;
  host::PluginManager<OtherHandler> other_manager(other);
  EXPECT_THROW(loader.register_plugins(loaded, other_manager), host::ModuleLoadError);
  EXPECT_EQ(other_manager.registered(), 0u);
}

TEST_F(ModuleLoaderTest, EveryWayToBeWrongIsRefusedByNameWithNothingRegistered) {
  const fs::path text_file = fs::path(NOT_A_MODULE);
  // BOOST_VERSION packs its parts as major * 100000 + minor * 100 + patch. For 107900 the three
  // expressions give 1, 1079 % 1000 = 79 and 0, which is `1.79.0`, the text expected for the
  // module that claims that Boost.
  const std::string boost_text = std::to_string(BOOST_VERSION / 100000) + "." +
                                 std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                                 std::to_string(BOOST_VERSION % 100);
  // A good module is loaded first: it gives the duplicate cases a name to collide with and makes
  // both counts non-zero, so that a refusal that dropped earlier registrations would show as well.
  loader.load(GREETING_MODULE, manager);
  const std::size_t registered = manager.registered();
  struct Case {
    const char* name;
    fs::path path;
    // Only a part of the message. The skewed module is listed twice to check two parts of its
    // message, the mangled symbol and the advice to rebuild.
    std::string reason;
  };
  const Case cases[] = {
      {"no such file", "/nonexistent/module.so", "no such file"},
      {"not a shared object", text_file, "not a loadable shared object"},
      {"no entry point", NO_ENTRY_MODULE, "no entry point `vora_plugin_module_entry`"},
      {"another library version", OTHER_VERSION_MODULE,
       "built against vora_plugin 9.9.0, this host uses " VORA_PLUGIN_VERSION},
      {"another ABI", OTHER_ABI_MODULE,
       "built for the ABI `msvc;cxx11abi=0`, this host uses `" VORA_PLUGIN_ABI_TAG "`"},
      {"another Boost", OTHER_BOOST_MODULE,
       "built with Boost 1.79.0, this host uses Boost " + boost_text + ": rebuild it with Boost " +
           boost_text},
      {"an older header", OLD_HEADER_MODULE,
       "built against vora_plugin 0.1.0 with a module header of version 1, this host reads "
       "version 2 (vora_plugin " VORA_PLUGIN_VERSION
       "): rebuild it against vora_plugin " VORA_PLUGIN_VERSION},
      {"a newer header", NEW_HEADER_MODULE,
       "built against vora_plugin 0.9.0 with a module header of version 3, this host reads "
       "version 2"},
      {"another major.minor's module boundary", SKEWED_MODULE, "_ZN11vora_plugin4host4v9_9"},
      {"another major.minor's module boundary, told", SKEWED_MODULE,
       "it needs a symbol that vora_plugin " VORA_PLUGIN_VERSION
       " lacks; rebuild it against vora_plugin " VORA_PLUGIN_VERSION},
      {"a host API this host does not offer", HOST_API_MODULE,
       "built against the host plugin API `test_host` 1.2, this host offers no plugin API"},
      {"registration fails", THROWING_MODULE,
       "failed to register its classes: its licence has expired"},
      {"a plugin name already offered", DUPLICATE_MODULE,
       std::string("offers the plugin `greeting`, which module `") + GREETING_MODULE +
           "` already offers"},
      {"the same module again", GREETING_MODULE, "which module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      loader.load(c.path, manager);
      ADD_FAILURE() << "loaded";
    } catch (const host::ModuleLoadError& e) {
      const std::string message = e.what();
      // rfind with position 0 can match only at the start, so the message must begin with the path
      // rather than merely contain it.
      EXPECT_EQ(message.rfind("cannot load module `" + c.path.string() + "`: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    // The loader and the manager are shared by all cases, so the counts are compared after each
    // one: the case that left something behind is the one named by the trace.
    EXPECT_EQ(manager.registered(), registered);
    EXPECT_EQ(loader.modules().size(), 1u);
  }
}

// A module that includes a host's API header records that API; a host that
// offers the API's name and major with at least its minor loads it, any other
// refuses it naming both versions. A module that records none loads anywhere.
TEST(ModuleHostApiTest, AModuleLoadsOnlyWhereItsHostApiIsOffered) {
  struct Case {
    host::HostApi offered;
    const char* refusal;  // null: it loads
  };
  // The module asks for `test_host` 1.2. Minors 2 and 7 satisfy it; minor 1 does not, and its
  // message offers two remedies, a newer host or a rebuild. With another major or another name
  // only the rebuild is advised.
  const Case cases[] = {
      {{"test_host", 1, 2}, nullptr},
      {{"test_host", 1, 7}, nullptr},
      {{"test_host", 1, 1},
       "it was built against the host plugin API `test_host` 1.2, this host offers `test_host` "
       "1.1: load it in a host that offers `test_host` 1.2 or later, or rebuild it against "
       "`test_host` 1.1"},
      {{"test_host", 2, 2},
       "it was built against the host plugin API `test_host` 1.2, this host offers `test_host` "
       "2.2: rebuild it against `test_host` 2.2"},
      {{"test_host", 0, 9}, "this host offers `test_host` 0.9: rebuild"},
      {{"other_host", 1, 2},
       "it was built against the host plugin API `test_host` 1.2, this host offers `other_host` "
       "1.2: rebuild it against `other_host` 1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offered.name) + " " + std::to_string(c.offered.major) + "." +
                 std::to_string(c.offered.minor));
    // A new loader for each case keeps modules() meaningful at the end: nothing from a case that
    // loaded can be counted in one that is refused.
    host::ModuleLoader loader(c.offered);
    if (c.refusal == nullptr) {
      const host::LoadedModule& loaded = loader.load_unregistered(HOST_API_MODULE);
      EXPECT_EQ(loaded.name, "host_api");
      ASSERT_EQ(loaded.tools.size(), 1u);
      EXPECT_EQ(loaded.tools[0].cls.name(), "EchoTool");
      // A module built against no host API loads beside it.
      EXPECT_EQ(loader.load_unregistered(GREETING_MODULE).name, "greeting");
      continue;
    }
    try {
      loader.load_unregistered(HOST_API_MODULE);
      ADD_FAILURE() << "loaded";
    } catch (const host::ModuleLoadError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("cannot load module `" HOST_API_MODULE "`: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
    }
    EXPECT_TRUE(loader.modules().empty());
  }
}

TEST(ModuleHostApiTest, AHostApiNeedsAName) {
  // An empty or null name is rejected when the loader is constructed, before there is a module to
  // compare it with.
  EXPECT_THROW(host::ModuleLoader(host::HostApi{"", 1, 0}), std::invalid_argument);
  EXPECT_THROW(host::ModuleLoader(host::HostApi{nullptr, 1, 0}), std::invalid_argument);
}

}  // namespace
}  // namespace vora_plugin::testing
