/// @file
/// The dynamic value of vora_plugin: `Value` (alias `AnyValue`), with its list
/// (`List`) and insertion-ordered map (`Map`, alias `AnyMap`).
///
/// Invariants:
/// - A `Value` is exactly one of: null, boolean, 64-bit integer, double, string,
///   list, map, a host object (`std::shared_ptr<HostObject>`) or a class handle.
/// - Lists and maps have reference semantics: copying a `Value`, a `List` or a
///   `Map` copies a reference to the same contents. `Map::shallow_copy()` and
///   `List::shallow_copy()` make a new container whose elements are shared.
/// - A `Map` keeps insertion order; storing under a present key replaces the value
///   in its place. Reading an absent key with `at()` throws `KeyError`.
/// - Host objects keep their identity: equality of two object values is pointer
///   equality.
///
/// Values are not synchronised: share them between threads only read-only.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vora_plugin/core/class_handle.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/host_object.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin {

class Value;

namespace detail {
struct ListData;
struct MapData;
}  // namespace detail

/// A shared, growable list of values.
class VORA_PLUGIN_EXPORT List {
 public:
  List();  ///< a new empty list
  List(std::initializer_list<Value> items);
  explicit List(std::vector<Value> items);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  /// Element access; `at` throws IndexError when `index` is out of range.
  const Value& at(std::size_t index) const;
  Value& at(std::size_t index);
  const Value& operator[](std::size_t index) const;
  void push_back(Value value);

  const Value* begin() const noexcept;
  const Value* end() const noexcept;
  Value* begin() noexcept;
  Value* end() noexcept;

  /// A new list holding the same elements.
  List shallow_copy() const;
  /// True when both handles refer to the same list.
  bool same_as(const List& other) const noexcept { return data_ == other.data_; }
  /// Element-wise equality.
  friend VORA_PLUGIN_EXPORT bool operator==(const List& a, const List& b);

 private:
  std::shared_ptr<detail::ListData> data_;
};

/// A shared, insertion-ordered map from strings to values.
class VORA_PLUGIN_EXPORT Map {
 public:
  using Entry = std::pair<std::string, Value>;

  Map();  ///< a new empty map
  Map(std::initializer_list<Entry> entries);
  /// A new empty map with room for `count` entries; a map of a few entries
  /// made this way costs a single allocation.
  static Map with_room(std::size_t count);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  bool contains(std::string_view key) const noexcept;
  /// The value under `key`, or null when absent. Valid until the map is changed.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  /// The value under `key`; throws KeyError naming the key when it is absent.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  /// The value under `key`, or `fallback` when absent.
  Value get(std::string_view key, Value fallback) const;
  Value get(std::string_view key) const;  ///< fallback null

  /// Stores `value` under `key`: appended when new, replaced in its place otherwise.
  void set(std::string key, Value value);
  /// Removes `key`; false when it was absent. Later keys keep their order.
  bool erase(std::string_view key);
  void clear();
  /// Room for `count` entries in all, so that setting up to that many allocates
  /// once: for a map built key by key.
  void reserve(std::size_t count);

  /// Iteration follows insertion order. Changing the map invalidates iterators.
  const Entry* begin() const noexcept;
  const Entry* end() const noexcept;
  std::vector<std::string> keys() const;
  std::vector<Value> values() const;

  /// A new map with the same keys, in order, whose values are shared with this
  /// one, and room for `room` more entries.
  Map shallow_copy(std::size_t room = 0) const;
  /// True when both handles refer to the same map.
  bool same_as(const Map& other) const noexcept { return data_ == other.data_; }
  /// Same keys with equal values, in any order.
  friend VORA_PLUGIN_EXPORT bool operator==(const Map& a, const Map& b);

 private:
  explicit Map(std::nullptr_t) noexcept {}
  std::shared_ptr<detail::MapData> data_;
};

using ObjectRef = std::shared_ptr<HostObject>;

class VORA_PLUGIN_EXPORT Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, List, Map, Object, Class };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i)
  noexcept : data_(static_cast<std::int64_t>(i)) {}
  Value(double d) noexcept : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(List l) noexcept : data_(std::move(l)) {}
  Value(Map m) noexcept : data_(std::move(m)) {}
  template <class T>
  requires std::derived_from<T, HostObject> Value(std::shared_ptr<T> object)
  noexcept : data_(ObjectRef(std::move(object))) {}
  Value(Class c) noexcept : data_(std::move(c)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_list() const noexcept { return kind() == Kind::List; }
  bool is_map() const noexcept { return kind() == Kind::Map; }
  bool is_object() const noexcept { return kind() == Kind::Object; }
  bool is_class() const noexcept { return kind() == Kind::Class; }

  /// Typed access; each throws TypeError ("expected str, got int") on another kind.
  /// On a temporary value the string, list, map, object and class come back by
  /// value, so that no reference into the temporary can dangle.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;  ///< an integer is accepted and converted
  const std::string& as_string() const&;
  const List& as_list() const&;
  const Map& as_map() const&;
  const ObjectRef& as_object() const&;
  const Class& as_class() const&;
  std::string as_string() && { return std::as_const(*this).as_string(); }
  List as_list() && { return std::as_const(*this).as_list(); }
  Map as_map() && { return std::as_const(*this).as_map(); }
  ObjectRef as_object() && { return std::as_const(*this).as_object(); }
  Class as_class() && { return std::as_const(*this).as_class(); }

  /// Non-throwing typed access: null when the value is of another kind. Not
  /// available on temporaries, whose contents the pointer would outlive.
  const std::string* if_string() const& noexcept { return std::get_if<std::string>(&data_); }
  const Map* if_map() const& noexcept { return std::get_if<Map>(&data_); }
  const List* if_list() const& noexcept { return std::get_if<List>(&data_); }
  const std::string* if_string() const&& = delete;
  const Map* if_map() const&& = delete;
  const List* if_list() const&& = delete;

  /// The host object as T (dynamic type test); null when it is not one.
  template <class T>
  std::shared_ptr<T> object_as() const noexcept {
    if (const auto* object = std::get_if<ObjectRef>(&data_)) {
      return std::dynamic_pointer_cast<T>(*object);
    }
    return nullptr;
  }

  /// Equality: same kind and equal contents; integers and doubles compare by number
  /// (a boolean is never equal to a number); objects and classes by identity.
  friend VORA_PLUGIN_EXPORT bool operator==(const Value& a, const Value& b);
  friend bool operator==(const Value& a, std::string_view b) noexcept {
    const auto* s = a.if_string();
    return s != nullptr && *s == b;
  }
  friend bool operator==(const Value& a, const std::string& b) noexcept {
    return a == std::string_view(b);
  }
  friend bool operator==(const Value& a, const char* b) noexcept {
    return a == std::string_view(b);
  }

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map, ObjectRef, Class>
      data_;
};

using AnyValue = Value;
using AnyMap = Map;
using AnyList = List;

/// Name of a kind as messages use it: "null", "bool", "int", "float", "str", "list",
/// "dict", "object", "class".
VORA_PLUGIN_EXPORT std::string_view kind_name(Value::Kind kind) noexcept;

/// True unless the value "tests false": null, false, numeric zero, or an empty
/// string, list or map. Host objects and classes are true.
VORA_PLUGIN_EXPORT bool truthy(const Value& value) noexcept;

/// The ordinary text form used in messages: a string is itself, an integer its
/// decimal digits, a double its shortest round-trip form ("1.5", "7.0"), null
/// "null", booleans "true"/"false", lists and maps a JSON-like form, an object
/// "<Name object>" and a class "<class Name>".
VORA_PLUGIN_EXPORT std::string to_text(const Value& value);

}  // namespace vora_plugin
