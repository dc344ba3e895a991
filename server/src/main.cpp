// vora_chat_host: a chat back end over HTTP, built on the pipeline handler.
//
// Start-up, in order:
//   1. hold SIGINT, SIGTERM and SIGHUP, so that a signal at any later moment
//      ends in an orderly shutdown (or a reload), and ignore SIGPIPE, so that
//      a closed log pipe costs log lines, not the process;
//   2. read the command line and the admin token, and listen: a port that
//      cannot be had is reported at once, in one line; with --workers N the
//      supervisor reserves the port and each worker process runs the steps
//      below on its own (worker_supervisor.hpp). Connections wait in the
//      socket's queue until step 4;
//   3. read the configuration (file or embedded default), load the plugin
//      modules it names, check its chatbots against their plugin classes,
//      resolving credentials, open the storage of conversations and user keys
//      (SQLite in the data directory or PostgreSQL), and construct the
//      PipelineHandler from the AppConfig and the storage; register the
//      modules' plugins with the PluginManager;
//   4. print "listening on ADDRESS" and serve: /healthz answers from here on,
//      /readyz says 503 while the PluginManager's `initialize()` creates the
//      plugins and builds one pipeline per chatbot and model, then 200;
//   5. on SIGINT or SIGTERM drain the connections and await `shutdown()`,
//      which awaits the handler's `acleanup_plugins`.
// Everything a process serves runs on its one io_context thread; storage calls
// and the reading of a reloaded configuration run on small thread pools
// (blocking_pool.hpp), one each, and are awaited from them.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "api/config_routes.hpp"
#include "api/conversation_routes.hpp"
#include "api/http_routes.hpp"
#include "api/openai_api.hpp"
#include "api/usage_routes.hpp"
#include "chat/build_check.hpp"
#include "chat/chat_service.hpp"
#include "chat/config_reference.hpp"
#include "chat/host_config.hpp"
#include "chat/plugin_modules.hpp"
#include "chat/start_config.hpp"
#include "common/command_line.hpp"
#include "common/host_log.hpp"
#include "common/metrics.hpp"
#include "config_sync/config_follower.hpp"
#include "config_sync/config_versions.hpp"
#include "conversations/personal_data.hpp"
#include "conversations/storage_pool.hpp"
#include "conversations/usage_accounting.hpp"
#include "conversations/user_keys.hpp"
#include "embedded_data.hpp"
#include "http/access_log.hpp"
#include "http/admin_auth.hpp"
#include "http/http_server.hpp"
#include "process/worker_supervisor.hpp"
#include "vora_chat_host/plugin_context.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/host/module_loader.hpp"
#include "vora_plugin/host/plugin_manager.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace asio = boost::asio;
namespace vp = vora_plugin;
using chat_host::ChatService;
using chat_host::HttpServer;
using Plugins = vp::host::PluginManager<vp::PipelineHandler>;
namespace host_log = chat_host::host_log;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const vp::host::Logger& host_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host");
  return logger;
}

// Who publishes a configuration version, for operators reading the table.
std::string publisher_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return std::string(name[0] != '\0' ? name : "unknown host") + " pid " + std::to_string(getpid());
}

// This host (or worker) in the database's record of applied versions.
std::string instance_name(const chat_host::Options& options, const chat_host::WorkerLink* worker) {
  std::string name = options.instance;
  if (name.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
    name = std::string(host) + ":" + std::to_string(options.port);
  }
  if (worker) name += " worker " + worker->name();
  return name;
}

// Records what this host did with a version, on the blocking pool; a database
// that cannot take the record is logged, never the caller's failure.
asio::awaitable<void> record_apply(chat_host::BlockingPool& blocking,
                                   chat_host::ConfigVersionStore& versions,
                                   const std::string& instance, std::int64_t version,
                                   chat_host::ApplyState state, const std::string& detail) {
  std::string problem;
  try {
    // The strings stay in this frame, which outlives the job: nothing cancels it.
    auto job = [&versions, &instance, version, state, &detail] {
      versions.record_apply(instance, version, state, detail);
    };
    co_await blocking.run(std::move(job));
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    host_log::warning(host_logger(), "Cannot record configuration version " +
                                         std::to_string(version) + " as " +
                                         chat_host::apply_state_name(state) + ": " + problem);
  }
}

// Counts coroutines still running and lets shutdown await the last of them.
class InFlight {
 public:
  explicit InFlight(asio::any_io_executor executor) : done_(std::move(executor)) {}
  void start() { ++count_; }
  void finish() {
    --count_;
    done_.cancel();
  }
  asio::awaitable<void> wait() {
    while (count_ > 0) {
      done_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await done_.async_wait(use_tuple);
      (void)ec;
    }
  }

 private:
  asio::steady_timer done_;
  int count_ = 0;
};

struct Host {
  Plugins& plugins;
  HttpServer& server;
  chat_host::Router& router;
  ChatService& service;
  asio::signal_set& signals;
  std::string address;
  std::chrono::milliseconds start_delay;
  const chat_host::WorkerLink* worker;  // null when the host is one process
  chat_host::ConfigFollower* follower;  // null unless configuration versions are followed
  chat_host::StoragePool& storage;
  chat_host::UsageAccounting& usage;
  // Records the outcome of building the start's pipelines; empty without a version.
  std::function<asio::awaitable<void>(bool applied, const std::string& detail)> settle_start;
};

// How often the storage's files are looked at (a stat or two on a storage
// thread), so that /readyz fails soon after they went, even with no write.
constexpr std::chrono::seconds kStorageCheckInterval{1};

// Looks at the storage's files until they fail or the host stops (`stopping`
// set and `timer` cancelled), and says when they failed (a write that finds
// it first says so too).
asio::awaitable<void> watch_storage(chat_host::StoragePool& storage, asio::steady_timer& timer,
                                    const bool& stopping, InFlight& in_flight) {
  try {
    while (!stopping) {
      timer.expires_after(kStorageCheckInterval);
      auto [ec] = co_await timer.async_wait(use_tuple);
      if (ec) break;
      auto job = [](const chat_host::Storage& s) { return s.check(); };
      const std::optional<std::string> fault = co_await storage.run(std::move(job));
      if (fault) {
        host_log::warning(host_logger(),
                          "Conversations and user keys cannot be stored any more; "
                          "/readyz answers 503 until this is fixed and the host "
                          "restarted: " +
                              *fault);
        break;
      }
    }
  } catch (const std::exception& e) {
    host_log::warning(host_logger(), std::string("Watching the storage stopped: ") + e.what());
  }
  in_flight.finish();
}

// Follows the configuration versions of the database until shutdown cancels it.
asio::awaitable<void> follow_versions(chat_host::ConfigFollower& follower, InFlight& in_flight) {
  try {
    co_await follower.run();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) {
      host_log::warning(host_logger(),
                        std::string("Following configuration versions stopped: ") + e.what());
    }
  } catch (const std::exception& e) {
    host_log::warning(host_logger(),
                      std::string("Following configuration versions stopped: ") + e.what());
  }
  in_flight.finish();
}

asio::awaitable<void> reload_on_sighup(ChatService& service, InFlight& in_flight) {
  std::string outcome;
  try {
    const chat_host::HttpAnswer answer = co_await service.reload();
    outcome = std::to_string(answer.status) + " " + answer.json;
  } catch (const std::exception& e) {
    outcome = std::string("failed: ") + e.what();
  }
  host_log::warning(host_logger(), "Reload on SIGHUP: " + outcome);
  in_flight.finish();
}

asio::awaitable<int> run_host(Host host) {
  const auto executor = co_await asio::this_coro::executor;
  InFlight in_flight(executor);
  bool initialized = false;
  bool init_failed = false;
  // Cancelled by a stop signal: shutdown does not wait out the delay.
  asio::steady_timer start_delay(executor, host.start_delay);
  asio::steady_timer storage_check(executor);
  // Cancelled after the last request: the usage loop then writes what is left.
  asio::steady_timer usage_flush(executor);
  bool stopping = false;

  in_flight.start();
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        try {
          co_await host.usage.run(usage_flush);
        } catch (const std::exception& e) {
          host_log::warning(host_logger(), std::string("Storing usage stopped: ") + e.what());
        }
        in_flight.finish();
      },
      asio::detached);

  // Pipelines are built while the server already answers its probes.
  in_flight.start();
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        std::string failure;
        try {
          if (host.start_delay.count() > 0) {
            auto [ec] = co_await start_delay.async_wait(use_tuple);
            (void)ec;
          }
          co_await host.plugins.initialize();
          initialized = true;
        } catch (const std::exception& e) {
          init_failed = true;
          failure = e.what();
          host_log::warning(host_logger(), "Initializing the plugins failed: " + failure);
        }
        if (host.settle_start) co_await host.settle_start(initialized, failure);
        if (initialized) {
          const auto built = vp::PipelineHandler::stats().pipelines_cached;
          host_log::info(host_logger(), "Plugins initialized; " + std::to_string(built) +
                                            (built == 1 ? " pipeline built" : " pipelines built"));
          // The configuration's text and what reading it took are freed by
          // now; before the host serves, the system gets those pages back.
          chat_host::give_back_free_memory();
          host.router.set_ready();
          host_log::info(host_logger(), "Serving HTTP on " + host.address);
          if (host.worker) host.worker->ready();
          if (host.storage.storage().check && !host.storage.storage().current_fault() &&
              !stopping) {
            in_flight.start();
            asio::co_spawn(executor,
                           watch_storage(host.storage, storage_check, stopping, in_flight),
                           asio::detached);
          }
          if (host.follower != nullptr) {
            // What was published while the pipelines were built is read now.
            in_flight.start();
            asio::co_spawn(executor, follow_versions(*host.follower, in_flight), asio::detached);
          }
        } else {
          host.signals.cancel();  // ends the wait below
        }
        in_flight.finish();
      },
      asio::detached);

  std::string reason = "initialization failed";
  for (;;) {
    auto [signal_ec, signal_number] = co_await host.signals.async_wait(use_tuple);
    if (signal_ec) break;
    if (signal_number == SIGHUP) {
      if (!host.router.ready()) {
        host_log::warning(host_logger(), "SIGHUP ignored: the host is still starting");
        continue;
      }
      in_flight.start();
      asio::co_spawn(executor, reload_on_sighup(host.service, in_flight), asio::detached);
      continue;
    }
    reason = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
    host_log::info(host_logger(),
                   "Received " + reason + ": no new connections; finishing requests in progress");
    break;
  }
  host.router.set_draining();
  start_delay.cancel();
  stopping = true;
  storage_check.cancel();
  if (host.follower != nullptr) host.follower->stop();
  host.server.stop();
  co_await host.server.wait_until_drained();
  usage_flush.cancel();
  // Initialization and reloads still running hold plugins and the handler;
  // the usage loop writes its last rows.
  co_await in_flight.wait();
  host_log::info(host_logger(), "All connections closed; cleaning up plugins");

  // acleanup_plugins awaits every plugin's cleanup, in registration order.
  co_await host.plugins.shutdown();
  host_log::info(host_logger(), "Plugin cleanup ran; exiting");
  co_return init_failed ? 1 : 0;
}

int serve(const chat_host::Options& options, std::optional<chat_host::AdminToken> admin_token,
          const chat_host::WorkerLink* worker);

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output or error makes writes fail; without this, the
  // first log line after the reader went away would kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  chat_host::hold_host_signals();

  chat_host::Options options;
  try {
    options = chat_host::parse_command_line(
        argc, argv, [](const char* name) { return static_cast<const char*>(std::getenv(name)); });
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
  host_log::set_level(options.log_level);
  if (options.print_config_reference) {
    host_log::set_level(chat_host::LogLevel::warning);
    return chat_host::print_config_reference(std::cout);
  }
  if (options.check_build) return chat_host::run_build_check(options);
  if (options.check_config) return chat_host::run_config_check(options);

  std::optional<chat_host::AdminToken> admin_token;
  try {
    admin_token =
        chat_host::AdminToken::load(options.admin_token_file, std::getenv("VORA_ADMIN_TOKEN"));
  } catch (const std::exception& e) {
    std::cerr << "vora_chat_host: " << e.what() << "\n";
    return 2;
  }
  if (!admin_token) {
    host_log::warning(host_logger(),
                      "Admin routes are off: set VORA_ADMIN_TOKEN or --admin-token-file to "
                      "enable POST /admin/reload");
  }

  if (options.workers > 1) {
    return chat_host::run_workers(options, [&](const chat_host::WorkerLink& worker) {
      return serve(options, admin_token, &worker);
    });
  }
  return serve(options, std::move(admin_token), nullptr);
}

namespace {

// One process that serves: the host itself, or one worker of several.
int serve(const chat_host::Options& options, std::optional<chat_host::AdminToken> admin_token,
          const chat_host::WorkerLink* worker) {
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  chat_host::release_host_signals();

  chat_host::Metrics metrics(worker ? worker->name() : std::string());
  const chat_host::AccessLog access_log(options.log_format);
  chat_host::Router router(std::move(admin_token), options.allowed_origins, metrics);
  chat_host::HttpLimits limits;
  limits.max_connections = options.max_connections;
  limits.idle_timeout = options.idle_timeout;
  limits.pressure_timeout = options.pressure_timeout;
  limits.io_timeout = options.io_timeout;
  limits.shutdown_grace = options.shutdown_grace;
  HttpServer server(io.get_executor(), router, metrics, access_log, limits);

  const unsigned short port = worker ? worker->port() : options.port;
  if (const auto ec = server.listen(options.host, port, worker != nullptr)) {
    std::cerr << "vora_chat_host: cannot listen on " << chat_host::address_text(options.host, port)
              << ": " << ec.message() << "\n";
    return 1;
  }
  const std::string address = chat_host::address_text(server.local_endpoint());

  const chat_host::ConfigSource source{options.config, std::nullopt, options.max_config_bytes};
  // With a database, every host on it serves the newest configuration version
  // it holds and can apply (start_config.hpp); the file (or the embedded
  // default) serves until there is one.
  std::unique_ptr<chat_host::ConfigVersionStore> versions;
  const std::string instance = instance_name(options, worker);
  if (options.database_url && options.instance.empty() && options.port == 0) {
    host_log::warning(host_logger(),
                      "With --port 0 every host on this machine has the name " + instance +
                          " in the database's record of applied configuration versions: give "
                          "each its own with --instance (or VORA_INSTANCE)");
  }
  chat_host::PluginModules modules;
  chat_host::StartConfig start;
  {
    std::string problem;
    const char* doing = "cannot open the database";
    try {
      if (options.database_url) {
        versions = std::make_unique<chat_host::ConfigVersionStore>(*options.database_url);
        doing = "cannot choose the configuration version to start from";
      }
      start = chat_host::choose_start_config(source, versions.get(), options.publish_config,
                                             instance, modules);
    } catch (const chat_host::ConfigStoreError& e) {
      problem = std::string(doing) + ", PostgreSQL at " +
                chat_host::mask_password(*options.database_url) + ": " + e.what();
    } catch (const chat_host::StartError& e) {
      problem = e.what();
    }
    if (!problem.empty()) {
      host_log::warning(host_logger(), "Cannot start: " + problem);
      return 1;
    }
  }
  const chat_host::ConfigSource& start_source = start.source;
  chat_host::HostConfig config = std::move(start.config);
  const std::string publisher = publisher_name();
  if (versions && start_source.published && start_source.published->version == 0) {
    std::string problem;
    try {
      config.version = versions->publish(start_source.published->text, publisher,
                                         start_source.base_dir().string());
      config.source = "configuration version " + std::to_string(config.version);
      versions->record_apply(instance, config.version, chat_host::ApplyState::applying, {});
    } catch (const chat_host::ConfigStoreError& e) {
      problem = e.what();
    }
    if (!problem.empty()) {
      host_log::warning(host_logger(), "Cannot start: " + problem);
      return 1;
    }
  }
  host_log::info(host_logger(), "Configuration read: " + config.source);
  // Until the pipelines are built, a start that gives up forgets its record.
  chat_host::StartAttempt attempt(versions.get(), instance, config.version);

  if (options.database_url &&
      chat_host::mask_password(*options.database_url) != *options.database_url) {
    host_log::warning(host_logger(),
                      "--database-url holds a password, which other users of this machine can "
                      "read in the process list: use VORA_DATABASE_URL, PGPASSFILE or ~/.pgpass");
  }
  std::optional<chat_host::StoragePool> storage;
  try {
    storage.emplace(
        chat_host::open_storage({options.data_dir, options.database_url, options.storage_threads}),
        options.storage_threads);
  } catch (const std::exception& e) {
    host_log::warning(host_logger(), std::string("Cannot start: ") + e.what());
    return 1;
  }
  host_log::info(host_logger(), "Conversations kept in " + storage->storage().description);
  for (const std::string& warning : storage->storage().warnings) {
    host_log::warning(host_logger(), warning);
  }
  if (const auto fault = storage->storage().current_fault()) {
    host_log::warning(host_logger(),
                      "Conversations and user keys cannot be stored; /readyz "
                      "answers 503 until this is fixed and the host restarted: " +
                          *fault);
  }
  chat_host::UserKeys user_keys(*storage);
  // Takes personal data out of what conversations send to pipelines; its
  // mappings live in the same storage.
  auto anonymizer =
      std::make_shared<chat_host::ConversationAnonymizer>(*storage->storage().anonymizer);

  // The handler keeps the AppConfig and hands it to plugins as a service, and
  // the chat-history storage, which it passes on to pipeline builders.
  std::unique_ptr<vp::PipelineHandler> handler;
  try {
    handler = std::make_unique<vp::PipelineHandler>(
        std::make_shared<const vp::AppConfig>(config.app_config), storage->storage().chat);
  } catch (const std::exception& e) {
    host_log::warning(host_logger(), std::string("Cannot start: ") + e.what());
    return 1;
  }

  // The modules' factories take no host arguments: what the plugins need of
  // the host reaches them as a service. The manager creates the plugins in
  // module order when it initializes.
  Plugins plugins(*handler);
  // Its config_dir follows the configuration served (ChatService::apply).
  const auto plugin_context = std::make_shared<chat_host::PluginContext>(
      chat_host::PluginContext{start_source.base_dir(), modules.tools()});
  plugins.add_service(std::shared_ptr<const chat_host::PluginContext>(plugin_context));
  try {
    modules.use(config.plugin_modules, plugins);
  } catch (const vp::host::ModuleLoadError& e) {
    host_log::warning(host_logger(), "Cannot start: " + config.source + ": " + e.what());
    return 1;
  }

  // Reloads read and check their file here, off the event loop: threads of
  // their own, so that a reload neither waits behind slow storage calls nor
  // takes a storage thread (those match the database connections).
  chat_host::BlockingPool blocking(2, chat_host::BlockingPool::Priority::background);
  ChatService service(*handler, blocking, plugins, modules, source, std::move(config));
  service.share_plugin_context(plugin_context);
  chat_host::OpenAIApi openai(service);
  chat_host::ConversationApi conversations(service, *storage, user_keys, anonymizer);
  openai.hold_to_limits(conversations.limiter());
  chat_host::UsageMeter usage_meter(&metrics);
  chat_host::UsageAccounting usage(usage_meter, *storage, options.usage_flush_interval);
  chat_host::UsageApi usage_api(usage);
  service.meter_usage(&usage_meter);
  router.attach(service, openai, conversations);
  chat_host::ConfigApi config_api(service, blocking, versions.get());
  router.attach_config(config_api);
  // A configuration published over HTTP may be as large as one read from a file.
  router.take_configurations_up_to(static_cast<std::size_t>(options.max_config_bytes));
  router.attach_usage(usage_api);
  router.watch_storage(storage->storage().fault);

  std::optional<chat_host::ConfigFollower> follower;
  if (versions) {
    service.follow_versions(
        [&blocking, &versions = *versions, publisher](
            const std::string& text,
            const std::filesystem::path& base_dir) -> asio::awaitable<std::int64_t> {
          auto job = [&versions, &text, publisher, base = base_dir.string()] {
            return versions.publish(text, publisher, base);
          };
          co_return co_await blocking.run(std::move(job));
        },
        options.publish_config);
    // A configuration to publish is built in a process of its own first: a
    // module that crashes while it builds must not take every host down.
    service.check_builds(
        [&blocking, config_file = options.config, max_bytes = options.max_config_bytes](
            const std::string& text,
            const std::filesystem::path& base_dir) -> asio::awaitable<std::string> {
          auto job = [&config_file, &text, &base_dir, max_bytes] {
            return chat_host::build_in_child(config_file, max_bytes, text, base_dir,
                                             std::chrono::seconds(120));
          };
          co_return co_await blocking.run(std::move(job));
        });
    service.record_applies([&blocking, &versions = *versions, instance](
                               std::int64_t version, chat_host::ApplyState state,
                               const std::string& detail) -> asio::awaitable<void> {
      co_await record_apply(blocking, versions, instance, version, state, detail);
    });
    follower.emplace(
        io.get_executor(), blocking, *versions, *options.database_url,
        [&service] { return service.served_version(); },
        [&service](chat_host::ConfigVersion version) -> asio::awaitable<bool> {
          const std::int64_t number = version.number;
          co_await service.apply_published(number, std::move(version.document),
                                           std::move(version.base_dir));
          co_return service.served_version() == number;
        });
    follower->skip_through(start.skipped_through);
    metrics.follow_config_versions([&service, &follower] {
      return chat_host::Metrics::ConfigVersions{service.served_version(), follower->newest_seen()};
    });
  } else if (worker) {
    // Without a database the other workers hear of a reload from the
    // supervisor; with one, they follow the version it published.
    router.on_applied_reload([worker] { worker->reloaded(); });
  }

  // Everything that can stop the start is behind: only now does the host say
  // that it listens, and only now does it accept connections.
  if (worker) {
    worker->listening();  // the supervisor prints the line once every worker listens
  } else {
    // The one line on standard output: a test or a supervisor reads the port here.
    std::cout << "listening on " << address << std::endl;
  }
  host_log::info(host_logger(), "Listening on " + address + "; building pipelines");
  asio::co_spawn(io, server.serve(), [](std::exception_ptr error) {
    if (error) host_log::warning(host_logger(), "The accept loop ended with an error");
  });
  int exit_code = 1;
  // The version started from is recorded applied or failed once the
  // pipelines are built, or the attempt stays unfinished if the host ends.
  std::function<asio::awaitable<void>(bool, const std::string&)> settle_start;
  if (versions && config.version > 0) {
    settle_start = [&blocking, &versions = *versions, instance, version = config.version](
                       bool applied, const std::string& detail) -> asio::awaitable<void> {
      co_await record_apply(
          blocking, versions, instance, version,
          applied ? chat_host::ApplyState::applied : chat_host::ApplyState::failed, detail);
    };
  }
  attempt.settle();
  asio::co_spawn(
      io,
      run_host(Host{plugins, server, router, service, signals, address, options.start_delay, worker,
                    follower ? &*follower : nullptr, *storage, usage, std::move(settle_start)}),
      [&exit_code](std::exception_ptr error, int code) {
        if (!error) {
          exit_code = code;
          return;
        }
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          host_log::warning(host_logger(), std::string("The host failed: ") + e.what());
        } catch (...) {
          host_log::warning(host_logger(), "The host failed");
        }
      });
  // A handler that throws (an allocation failing inside a read, say) costs its
  // own operation; the loop goes on serving the others.
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      host_log::warning(host_logger(), std::string("An operation failed: ") + e.what());
    }
  }
  return exit_code;
}

}  // namespace
