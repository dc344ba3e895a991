// Text of a caught error, for log lines.
#pragma once

#include <exception>
#include <string>

namespace vora_plugin {

// The trace text of a caught error: its type name and message, then each
// nested cause (std::nested_exception) on a line of its own, e.g.
//   "vora_plugin::KeyError: 'credentials'\n  caused by: std::runtime_error: boom"
// An error that is not a std::exception is named "unknown error".
std::string trace_text(const std::exception_ptr& error);

// The message of a caught error (`what()`), or "unknown error".
std::string error_message(const std::exception_ptr& error);

}  // namespace vora_plugin
