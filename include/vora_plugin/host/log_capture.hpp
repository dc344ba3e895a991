/// @file
/// Redirecting the log lines of every logger, for tests and for hosts that
/// collect logs themselves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vora_plugin/export.hpp"
#include "vora_plugin/host/logger.hpp"

namespace vora_plugin::host {

struct VORA_PLUGIN_EXPORT LogRecord {
  std::string logger;
  LogLevel level;
  std::string text;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

/// While alive, every log line of every logger is recorded here instead of going
/// to the sinks in place before. Captures nest and may end in any order: the
/// line goes to the one begun last of those alive, and once none is alive, to
/// the sinks in place before the first began.
class VORA_PLUGIN_EXPORT LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  /// The texts only, in order.
  std::vector<std::string> texts() const;
  /// "WARNING <text>" / "INFO <text>" lines, in order: convenient for exact comparison.
  std::vector<std::string> lines() const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// While alive, every log line of every logger goes to a sink that throws
/// std::runtime_error("log sink failed"); the log calls report the failure and
/// carry on. It takes its turn among the captures in the order begun.
class VORA_PLUGIN_EXPORT FailingLogSink {
 public:
  FailingLogSink();
  ~FailingLogSink();
  FailingLogSink(const FailingLogSink&) = delete;
  FailingLogSink& operator=(const FailingLogSink&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vora_plugin::host
