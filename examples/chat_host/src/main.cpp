// vora_chat_host: a chat back end over HTTP, built on the pipeline handler.
//
// Start-up, in order:
//   1. read the configuration (file or embedded default), resolving credentials;
//   2. construct the PipelineHandler from its AppConfig: it reads the chatbot
//      definitions, builds nothing yet;
//   3. register the two plugin classes with the host's PluginManager and await
//      `initialize()`: it creates the plugins, injects the handler's services
//      and awaits `ainitialize_plugin` for each, which builds and caches one
//      pipeline per chatbot and model;
//   4. serve HTTP until SIGINT or SIGTERM, then drain the connections and
//      await `shutdown()`, which awaits the handler's `acleanup_plugins`.
// Everything runs on one io_context thread.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "chat_service.hpp"
#include "command_line.hpp"
#include "embedded_data.hpp"
#include "host_config.hpp"
#include "http_server.hpp"
#include "retrieval_chat_plugin.hpp"
#include "template_chat_plugin.hpp"
#include "tool_shelf.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/host/plugin_manager.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace asio = boost::asio;
namespace vp = vora_plugin;
using chat_host::ChatService;
using chat_host::HttpServer;
using Plugins = vp::host::PluginManager<vp::PipelineHandler>;

namespace {

const vp::host::Logger& host_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host");
  return logger;
}

// The pipeline type a plugin class serves and the preset record of its settings.
template <class Plugin>
void add_preset(chat_host::PresetClasses& presets) {
  const vp::Class& cls = vp::class_of<Plugin>();
  presets.emplace(vp::to_text(cls.get_attr(vp::plugin_attr::name, vp::Value())),
                  vp::preset_config_class_of<Plugin>());
}

asio::awaitable<int> run_host(Plugins& plugins, HttpServer& server, unsigned short port) {
  const auto executor = co_await asio::this_coro::executor;
  // Taken before anything else, so that a signal during start-up also ends in
  // an orderly shutdown instead of killing the process.
  asio::signal_set signals(executor, SIGINT, SIGTERM);

  co_await plugins.initialize();
  host_logger().info("Plugins initialized; " +
                     std::to_string(vp::PipelineHandler::_pipeline_cache.size()) +
                     " pipelines built");

  unsigned short bound = 0;
  std::string bind_error;
  try {
    bound = server.listen(port);
  } catch (const std::exception& e) {
    bind_error = e.what();
  }
  if (!bind_error.empty()) {
    host_logger().warning("Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + bind_error);
    co_await plugins.shutdown();
    co_return 1;
  }
  // The one line on standard output: a test or a supervisor reads the port here.
  std::cout << "listening on 127.0.0.1:" << bound << std::endl;
  host_logger().info("Serving HTTP on 127.0.0.1:" + std::to_string(bound));

  asio::co_spawn(executor, server.serve(), [](std::exception_ptr error) {
    if (error) host_logger().warning("The accept loop ended with an error");
  });

  auto [signal_ec, signal_number] =
      co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  const std::string signal_name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
  host_logger().info("Received " + signal_name + (signal_ec ? " (wait failed)" : "") +
                     ": no new connections; finishing requests in progress");
  server.stop();
  co_await server.wait_until_drained();
  host_logger().info("All connections closed; cleaning up plugins");

  // acleanup_plugins awaits every plugin's cleanup, in registration order.
  co_await plugins.shutdown();
  host_logger().info("Plugin cleanup ran; exiting");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  chat_host::Options options;
  try {
    options = chat_host::parse_command_line(argc, argv);
  } catch (const chat_host::UsageError& e) {
    std::cerr << "vora_chat_host: " << e.what() << "\n\n" << chat_host::usage_text();
    return 2;
  }
  if (options.help) {
    std::cout << chat_host::usage_text();
    return 0;
  }
  if (options.print_default_config) {
    std::cout << chat_host::embedded::default_config_json;
    return 0;
  }

  chat_host::PresetClasses presets;
  add_preset<chat_host::TemplateChatPlugin>(presets);
  add_preset<chat_host::RetrievalChatPlugin>(presets);

  const chat_host::ConfigSource source{options.config};
  chat_host::HostConfig config;
  try {
    config = chat_host::load_host_config(source, presets);
  } catch (const chat_host::ConfigError& e) {
    host_logger().warning(std::string("Cannot start: ") + e.what());
    return 1;
  }
  host_logger().info("Configuration read from " + config.source);

  // The handler keeps the AppConfig and hands it to plugins as a service. This
  // host keeps no chat history, so it passes no chat-history storage.
  std::unique_ptr<vp::PipelineHandler> handler;
  try {
    handler = std::make_unique<vp::PipelineHandler>(
        std::make_shared<const vp::AppConfig>(config.app_config), nullptr);
  } catch (const std::exception& e) {
    host_logger().warning(std::string("Cannot start: ") + e.what());
    return 1;
  }

  // Plugin classes are registered with their constructor arguments; the
  // manager creates them in this order when it initializes.
  Plugins plugins(*handler);
  plugins.add<chat_host::TemplateChatPlugin>(chat_host::ToolShelf::with_builtin_tools());
  plugins.add<chat_host::RetrievalChatPlugin>(source.base_dir());

  asio::io_context io(1);
  ChatService service(*handler, source, presets, std::move(config));
  HttpServer server(io.get_executor(), service);

  int exit_code = 1;
  asio::co_spawn(io, run_host(plugins, server, options.port),
                 [&exit_code](std::exception_ptr error, int code) {
                   if (!error) {
                     exit_code = code;
                     return;
                   }
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     host_logger().warning(std::string("The host failed: ") + e.what());
                   } catch (...) {
                     host_logger().warning("The host failed");
                   }
                 });
  io.run();
  return exit_code;
}
