// Logging for the host's own lines. A log line must never take the host down:
// a failing sink (a closed pipe, a full disk) loses the line and nothing else.
// Lines below the level chosen by --log-level / VORA_LOG_LEVEL are dropped,
// the library's included.
#pragma once

#include <string_view>

#include "common/command_line.hpp"
#include "vora_plugin/host/logger.hpp"

namespace chat_host::host_log {

void set_level(LogLevel level) noexcept;
bool enabled(LogLevel level) noexcept;

void info(const vora_plugin::host::Logger& logger, std::string_view text) noexcept;
void warning(const vora_plugin::host::Logger& logger, std::string_view text) noexcept;

}  // namespace chat_host::host_log
