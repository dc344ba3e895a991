/// @file
/// The host's logger factory: named loggers with the levels `info` and `warning`.
///
/// Every logger writes to one shared set of sinks (standard error by default),
/// so a host or a test can redirect all library logging in one place
/// (`LogCapture`). Loggers are cheap handles; the same name
/// always gives the same logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vora_plugin/export.hpp"

namespace spdlog {
class logger;
}

namespace vora_plugin::host {

/// The two levels of log lines.
enum class LogLevel { info, warning };

/// A named logger. Logging never fails the caller: a sink that fails (a closed
/// or broken standard error, a sink that throws) is reported on standard error
/// and the line is dropped for it; the other sinks still get the line.
class VORA_PLUGIN_EXPORT Logger {
 public:
  void info(std::string_view text) const noexcept;
  void warning(std::string_view text) const noexcept;
  /// True when a line of `level` would reach the sinks, i.e. it is not below
  /// the level of `LoggerManager::set_level`: a caller may then skip making a
  /// line that would be dropped. Never fails, allocates nothing.
  bool enabled(LogLevel level) const noexcept;
  const std::string& name() const;

 private:
  friend class LoggerManager;
  explicit Logger(std::shared_ptr<spdlog::logger> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<spdlog::logger> impl_;
};

/// Hands out loggers. Asked with no name it gives the default logger, "root".
class VORA_PLUGIN_EXPORT LoggerManager {
 public:
  LoggerManager() = default;
  Logger get_logger() const;
  Logger get_logger(std::string_view name) const;

  /// Lines below `minimum` are dropped by every logger, the library's own and
  /// captures included (`info`, the default, keeps everything). Safe to call
  /// from any thread.
  static void set_level(LogLevel minimum) noexcept;

  /// Every line written to standard error from now on carries `label`, in
  /// brackets, before the logger's name; an empty label takes it away again.
  /// For a host whose processes share one standard error, so that each line
  /// says which process wrote it. Captures get the lines unchanged.
  static void set_process_label(std::string_view label);
};

}  // namespace vora_plugin::host
