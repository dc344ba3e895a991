#include "vora_plugin/host/logger.hpp"

#include <pthread.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <unistd.h>

#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "vora_plugin/host/log_capture.hpp"

namespace vora_plugin::host {

namespace {

// Writes to standard error with write(2), dropping what cannot be written: a
// closed descriptor, a full non-blocking pipe, a reader that went away. A
// write to a broken pipe raises SIGPIPE, which ends the process unless handled;
// it is blocked in this thread for the write and a SIGPIPE the write caused is
// taken back before it is unblocked, so the host's own handling is untouched.
void write_stderr(const char* data, std::size_t size) noexcept {
  const int saved_errno = errno;
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  const bool blocked = pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous) == 0;
  sigset_t pending;
  sigemptyset(&pending);
  const bool was_pending = blocked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  bool broken_pipe = false;
  while (size > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      break;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  if (blocked) {
    if (broken_pipe && !was_pending) {
      const timespec no_wait{};
      while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  errno = saved_errno;
}

class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    write_stderr(line.data(), line.size());
  }
  void flush_() override {}
};

// The one sink every logger writes to. It passes each line to the sinks in
// place when the first logger was made, or, while captures are alive, to the
// one begun last of those still alive. A capture may end in any order: it
// takes out its own sink only.
class RoutingSink final : public spdlog::sinks::sink {
 public:
  explicit RoutingSink(std::vector<spdlog::sink_ptr> destinations)
      : destinations_(std::move(destinations)) {}

  // Every destination gets the line, even when one before it fails; the first
  // failure is then rethrown for the logger's error handler.
  void log(const spdlog::details::log_msg& msg) override {
    std::exception_ptr failure;
    for (const auto& sink : current()) {
      try {
        if (sink->should_log(msg.level)) sink->log(msg);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  void flush() override {
    for (const auto& sink : current()) sink->flush();
  }

  // Each destination formats its lines itself.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void begin_override(spdlog::sink_ptr sink) {
    std::lock_guard lock(mutex_);
    overrides_.push_back(std::move(sink));
  }

  void end_override(const spdlog::sink_ptr& sink) {
    std::lock_guard lock(mutex_);
    std::erase(overrides_, sink);
  }

 private:
  // Held inline: a line costs no allocation on its way to the sinks.
  using Sinks = boost::container::small_vector<spdlog::sink_ptr, 2>;

  Sinks current() const {
    std::lock_guard lock(mutex_);
    if (!overrides_.empty()) return Sinks{overrides_.back()};
    return Sinks(destinations_.begin(), destinations_.end());
  }

  mutable std::mutex mutex_;
  const std::vector<spdlog::sink_ptr> destinations_;
  std::vector<spdlog::sink_ptr> overrides_;  // in the order begun
};

// The pattern of standard error's lines, with a process label or without.
std::string stderr_pattern(std::string_view label) {
  std::string pattern = "%Y-%m-%d %H:%M:%S.%e %^%l%$ ";
  if (!label.empty()) {
    pattern += '[';
    for (const char c : label) {
      if (c == '%') pattern += '%';  // a literal percent sign in an spdlog pattern
      pattern += c;
    }
    pattern += "] ";
  }
  return pattern + "[%n] %v";
}

std::shared_ptr<StderrSink> stderr_sink() {
  static const auto sink = [] {
    auto err = std::make_shared<StderrSink>();
    err->set_pattern(stderr_pattern({}));
    return err;
  }();
  return sink;
}

const std::shared_ptr<RoutingSink>& shared_sink() {
  static const auto sink =
      std::make_shared<RoutingSink>(std::vector<spdlog::sink_ptr>{stderr_sink()});
  return sink;
}

// A sink that failed is reported on standard error, at most once a second
// with the count of failures so far; the log call itself goes on.
void report_sink_failure(const std::string& logger, const std::string& message) noexcept {
  try {
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point last_report;
    static std::size_t failures = 0;
    std::lock_guard lock(mutex);
    ++failures;
    const auto now = std::chrono::steady_clock::now();
    if (failures > 1 && now - last_report < std::chrono::seconds(1)) return;
    last_report = now;
    const std::string line = "log sink failed (" + std::to_string(failures) + " so far) [" +
                             logger + "]: " + message + "\n";
    write_stderr(line.data(), line.size());
  } catch (...) {
  }
}

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::lock_guard lock(mutex);
  auto it = loggers.find(name);
  if (it != loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  logger->set_level(spdlog::level::info);
  // A failing sink must not fail the caller: the failure is reported instead.
  logger->set_error_handler(
      [name](const std::string& message) { report_sink_failure(name, message); });
  loggers.emplace(name, logger);
  return logger;
}

template <class F>
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(F callback) : callback_(std::move(callback)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { callback_(msg); }
  void flush_() override {}

 private:
  F callback_;
};

// Routes every line to `sink` for a scope.
class SinkOverride {
 public:
  explicit SinkOverride(spdlog::sink_ptr sink) : sink_(std::move(sink)) {
    shared_sink()->begin_override(sink_);
  }
  ~SinkOverride() { shared_sink()->end_override(sink_); }
  SinkOverride(const SinkOverride&) = delete;
  SinkOverride& operator=(const SinkOverride&) = delete;

 private:
  spdlog::sink_ptr sink_;
};

// spdlog hands a sink's std::exception to the error handler but rethrows
// anything else; nothing of either reaches the caller.
template <class F>
void log_guarded(F&& log) noexcept {
  try {
    log();
  } catch (...) {
  }
}

}  // namespace

void Logger::info(std::string_view text) const noexcept {
  log_guarded([&] { impl_->info(text); });
}
void Logger::warning(std::string_view text) const noexcept {
  log_guarded([&] { impl_->warn(text); });
}
bool Logger::enabled(LogLevel level) const noexcept {
  const auto spd = level == LogLevel::warning ? spdlog::level::warn : spdlog::level::info;
  return impl_->should_log(spd) && shared_sink()->should_log(spd);
}
const std::string& Logger::name() const { return impl_->name(); }

Logger LoggerManager::get_logger() const { return Logger(make_logger("root")); }

void LoggerManager::set_level(LogLevel minimum) noexcept {
  shared_sink()->set_level(minimum == LogLevel::warning ? spdlog::level::warn
                                                        : spdlog::level::info);
}
void LoggerManager::set_process_label(std::string_view label) {
  stderr_sink()->set_pattern(stderr_pattern(label));
}

Logger LoggerManager::get_logger(std::string_view name) const {
  return Logger(make_logger(std::string(name)));
}

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
  std::unique_ptr<SinkOverride> route;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto callback = [weak = std::weak_ptr<State>(state_)](const spdlog::details::log_msg& msg) {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      state->records.push_back(
          {std::string(msg.logger_name.begin(), msg.logger_name.end()),
           msg.level == spdlog::level::warn ? LogLevel::warning : LogLevel::info,
           std::string(msg.payload.begin(), msg.payload.end())});
    }
  };
  state_->route =
      std::make_unique<SinkOverride>(std::make_shared<CallbackSink<decltype(callback)>>(callback));
}

LogCapture::~LogCapture() { state_->route.reset(); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const auto& record : records()) out.push_back(record.text);
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& record : records()) {
    out.push_back((record.level == LogLevel::warning ? "WARNING " : "INFO ") + record.text);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

struct FailingLogSink::State {
  std::unique_ptr<SinkOverride> route;
};

FailingLogSink::FailingLogSink() : state_(std::make_shared<State>()) {
  auto callback = [](const spdlog::details::log_msg&) {
    throw std::runtime_error("log sink failed");
  };
  state_->route =
      std::make_unique<SinkOverride>(std::make_shared<CallbackSink<decltype(callback)>>(callback));
}

FailingLogSink::~FailingLogSink() { state_->route.reset(); }

}  // namespace vora_plugin::host
