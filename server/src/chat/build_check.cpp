/*
 * Checks a configuration before it is used, either by reading it only or by really building its
 * pipelines. build_in_child starts this same executable with --check-build, writes the
 * configuration to its stdin and gathers its output through a second pipe, so a crash or hang
 * while building stays in the child. run_build_check is the other end: it reads stdin, loads the
 * modules, builds, and reports by exit status, which build_in_child interprets. run_config_check
 * builds nothing and gives its exit statuses other meanings.
 */
#include "chat/build_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

#include "chat/host_config.hpp"
#include "chat/plugin_modules.hpp"
#include "vora_chat_host/plugin_context.hpp"
#include "vora_plugin/host/module_loader.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"
#include "vora_plugin/storage/sqlite_storage.hpp"

extern char** environ;

namespace chat_host {

namespace vp = vora_plugin;

namespace {

// Reads `source` with its modules into `config` as a reload would, or prints
// why it cannot (in the reload's words) and says so.
bool read_or_report(const ConfigSource& source, PluginModules& modules, HostConfig& config) {
  // Only these two exceptions count as a refused configuration; others pass through to the caller.
  // The load error gets the source's description in front, a ConfigError is printed as it is.
  try {
    config = read_config_with_modules(source, modules, ConfigUse::reload);
    return true;
  } catch (const ConfigError& e) {
    std::cout << e.what() << "\n";
  } catch (const vp::host::ModuleLoadError& e) {
    std::cout << source.describe() << ": " << e.what() << "\n";
  }
  return false;
}

}  // namespace

// Returns 2 when the configuration cannot be read or its modules cannot be used, 1 when a pipeline
// was not built, and 0 otherwise. build_in_child depends on this split.
int run_build_check(const Options& options) {
  // Reads to end of file, so the sender must close its end of the pipe before anything is checked.
  const std::string text((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
  const ConfigSource source{
      options.config,
      ConfigSource::Published{0, text, options.check_base_dir.value_or(std::filesystem::path())},
      options.max_config_bytes};
  PluginModules modules;
  HostConfig config;
  if (!read_or_report(source, modules, config)) return 2;

  // An in-memory database, so what the build stores is gone when the process ends.
  auto storage =
      std::make_shared<vp::storage::SqliteStorage>(vp::storage::SqliteOptions{":memory:"});
  vp::PipelineHandler handler(std::make_shared<const vp::AppConfig>(config.app_config), storage);
  PluginModules::Plugins plugins(handler);
  plugins.add_service(
      std::make_shared<const PluginContext>(PluginContext{source.base_dir(), modules.tools()}));
  try {
    modules.use(config.plugin_modules, plugins);
  } catch (const vp::host::ModuleLoadError& e) {
    std::cout << source.describe() << ": " << e.what() << "\n";
    return 2;
  }
  // run() returns once the coroutine has finished and no work is left, which is why the lambdas
  // may capture locals by reference. If initialize() throws, shutdown() is skipped and the
  // completion handler keeps the exception for the code below.
  boost::asio::io_context io(1);
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await plugins.initialize();
        co_await plugins.shutdown();
      },
      [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cout << "building the pipelines failed: " << e.what() << "\n";
    }
    return 1;
  }
  // An initialize() that ends without an exception is not taken as proof: each configured model is
  // looked up in the cache. The loop goes on after a miss, so every missing pipeline is named.
  int code = 0;
  for (const auto& [chatbot_id, definition] : config.app_config.chatbots.map) {
    for (const std::string& model_id : config.model_ids(chatbot_id)) {
      if (vp::PipelineHandler::has_cached_pipeline(chatbot_id, model_id)) continue;
      std::cout << "chatbot `" << chatbot_id << "` model `" << model_id
                << "`: no pipeline was built\n";
      code = 1;
    }
  }
  return code;
}

// `options.check_config` must be set. Returns 1 when the configuration cannot be read, 2 when it
// can but something is missing, and 0 otherwise.
int run_config_check(const Options& options) {
  const ConfigSource source{*options.check_config, std::nullopt, options.max_config_bytes};
  PluginModules modules;
  HostConfig config;
  if (!read_or_report(source, modules, config)) return 1;
  // What a start runs without (and warns about) and a reload that changes
  // the chatbot refuses.
  for (const ConfigFault& missing : config.missing) {
    std::cout << source.describe() << ": " << missing.text() << "\n";
  }
  std::size_t models = 0;
  for (const auto& [chatbot_id, definition] : config.app_config.chatbots.map) {
    models += config.model_ids(chatbot_id).size();
  }
  std::cout << source.describe() << ": " << config.app_config.chatbots.map.size()
            << " chatbots and " << models << " models checked"
            << (config.missing.empty() ? ", no fault found"
                                       : "; a start runs without what is missing, a reload "
                                         "that changes those chatbots is refused")
            << "\n";
  return config.missing.empty() ? 0 : 2;
}

namespace {

// Expects a status from waitpid for a process that has ended. Signal 9 gives "was killed by signal
// 9 (SIGKILL)"; a number without a known abbreviation is given alone.
std::string exit_text(int status) {
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* name = sigabbrev_np(number);
    return "was killed by signal " + std::to_string(number) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// The last line of `text` that holds anything, for a message.
std::string last_line(const std::string& text) {
  // For "a\nbc\n\n", `end` is 3 (the 'c') and `start` is 1, so 2 characters from index 2 are
  // returned: "bc". Text of only blanks and newlines gives an empty string.
  std::size_t end = text.find_last_not_of("\n ");
  if (end == std::string::npos) return {};
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// Owns both descriptors. -1 marks a closed end, which keeps the destructor from closing it twice
// and tells the loop in build_in_child which ends are still open.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_end(int which) {
    if (fds[which] >= 0) ::close(fds[which]);
    fds[which] = -1;
  }
};

}  // namespace

// Returns an empty string when the configuration may be used, else the reason it may not. Blocks
// the calling thread while the child runs.
std::string build_in_child(const std::optional<std::filesystem::path>& config,
                           std::uintmax_t max_bytes, const std::string& text,
                           const std::filesystem::path& base_dir, std::chrono::seconds timeout) {
  Pipe input, output;
  // Close-on-exec keeps the child from inheriting the parent's ends; holding the write end of its
  // own stdin, it would never see end of file. The copies made by dup2 below do not carry the
  // flag.
  if (::pipe2(input.fds, O_CLOEXEC) != 0 || ::pipe2(output.fds, O_CLOEXEC) != 0) {
    return std::string("cannot start the build check: ") + std::strerror(errno);
  }
  std::vector<std::string> args{"/proc/self/exe", "--check-build", "--log-level", "warning"};
  if (config) args.insert(args.end(), {"--config", config->string()});
  args.insert(args.end(), {"--max-config-size", std::to_string(max_bytes)});
  if (!base_dir.empty()) args.insert(args.end(), {"--base-dir", base_dir.string()});
  // argv points into the strings of `args`, so `args` must be complete by now: growing it could
  // move them.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.fds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.fds[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A spawned process inherits the signal mask and ignored signals. The child gets an empty mask
  // and the default SIGPIPE action, whatever the host has set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so errno is not used here.
  if (spawned != 0) return std::string("cannot start the build check: ") + std::strerror(spawned);
  // The child's ends are closed here; with the output's write end still open in this process, read
  // would never report end of file.
  input.close_end(0);
  output.close_end(1);
  ::fcntl(input.fds[1], F_SETFL, O_NONBLOCK);

  // Feeds the configuration and collects what the check says, until it
  // closes its output or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string said;
  std::size_t written = 0;
  bool timed_out = false;
  char buffer[4096];
  while (output.fds[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // Both pipes are served in one loop. Writing the whole text first could block both processes,
    // the child on a full output pipe and this one on a full input pipe.
    pollfd fds[2] = {{output.fds[0], POLLIN, 0}, {input.fds[1], POLLOUT, 0}};
    const nfds_t count = input.fds[1] >= 0 ? 2 : 1;
    // Waits at most a second, then the time left is worked out again: 2500 ms are spent as about
    // 1000, 1000 and 500.
    if (::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 &&
        errno != EINTR) {
      break;
    }
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // A pipe may take only part of the text, so each write goes on from `written`. Closing the
      // end after the last byte is what lets the child start; an empty text closes it on the first
      // pass.
      const ssize_t n = ::write(input.fds[1], text.data() + written, text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == text.size()) input.close_end(1);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(output.fds[0], buffer, sizeof buffer);
      if (n <= 0) {
        // Past 64 KiB the output is still read but dropped, because a child blocked on a full pipe
        // would never end.
        output.close_end(0);
      } else if (said.size() < 64 * 1024) {
        said.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // The kill must come before waitpid, which would otherwise wait for a child that may never end.
  // waitpid also reaps it, so no zombie is left.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    return "building it did not end within " + std::to_string(timeout.count()) +
           " s, so the check was stopped";
  }
  // Status 1 passes too: a pipeline that could not be built does not refuse the configuration.
  // Status 2, any other status or a death by signal does, with the child's last line as the
  // detail.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)) return {};
  const std::string line = last_line(said);
  return "the process that built it " + exit_text(status) + (line.empty() ? "" : ": " + line);
}

}  // namespace chat_host
