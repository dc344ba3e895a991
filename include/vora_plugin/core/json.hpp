/// @file
/// Conversion between JSON text and `Value`.
///
/// Objects become `Map`s in the order of their keys (a repeated key keeps its
/// first place and its last value), arrays become `List`s, integers that fit
/// 64 bits become integers, other numbers doubles.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin {

/// Deepest nesting of arrays and objects that parse_json accepts.
inline constexpr std::size_t kMaxJsonDepth = 256;

/// Parses JSON text: all of `text`, NUL bytes included (a raw NUL is a fault,
/// inside a string or out; an escaped `\u0000` is kept). Throws ValueError
/// naming the line and column of the first fault and its kind ("invalid JSON at
/// line 3, column 7: number out of range"); the message never quotes the text
/// itself.
VORA_PLUGIN_EXPORT Value parse_json(std::string_view text);

/// Reads and parses a JSON file. Throws ValueError naming the file when it
/// cannot be read or does not parse.
VORA_PLUGIN_EXPORT Value load_json_file(const std::filesystem::path& path);

/// JSON text of a value; `indent` < 0 gives the compact form. Host objects and
/// classes are written as their text form (a string).
VORA_PLUGIN_EXPORT std::string dump_json(const Value& value, int indent = -1);

}  // namespace vora_plugin
