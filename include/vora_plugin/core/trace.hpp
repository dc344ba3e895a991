/// @file
/// Text of a caught error, for log lines.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "vora_plugin/export.hpp"

namespace vora_plugin {

/// The trace text of a caught error: its type name and message, then each
/// nested cause (std::nested_exception) on a line of its own, e.g.
///   "vora_plugin::KeyError: 'credentials'\n  caused by: std::runtime_error: boom"
/// An error that is not a std::exception is named by its type ("int",
/// "demo::Oops"), or "unknown error" when its type cannot be had.
VORA_PLUGIN_EXPORT std::string trace_text(const std::exception_ptr& error);

/// The readable (demangled) name of a C++ type, e.g. "demo::WeatherTool".
VORA_PLUGIN_EXPORT std::string type_name(const std::type_info& type);

/// The message of a caught error (`what()`), or "unknown error".
VORA_PLUGIN_EXPORT std::string error_message(const std::exception_ptr& error);

}  // namespace vora_plugin
