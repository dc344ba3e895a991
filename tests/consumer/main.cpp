// Uses the installed library through its public headers only, as a host does:
// and, with a shared library, loads an out-of-tree module and serves a chatbot
// through its plugin.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <iostream>
#include <vora_plugin/config/app_config.hpp>
#include <vora_plugin/core/json.hpp>
#include <vora_plugin/core/value.hpp>

#ifdef HAVE_SQLITE_STORAGE
#include <vora_plugin/storage/sqlite_storage.hpp>
#endif

#ifdef ECHO_MODULE
#include <vora_plugin/host/module_loader.hpp>
#include <vora_plugin/host/plugin_manager.hpp>
#include <vora_plugin/pipeline/pipeline_handler.hpp>

namespace {

int serve_through_module() {
  namespace vp = vora_plugin;
  // The type "echo" is the name that EchoPlugin sets on its class, and "small" is the model
  // requested below.
  vp::PipelineHandler handler(
      vp::load_app_config(R"({"chatbots": {"bot": {"pipeline": {"type": "echo",
          "config": {"pipeline_preset_id": "p", "supported_models": {"k": {"name": "small"}}},
          "prompt_builder_catalogs": null, "lmrp_catalogs": null}}}, "user_chatbots": {}})"),
      nullptr);
  vp::host::PluginManager<vp::PipelineHandler> plugins(handler);
  vp::host::ModuleLoader loader;
  loader.load(ECHO_MODULE, plugins);

  boost::asio::io_context io;
  std::exception_ptr error;
  bool served = false;
  // The lambda captures locals by reference, which holds because io.run() finishes the coroutine
  // before this function returns. An exception inside it goes to the completion handler and is
  // rethrown after the run.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await plugins.initialize();
        auto pipeline = co_await handler.aget_pipeline("bot", "small");
        // The class is compared by name, since the module's pipeline type is not declared in this
        // program. A null pipeline leaves served false.
        served = pipeline && pipeline->dynamic_class().name() == "EchoPipeline";
        co_await plugins.shutdown();
      },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return served ? 0 : 1;
}

}  // namespace
#endif

int main() {
  vora_plugin::Value v = vora_plugin::parse_json(R"({"chatbots": {}, "user_chatbots": {}})");
  if (!v.is_map() || v.as_map().size() != 2) return 1;
#ifdef HAVE_SQLITE_STORAGE
  {
    namespace storage = vora_plugin::storage;
    // An in-memory database lives only as long as its connection, so each run starts empty and
    // leaves no file behind.
    storage::SqliteStorage history(storage::SqliteOptions{":memory:"});
    const auto created = history.create_conversation("user", "hello", "bot");
    const auto id = created.object_as<storage::Conversation>()->id;
    // Reads the conversation back by the id it was given, so both the write and the read path are
    // exercised.
    if (history.get_conversation("user", id).is_null()) return 1;
    std::cout << "consumer: sqlite storage component ok\n";
  }
#endif
#ifdef ECHO_MODULE
  // A failed check ends the program with exit code 1, which tells the calling build or test that
  // the package does not work.
  if (serve_through_module() != 0) return 1;
  std::cout << "consumer: ok (module loaded and served)\n";
#else
  std::cout << "consumer: ok\n";
#endif
  return 0;
}
