/// @file
/// How the fields of model records convert: each supported member type's
/// `FieldCodec` (from a dynamic value, with the reason when it does not fit, and
/// back), and the small option and result types that records share.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vora_plugin/core/class_handle.hpp"
#include "vora_plugin/core/host_object.hpp"
#include "vora_plugin/core/str_enum.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin {

/// Record options. Only `arbitrary_types_allowed` is used.
struct VORA_PLUGIN_EXPORT ConfigDict {
  // Read at compile time from the record's static `model_config`: Schema's `check_arbitrary`
  // refuses to compile a host-object field unless this is true. It changes nothing at run time.
  bool arbitrary_types_allowed = false;
};

/// A map whose values were each checked to convert to T. The map itself is kept
/// (same identity as the input), so its values are shared, not converted copies.
template <class T>
struct MapOf {
  Map map;
  friend bool operator==(const MapOf& a, const MapOf& b) { return a.map == b.map; }
};

struct VORA_PLUGIN_EXPORT DumpOptions {
  // Leaves out fields whose codec yields null, such as an empty optional. Only the record's own
  // fields are tested; a null inside a map or list that a field holds stays in the dump.
  bool exclude_none = false;
};

/// Why one value failed to convert: `loc` (dotted path below the field, may be
/// empty) and the message.
struct VORA_PLUGIN_EXPORT ConvertIssue {
  // Stays empty when the field's own value is at fault. Container codecs put the index or key
  // here, and Schema::build then puts the field name in front.
  std::string loc;
  std::string message;
};

namespace detail {
VORA_PLUGIN_EXPORT std::string got_kind(const Value& value);
// Container codecs pass an empty `tail` when the item itself failed rather than something nested
// in it.
VORA_PLUGIN_EXPORT std::string join_loc(std::string_view head, std::string_view tail);
// Schema runs map, list and dynamic defaults through this for each record it builds, so that
// changing one record's default does not alter the next one's.
VORA_PLUGIN_EXPORT Value deep_copy(const Value& value);
}  // namespace detail

/// How a value converts to and from a member type. Specialised below for every
/// supported member type; a host may add its own.
template <class T>
struct FieldCodec;

/// True when a field of type T holds host objects (directly or inside a container).
template <class T>
constexpr bool holds_host_objects() {
  // A codec without a `host_object` member counts as false, so scalar codecs need not declare it.
  // A codec added for a type that holds host objects must declare it true, or Schema's
  // compile-time check does not see them.
  if constexpr (requires { FieldCodec<T>::host_object; }) {
    return FieldCodec<T>::host_object;
  } else {
    return false;
  }
}

template <>
struct FieldCodec<Value> {
  // Accepts every value, null included, so it never fills in the issue. The other codecs here
  // return false with a message on a mismatch and leave `out` as it was.
  static bool from_value(const Value& in, Value& out, ConvertIssue&) {
    out = in;
    return true;
  }
  static Value to_value(const Value& v) { return v; }
};

template <>
struct FieldCodec<std::string> {
  static bool from_value(const Value& in, std::string& out, ConvertIssue& issue) {
    if (const auto* s = in.if_string()) {
      out = *s;
      return true;
    }
    issue.message = "Input should be a valid string, got " + detail::got_kind(in);
    return false;
  }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct FieldCodec<bool> {
  static bool from_value(const Value& in, bool& out, ConvertIssue& issue) {
    if (in.is_bool()) {
      out = in.as_bool();
      return true;
    }
    issue.message = "Input should be a valid boolean, got " + detail::got_kind(in);
    return false;
  }
  static Value to_value(bool v) { return Value(v); }
};

// `bool` satisfies std::integral too; excluding it keeps booleans with their own codec, which
// takes no integers.
template <std::integral T>
requires(!std::same_as<T, bool>) struct FieldCodec<T> {
  static bool from_value(const Value& in, T& out, ConvertIssue& issue) {
    if (in.is_int()) {
      const std::int64_t i = in.as_int();
      // std::in_range compares by mathematical value, whatever the signedness of T. For a
      // std::uint16_t member 65535 passes, while 65536 and -1 are refused instead of wrapping in
      // the cast below.
      if (std::in_range<T>(i)) {
        out = static_cast<T>(i);
        return true;
      }
      issue.message = "Input should be an integer in range";
      return false;
    }
    issue.message = "Input should be a valid integer, got " + detail::got_kind(in);
    return false;
  }
  static Value to_value(T v) { return Value(static_cast<std::int64_t>(v)); }
};

template <>
struct FieldCodec<double> {
  static bool from_value(const Value& in, double& out, ConvertIssue& issue) {
    if (in.is_float() || in.is_int()) {
      out = in.as_float();
      return true;
    }
    issue.message = "Input should be a valid number, got " + detail::got_kind(in);
    return false;
  }
  static Value to_value(double v) { return Value(v); }
};

template <>
struct FieldCodec<Map> {
  static bool from_value(const Value& in, Map& out, ConvertIssue& issue) {
    // Only the kind is checked here, not what the map holds; `MapOf<T>` is the member type that
    // checks the values too.
    if (const auto* m = in.if_map()) {
      out = *m;
      return true;
    }
    issue.message = "Input should be a valid dictionary, got " + detail::got_kind(in);
    return false;
  }
  static Value to_value(const Map& v) { return Value(v); }
};

template <>
struct FieldCodec<List> {
  static bool from_value(const Value& in, List& out, ConvertIssue& issue) {
    if (const auto* l = in.if_list()) {
      out = *l;
      return true;
    }
    issue.message = "Input should be a valid list, got " + detail::got_kind(in);
    return false;
  }
  static Value to_value(const List& v) { return Value(v); }
};

template <StrEnumType E>
struct FieldCodec<E> {
  static bool from_value(const Value& in, E& out, ConvertIssue& issue) {
    if (const auto* s = in.if_string()) {
      // A string that names no member falls through to the same message as a value that is no
      // string, so both failures list the valid choices.
      if (auto member = enum_try_from_value<E>(*s)) {
        out = *member;
        return true;
      }
    }
    issue.message = "Input should be " + enum_choices<E>() + ", got " + detail::got_kind(in);
    return false;
  }
  static Value to_value(E v) { return Value(enum_value(v)); }
};

template <class T>
struct FieldCodec<std::optional<T>> {
  static bool from_value(const Value& in, std::optional<T>& out, ConvertIssue& issue) {
    // Null counts as a value here, unlike a missing key: Schema::build does not call the codec for
    // a missing key, so an optional member declared without a default is still a required field.
    if (in.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    // The issue is passed straight through because an optional adds no level to the path.
    // Converting into `inner` first leaves `out` untouched on failure.
    if (!FieldCodec<T>::from_value(in, inner, issue)) return false;
    out = std::move(inner);
    return true;
  }
  static Value to_value(const std::optional<T>& v) {
    return v ? FieldCodec<T>::to_value(*v) : Value();
  }
  // Passes the inner type's answer on, so wrapping a host object in an optional does not get it
  // past the `model_config` check.
  static constexpr bool host_object = holds_host_objects<T>();
};

template <class T>
requires std::derived_from<T, HostObject>
struct FieldCodec<std::shared_ptr<T>> {
  static constexpr bool host_object = true;
  static bool from_value(const Value& in, std::shared_ptr<T>& out, ConvertIssue& issue) {
    if (auto object = in.object_as<T>()) {
      out = std::move(object);
      return true;
    }
    issue.message =
        "Input should be an instance of " + class_of<T>().name() + ", got " + detail::got_kind(in);
    return false;
  }
  static Value to_value(const std::shared_ptr<T>& v) { return v ? Value(v) : Value(); }
};

template <class T>
struct FieldCodec<std::vector<T>> {
  static bool from_value(const Value& in, std::vector<T>& out, ConvertIssue& issue) {
    const auto* list = in.if_list();
    if (list == nullptr) {
      issue.message = "Input should be a valid list, got " + detail::got_kind(in);
      return false;
    }
    // Items gather in a local vector, so `out` is replaced only once every one has converted.
    std::vector<T> items;
    items.reserve(list->size());
    std::size_t index = 0;
    for (const auto& item : *list) {
      T converted{};
      ConvertIssue inner;
      if (!FieldCodec<T>::from_value(item, converted, inner)) {
        // Each level puts its index before the inner path. For a list of integer lists, `[[1], [2,
        // "x"]]` fails inside at index 1 and outside at index 1, giving `1.1`. The first bad item
        // ends the conversion, so a field reports one issue at most.
        issue.loc = detail::join_loc(std::to_string(index), inner.loc);
        issue.message = std::move(inner.message);
        return false;
      }
      items.push_back(std::move(converted));
      ++index;
    }
    out = std::move(items);
    return true;
  }
  static Value to_value(const std::vector<T>& v) {
    List list;
    for (const auto& item : v) list.push_back(FieldCodec<T>::to_value(item));
    return Value(std::move(list));
  }
  static constexpr bool host_object = holds_host_objects<T>();
};

template <class T>
struct FieldCodec<MapOf<T>> {
  static bool from_value(const Value& in, MapOf<T>& out, ConvertIssue& issue) {
    const auto* map = in.if_map();
    if (map == nullptr) {
      issue.message = "Input should be a valid dictionary, got " + detail::got_kind(in);
      return false;
    }
    for (const auto& [key, item] : *map) {
      // Converted only as a check and then discarded.
      T converted{};
      ConvertIssue inner;
      if (!FieldCodec<T>::from_value(item, converted, inner)) {
        issue.loc = detail::join_loc(key, inner.loc);
        issue.message = std::move(inner.message);
        return false;
      }
    }
    // Keeps the input's values as they came: an integer accepted for `MapOf<double>` is still an
    // integer in the map. An empty map passes.
    out.map = *map;
    return true;
  }
  static Value to_value(const MapOf<T>& v) { return Value(v.map); }
  static constexpr bool host_object = holds_host_objects<T>();
};

namespace detail {
// Declared ahead of its definition because field_type_text needs it, while the container
// specialisations further down call field_type_text for their inner type.
template <class T>
struct FieldTypeText {
  static std::string text();
};
}  // namespace detail

/// How a reference names the values a member of type T takes ("string",
/// "list of string", "one of 'a', 'b'", ...); "any value" for a type it
/// does not know.
template <class T>
std::string field_type_text() {
  return detail::FieldTypeText<T>::text();
}

namespace detail {
template <class T>
std::string FieldTypeText<T>::text() {
  // The test for bool must precede the one for std::integral, which bool also satisfies; otherwise
  // booleans would be described as "integer".
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "boolean";
  } else if constexpr (std::integral<T>) {
    return "integer";
  } else if constexpr (std::floating_point<T>) {
    return "number";
  } else if constexpr (std::same_as<T, Map>) {
    return "object";
  } else if constexpr (std::same_as<T, List>) {
    return "list";
  } else if constexpr (StrEnumType<T>) {
    return enum_choices<T>();
  } else {
    // Reached by `Value`, host-object pointers and types whose codec a host added.
    return "any value";
  }
}
template <class T>
struct FieldTypeText<std::optional<T>> {
  static std::string text() { return field_type_text<T>() + " or null"; }
};
template <class T>
struct FieldTypeText<std::vector<T>> {
  // Texts nest from the outside in: a vector of `MapOf<double>` reads "list of object of number".
  static std::string text() { return "list of " + field_type_text<T>(); }
};
template <class T>
struct FieldTypeText<MapOf<T>> {
  static std::string text() { return "object of " + field_type_text<T>(); }
};
}  // namespace detail

}  // namespace vora_plugin
