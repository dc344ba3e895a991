#include "vora_plugin/host/logger.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "vora_plugin/host/log_capture.hpp"

namespace vora_plugin::host {

namespace {

// The one sink every logger writes to; its children are the real destinations.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static const auto sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ [%n] %v");
    dist->add_sink(err);
    return dist;
  }();
  return sink;
}

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::lock_guard lock(mutex);
  auto it = loggers.find(name);
  if (it != loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  logger->set_level(spdlog::level::info);
  // Sink failures reach the caller instead of being printed and dropped.
  logger->set_error_handler([](const std::string& message) { throw std::runtime_error(message); });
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

// Replaces the shared sink's children for a scope, restoring them afterwards.
class SinkSwap {
 public:
  explicit SinkSwap(spdlog::sink_ptr replacement) {
    auto dist = shared_sink();
    saved_ = dist->sinks();
    dist->set_sinks({std::move(replacement)});
  }
  ~SinkSwap() { shared_sink()->set_sinks(saved_); }

 private:
  std::vector<spdlog::sink_ptr> saved_;
};

}  // namespace

void Logger::info(std::string_view text) const { impl_->info(text); }
void Logger::warning(std::string_view text) const { impl_->warn(text); }
const std::string& Logger::name() const { return impl_->name(); }

Logger LoggerManager::get_logger() const { return Logger(make_logger("root")); }
Logger LoggerManager::get_logger(std::string_view name) const {
  return Logger(make_logger(std::string(name)));
}

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
  std::unique_ptr<SinkSwap> swap;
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
  state_->swap =
      std::make_unique<SinkSwap>(std::make_shared<CallbackSink<decltype(callback)>>(callback));
}

LogCapture::~LogCapture() { state_->swap.reset(); }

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
  std::unique_ptr<SinkSwap> swap;
};

FailingLogSink::FailingLogSink() : state_(std::make_shared<State>()) {
  auto callback = [](const spdlog::details::log_msg&) {
    throw std::runtime_error("log sink failed");
  };
  state_->swap =
      std::make_unique<SinkSwap>(std::make_shared<CallbackSink<decltype(callback)>>(callback));
}

FailingLogSink::~FailingLogSink() { state_->swap.reset(); }

}  // namespace vora_plugin::host
