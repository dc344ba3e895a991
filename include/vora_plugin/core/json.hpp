/// @file
/// Conversion between JSON text and `Value`.
///
/// Objects become `Map`s in the order of their keys (a repeated key keeps its
/// first place and its last value), arrays become `List`s, integers that fit
/// 64 bits become integers, other numbers doubles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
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

/// Parses JSON text as parse_json does, with the same faults and messages, but
/// of a top-level object builds only the members named in `members`: the others
/// are checked and dropped unbuilt. Any other top-level value is built whole.
/// For a request body of which a few fields are read.
VORA_PLUGIN_EXPORT Value parse_json(std::string_view text,
                                    std::span<const std::string_view> members);

/// Reads and parses a JSON file. Throws ValueError naming the file when it
/// cannot be read or does not parse.
VORA_PLUGIN_EXPORT Value load_json_file(const std::filesystem::path& path);

/// JSON text of a value; `indent` < 0 gives the compact form. Host objects and
/// classes are written as their text form (a string). Strings are written as
/// UTF-8 in which only `"` (as `\"`), the backslash and the control characters
/// (`\n`, `\u001f`, ...) are escaped; ill-formed UTF-8 becomes U+FFFD. Doubles
/// take their shortest round-trip form, with `.0` when integral (`1.0`,
/// `1e+20`); NaN and infinities are written `null`.
VORA_PLUGIN_EXPORT std::string dump_json(const Value& value, int indent = -1);

/// Appends compact JSON text to a string it borrows, byte for byte as
/// dump_json writes the same values, so that an answer can be written straight
/// from the data it shows without building a Value first. It puts in the commas
/// and colons; the caller closes what it opens and gives a key before each
/// value inside an object (nothing checks that). The string must outlive the
/// writer. Short of ill-formed UTF-8 and host objects, nothing is allocated but
/// the string's own growth.
class VORA_PLUGIN_EXPORT JsonWriter {
 public:
  explicit JsonWriter(std::string& out) noexcept : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t number);
  JsonWriter& number(double number);
  JsonWriter& boolean(bool flag);
  JsonWriter& null();
  /// Any value, lists and maps included.
  JsonWriter& value(const Value& value);

 private:
  void separate();

  std::string& out_;
  bool after_item_ = false;  // a comma goes before the next key or item
};

}  // namespace vora_plugin
