/*
 * Filters the host's lines by one atomic threshold, shared by all threads, and swallows what a
 * logger throws, since an exception leaving these noexcept functions would end the process.
 */
#include "common/host_log.hpp"

#include <atomic>

namespace chat_host::host_log {

namespace {
std::atomic<LogLevel> threshold{LogLevel::info};
}

void set_level(LogLevel level) noexcept {
  threshold = level;
  // The library's loggers (the handler's among them) follow the same level.
  vora_plugin::host::LoggerManager::set_level(level == LogLevel::warning
                                                  ? vora_plugin::host::LogLevel::warning
                                                  : vora_plugin::host::LogLevel::info);
}

bool enabled(LogLevel level) noexcept {
  // Relies on LogLevel listing info before warning.
  return static_cast<int>(level) >= static_cast<int>(threshold.load());
}

void info(const vora_plugin::host::Logger& logger, std::string_view text) noexcept {
  if (!enabled(LogLevel::info)) return;
  try {
    logger.info(text);
  } catch (...) {
  }
}

void warning(const vora_plugin::host::Logger& logger, std::string_view text) noexcept {
  // No level check is needed: warning is the highest threshold, so enabled() would hold.
  try {
    logger.warning(text);
  } catch (...) {
  }
}

}  // namespace chat_host::host_log
