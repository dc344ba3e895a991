/*
 * Passes lines to a library logger without letting an exception escape, and holds the process-wide
 * level that `info` checks first.
 */
#include "host_log.hpp"

#include <atomic>

namespace chat_host::host_log {

namespace {
std::atomic<LogLevel> threshold{LogLevel::info};
}

void set_level(LogLevel level) noexcept { threshold = level; }

bool enabled(LogLevel level) noexcept {
  // Relies on LogLevel's values rising with severity.
  return static_cast<int>(level) >= static_cast<int>(threshold.load());
}

void info(const vora_plugin::host::Logger& logger, std::string_view text) noexcept {
  if (!enabled(LogLevel::info)) return;
  try {
    logger.info(text);
  } catch (...) {
  }
}

// Does not consult the threshold, so `set_level` cannot silence warnings here.
void warning(const vora_plugin::host::Logger& logger, std::string_view text) noexcept {
  try {
    logger.warning(text);
  } catch (...) {
  }
}

}  // namespace chat_host::host_log
