/*
 * Runs a plugin manager with a small handler and checks the order of the hooks, the services a
 * plugin can look up and the refusal of a plugin bound elsewhere. The handler offers its Config as
 * a service and its hooks append to `calls`, so a single vector shows the whole sequence. Each
 * test first binds the plugin class to a handler class, because adding checks that binding. The
 * manager's coroutines do nothing until an io_context runs them.
 */
#include "vora_plugin/host/plugin_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vora_plugin::host {
namespace {

namespace asio = boost::asio;

struct Config {
  std::string greeting;
};

// The handler needs just the name for `plugin_type` and its hook declarations. The hooks that read
// the plugin's members are defined below, where the class is complete.
class EchoPlugin;

// A minimal handler: records the hook calls it receives.
class RecordingHandler : public PluginHandler {
 public:
  VORA_CLASS(RecordingHandler, "tests.host", PluginHandler)
  using plugin_type = EchoPlugin;

  std::shared_ptr<Config> config = std::make_shared<Config>(Config{"hello"});
  std::vector<std::string> calls;

  static ServiceMap create_injections(RecordingHandler& instance) {
    ServiceMap services;
    // Services are found by their type, so a plugin gets this one by asking for Config. The
    // pointer is shared with the handler, not a copy of the object.
    services.add(instance.config);
    return services;
  }
  static void initialize_plugin(RecordingHandler& instance, std::shared_ptr<EchoPlugin> plugin);
  static asio::awaitable<void> ainitialize_plugin(RecordingHandler& instance,
                                                  std::shared_ptr<EchoPlugin> plugin);
  static asio::awaitable<void> acleanup_plugins(RecordingHandler& instance) {
    instance.calls.push_back("cleanup");
    co_return;
  }
};

class EchoPlugin : public Plugin {
 public:
  VORA_CLASS(EchoPlugin, "tests.host", Plugin)
  explicit EchoPlugin(std::string tag = "echo") : tag(std::move(tag)) {}
  std::string tag;
};

// Derives from EchoPlugin so that its type suits the handler; what makes the manager refuse it is
// the binding alone.
class UnboundPlugin : public EchoPlugin {
 public:
  VORA_CLASS(UnboundPlugin, "tests.host", EchoPlugin)
};

class OtherHandler : public PluginHandler {
 public:
  VORA_CLASS(OtherHandler, "tests.host", PluginHandler)
};

void RecordingHandler::initialize_plugin(RecordingHandler& instance,
                                         std::shared_ptr<EchoPlugin> plugin) {
  instance.calls.push_back("init " + plugin->tag);
}
asio::awaitable<void> RecordingHandler::ainitialize_plugin(RecordingHandler& instance,
                                                           std::shared_ptr<EchoPlugin> plugin) {
  // Without an injected Config the line would end in `none`, so the expected `hello` proves that
  // the services were in place before this hook ran.
  auto config = plugin->service<Config>();
  instance.calls.push_back("ainit " + plugin->tag + " " + (config ? config->greeting : "none"));
  co_return;
}

TEST(PluginManager, CreatesInjectsAndAwaitsHooksInOrder) {
  Plugin::for_handler(RecordingHandler::static_class())(EchoPlugin::static_class());
  RecordingHandler handler;
  PluginManager<RecordingHandler> manager(handler);
  manager.add<EchoPlugin>(std::string("first"));
  manager.add<EchoPlugin>(std::string("second"));
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await manager.initialize();
        co_await manager.shutdown();
      },
      [](std::exception_ptr e) {
        // Rethrowing lets an exception from the coroutine leave io.run() and fail the test;
        // otherwise it would be lost.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // The first plugin goes through both hooks before the second one starts, and cleanup runs once
  // for the handler, not once per plugin.
  EXPECT_EQ(handler.calls,
            (std::vector<std::string>{"init first", "ainit first hello", "init second",
                                      "ainit second hello", "cleanup"}));
  EXPECT_EQ(manager.plugins().size(), 2u);
}

// A host service reaches the plugins beside the handler's (replacing one of
// the same type), and a second initialize starts only the plugins added since.
TEST(PluginManager, HostServicesReachPluginsAndLaterPluginsStartAlone) {
  Plugin::for_handler(RecordingHandler::static_class())(EchoPlugin::static_class());
  RecordingHandler handler;
  PluginManager<RecordingHandler> manager(handler);
  // The const is part of the type, and the lookups below ask for `const std::string` as well.
  manager.add_service(std::make_shared<const std::string>("host context"));
  manager.add<EchoPlugin>(std::string("first"));
  asio::io_context io;
  auto run = [&](asio::awaitable<void> step) {
    asio::co_spawn(io, std::move(step), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    // An io_context that has run out of work stays stopped, and the next run() would return at
    // once without this.
    io.restart();
  };
  run(manager.initialize());
  // Takes the place of the handler's Config for plugins started from here on; the first plugin has
  // already recorded `hello`.
  manager.add_service(std::make_shared<Config>(Config{"from the host"}));
  manager.add<EchoPlugin>(std::string("second"));
  run(manager.initialize());
  // With no plugin added since the last call, this one must leave `calls` as it is.
  run(manager.initialize());

  EXPECT_EQ(handler.calls, (std::vector<std::string>{"init first", "ainit first hello",
                                                     "init second", "ainit second from the host"}));
  ASSERT_EQ(manager.plugins().size(), 2u);
  for (const auto& plugin : manager.plugins()) {
    ASSERT_TRUE(plugin->service<const std::string>());
    EXPECT_EQ(*plugin->service<const std::string>(), "host context");
  }
}

TEST(PluginManager, RefusesPluginsBoundToAnotherHandler) {
  Plugin::for_handler(RecordingHandler::static_class())(EchoPlugin::static_class());
  Plugin::for_handler(OtherHandler::static_class())(UnboundPlugin::static_class());
  RecordingHandler handler;
  PluginManager<RecordingHandler> manager(handler);
  try {
    manager.add<UnboundPlugin>();
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "UnboundPlugin is not bound to RecordingHandler");
  }
}

}  // namespace
}  // namespace vora_plugin::host
