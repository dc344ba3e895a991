// The host's logger factory: named loggers with the levels `info` and `warning`.
//
// Every logger writes to one shared set of sinks (standard error by default),
// so a host or a test can redirect all library logging in one place
// (`LogCapture`, `set_log_sinks`). Loggers are cheap handles; the same name
// always gives the same logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace vora_plugin::host {

// A named logger. A sink failure propagates from `info`/`warning` as the
// sink's exception; callers that must not fail guard their own calls.
class Logger {
 public:
  void info(std::string_view text) const;
  void warning(std::string_view text) const;
  const std::string& name() const;

 private:
  friend class LoggerManager;
  explicit Logger(std::shared_ptr<spdlog::logger> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<spdlog::logger> impl_;
};

// Hands out loggers. Asked with no name it gives the default logger, "root".
class LoggerManager {
 public:
  LoggerManager() = default;
  Logger get_logger() const;
  Logger get_logger(std::string_view name) const;
};

}  // namespace vora_plugin::host
