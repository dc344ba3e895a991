// Model records: plain C++ structs with a declared field table.
//
// A record type declares, next to its members, a `Schema` that names each
// field, the member that holds it, and whether it is required or its default:
//
//   struct Greeting {
//     std::string text;
//     std::int64_t repeat = 1;
//     static const vora_plugin::Schema<Greeting>& schema() {
//       static const auto s = vora_plugin::Schema<Greeting>("Greeting", "demo.records")
//                                 .field("text", &Greeting::text)
//                                 .field("repeat", &Greeting::repeat, 1);
//       return s;
//     }
//   };
//
//   auto g = model_validate<Greeting>(Map{{"text", "hi"}});   // throws ValidationError
//   Map dumped = model_dump(g);                               // {"text": "hi", "repeat": 1}
//
// Guarantees:
// - Building validates every field and reports every failing one in a single
//   ValidationError; no record is made when any field fails.
// - Types are strict: a string is not an integer, a boolean is not an integer;
//   an integer is accepted where a double is declared. Inputs that are not
//   fields are ignored.
// - A derived record (`.extends<Base>()`) lists the base's fields first. It
//   defaults them all from one base object (`.extends<Base>({.field = ...})`)
//   or one at a time by member (`.default_for(&Base::field, value)`); either
//   way the member names the field, so the two cannot disagree.
// - Host-object fields (`std::shared_ptr<T>`, T a HostObject) are checked by
//   dynamic type only and need `static constexpr ConfigDict model_config{.arbitrary_types_allowed =
//   true}`.
// - `model_dump` gives a new map in declaration order; maps and lists held by
//   the record are shared, not copied.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vora_plugin/core/class_handle.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/str_enum.hpp"
#include "vora_plugin/core/value.hpp"

namespace vora_plugin {

// Record options. Only `arbitrary_types_allowed` is used.
struct ConfigDict {
  bool arbitrary_types_allowed = false;
};

// A map whose values were each checked to convert to T. The map itself is kept
// (same identity as the input), so its values are shared, not converted copies.
template <class T>
struct MapOf {
  Map map;
  friend bool operator==(const MapOf& a, const MapOf& b) { return a.map == b.map; }
};

struct DumpOptions {
  bool exclude_none = false;
};

// Why one value failed to convert: `loc` (dotted path below the field, may be
// empty) and the message.
struct ConvertIssue {
  std::string loc;
  std::string message;
};

namespace detail {
std::string got_kind(const Value& value);
std::string join_loc(std::string_view head, std::string_view tail);
Value deep_copy(const Value& value);
}  // namespace detail

// How a value converts to and from a member type. Specialised below for every
// supported member type; a host may add its own.
template <class T>
struct FieldCodec;

// True when a field of type T holds host objects (directly or inside a container).
template <class T>
constexpr bool holds_host_objects() {
  if constexpr (requires { FieldCodec<T>::host_object; }) {
    return FieldCodec<T>::host_object;
  } else {
    return false;
  }
}

template <>
struct FieldCodec<Value> {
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

template <std::integral T>
requires(!std::same_as<T, bool>) struct FieldCodec<T> {
  static bool from_value(const Value& in, T& out, ConvertIssue& issue) {
    if (in.is_int()) {
      const std::int64_t i = in.as_int();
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
    if (in.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!FieldCodec<T>::from_value(in, inner, issue)) return false;
    out = std::move(inner);
    return true;
  }
  static Value to_value(const std::optional<T>& v) {
    return v ? FieldCodec<T>::to_value(*v) : Value();
  }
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
    std::vector<T> items;
    items.reserve(list->size());
    std::size_t index = 0;
    for (const auto& item : *list) {
      T converted{};
      ConvertIssue inner;
      if (!FieldCodec<T>::from_value(item, converted, inner)) {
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
      T converted{};
      ConvertIssue inner;
      if (!FieldCodec<T>::from_value(item, converted, inner)) {
        issue.loc = detail::join_loc(key, inner.loc);
        issue.message = std::move(inner.message);
        return false;
      }
    }
    out.map = *map;
    return true;
  }
  static Value to_value(const MapOf<T>& v) { return Value(v.map); }
  static constexpr bool host_object = holds_host_objects<T>();
};

// Type-erased operations of a record class, reached through its class handle.
struct RecordOps {
  virtual ~RecordOps() = default;
  // Builds a record of this class from `input` and dumps it; throws ValidationError.
  virtual Map validate_and_dump(const Map& input, DumpOptions options) const = 0;
  // The field names in declaration order, base fields first.
  virtual std::vector<std::string> field_names() const = 0;
};

// The class handle of every record class's root, "BaseModel".
const Class& base_model_class();

template <class R>
concept RecordAllowsArbitraryTypes = requires {
  requires R::model_config.arbitrary_types_allowed;
};

// The field table of record type R.
template <class R>
class Schema final : public RecordOps {
 public:
  Schema(std::string name, std::string module)
      : name_(std::move(name)), module_(std::move(module)) {}

  Schema(const Schema& other)
      : name_(other.name_),
        module_(other.module_),
        base_class_(other.base_class_),
        fields_(other.fields_) {}

  // Takes the fields of the base record first. Call before `field`.
  template <class Base>
  requires std::derived_from<R, Base> Schema& extends() {
    const Schema<Base>& base = Base::schema();
    base_class_ = base.record_class();
    const R probe{};
    const std::ptrdiff_t shift = reinterpret_cast<const char*>(static_cast<const Base*>(&probe)) -
                                 reinterpret_cast<const char*>(&probe);
    for (const auto& f : base.fields()) {
      Field field;
      field.name = f.name;
      field.offset = f.offset + shift;
      field.member_type = f.member_type;
      field.has_default = f.has_default;
      field.assign = [a = f.assign](R& r, const Value& v, ConvertIssue& i) {
        return a(static_cast<Base&>(r), v, i);
      };
      field.read = [rd = f.read](const R& r) { return rd(static_cast<const Base&>(r)); };
      if (f.apply_default) {
        field.apply_default = [d = f.apply_default](R& r) { d(static_cast<Base&>(r)); };
      }
      fields_.push_back(std::move(field));
    }
    return *this;
  }

  // Takes the fields of the base record first, each defaulting to its value in
  // `defaults` (maps and lists copied afresh for every record). Call before `field`.
  template <class Base>
  requires std::derived_from<R, Base> Schema& extends(const Base& defaults) {
    const std::size_t first = fields_.size();
    extends<Base>();
    const auto& base_fields = Base::schema().fields();
    for (std::size_t i = 0; i < base_fields.size(); ++i) {
      Field& field = fields_[first + i];
      field.has_default = true;
      field.apply_default = [a = base_fields[i].assign,
                             value = base_fields[i].read(defaults)](R& r) {
        ConvertIssue ignored;
        a(static_cast<Base&>(r), detail::deep_copy(value), ignored);
      };
    }
    return *this;
  }

  // A required field: building fails when the input lacks it (null is a value).
  template <class M>
  Schema& field(std::string name, M R::*member) {
    check_arbitrary<M>();
    Field f = make_field(std::move(name), member);
    fields_.push_back(std::move(f));
    return *this;
  }

  // A field with a default, taken when the input lacks it. Map and list
  // defaults are copied afresh for every record.
  template <class M, class D>
  requires std::constructible_from<M, D> Schema& field(std::string name, M R::*member,
                                                       D default_value) {
    check_arbitrary<M>();
    Field f = make_field(std::move(name), member);
    set_default(f, member, M(std::move(default_value)));
    fields_.push_back(std::move(f));
    return *this;
  }

  // Gives the field that `member` holds, taken from the base, a default.
  // Throws TypeError when `member` holds none of this record's fields.
  template <class M, class Owner, class D>
  requires std::derived_from<R, Owner> && std::constructible_from<M, D> Schema& default_for(
      M Owner::*member, D default_value) {
    const std::ptrdiff_t offset = member_offset(static_cast<M R::*>(member));
    for (auto& f : fields_) {
      if (f.offset == offset && f.member_type != nullptr && *f.member_type == typeid(M)) {
        set_default(f, static_cast<M R::*>(member), M(std::move(default_value)));
        return *this;
      }
    }
    throw TypeError(name_ + ".default_for: the member given holds none of its fields");
  }

  // The same, naming the field too. Throws KeyError for an unknown name and
  // TypeError when `member` is not the member that holds that field.
  template <class M, class Owner, class D>
  requires std::derived_from<R, Owner> && std::constructible_from<M, D> Schema& default_for(
      std::string_view name, M Owner::*member, D default_value) {
    for (auto& f : fields_) {
      if (f.name != name) continue;
      if (f.offset != member_offset(static_cast<M R::*>(member)) || f.member_type == nullptr ||
          *f.member_type != typeid(M)) {
        throw TypeError(name_ + ".default_for(\"" + std::string(name) +
                        "\"): the member given does not hold that field");
      }
      set_default(f, static_cast<M R::*>(member), M(std::move(default_value)));
      return *this;
    }
    throw KeyError(std::string(name));
  }

  const std::string& name() const noexcept { return name_; }

  // Builds a record from `input`; throws ValidationError listing every failing field.
  R build(const Map& input) const {
    R record{};
    std::vector<FieldIssue> issues;
    for (const auto& f : fields_) {
      const Value* value = input.find(f.name);
      if (value == nullptr) {
        if (f.apply_default) {
          f.apply_default(record);
        } else {
          issues.push_back({f.name, "Field required"});
        }
        continue;
      }
      ConvertIssue issue;
      if (!f.assign(record, *value, issue)) {
        issues.push_back({detail::join_loc(f.name, issue.loc), std::move(issue.message)});
      }
    }
    if (!issues.empty()) throw ValidationError(name_, std::move(issues));
    return record;
  }

  // The fields as a new map in declaration order.
  Map dump(const R& record, DumpOptions options = {}) const {
    Map out;
    for (const auto& f : fields_) {
      Value v = f.read(record);
      if (options.exclude_none && v.is_null()) continue;
      out.set(f.name, std::move(v));
    }
    return out;
  }

  // The class handle of R: named after the record, deriving from its base record
  // (or BaseModel), with these operations attached.
  const Class& record_class() const {
    std::call_once(class_once_, [this] {
      class_ = Class::make(name_, module_, base_class_ ? *base_class_ : base_model_class(), this);
    });
    return *class_;
  }

  Map validate_and_dump(const Map& input, DumpOptions options) const override {
    return dump(build(input), options);
  }
  std::vector<std::string> field_names() const override {
    std::vector<std::string> names;
    for (const auto& f : fields_) names.push_back(f.name);
    return names;
  }

  struct Field {
    std::string name;
    std::ptrdiff_t offset = -1;                   // of the member in R, which identifies it
    const std::type_info* member_type = nullptr;  // the member's C++ type
    bool has_default = false;
    std::function<bool(R&, const Value&, ConvertIssue&)> assign;
    std::function<Value(const R&)> read;
    std::function<void(R&)> apply_default;  // empty when the field is required
  };
  const std::vector<Field>& fields() const noexcept { return fields_; }

 private:
  template <class M>
  static void check_arbitrary() {
    static_assert(!holds_host_objects<M>() || RecordAllowsArbitraryTypes<R>,
                  "a host-object field needs model_config.arbitrary_types_allowed");
  }

  // Where `member` sits in an R: what tells two member pointers of R apart.
  template <class M>
  static std::ptrdiff_t member_offset(M R::*member) {
    const R probe{};
    return reinterpret_cast<const char*>(&(probe.*member)) - reinterpret_cast<const char*>(&probe);
  }

  template <class M>
  static Field make_field(std::string name, M R::*member) {
    Field f;
    f.name = std::move(name);
    f.offset = member_offset(member);
    f.member_type = &typeid(M);
    f.assign = [member](R& r, const Value& v, ConvertIssue& issue) {
      return FieldCodec<M>::from_value(v, r.*member, issue);
    };
    f.read = [member](const R& r) { return FieldCodec<M>::to_value(r.*member); };
    return f;
  }

  template <class M>
  static void set_default(Field& f, M R::*member, M value) {
    f.has_default = true;
    f.apply_default = [member, value = std::move(value)](R& r) {
      if constexpr (std::same_as<M, Map> || std::same_as<M, List> || std::same_as<M, Value>) {
        Value fresh = detail::deep_copy(Value(value));
        if constexpr (std::same_as<M, Map>) {
          r.*member = fresh.as_map();
        } else if constexpr (std::same_as<M, List>) {
          r.*member = fresh.as_list();
        } else {
          r.*member = fresh;
        }
      } else {
        r.*member = value;
      }
    };
  }

  std::string name_;
  std::string module_;
  std::optional<Class> base_class_;
  std::vector<Field> fields_;
  mutable std::once_flag class_once_;
  mutable std::optional<Class> class_;
};

// Builds a record of type R from a map of named fields; throws ValidationError.
template <class R>
R model_validate(const Map& input) {
  return R::schema().build(input);
}

// The record's fields as a new map in declaration order, base fields first.
template <class R>
Map model_dump(const R& record, DumpOptions options = {}) {
  return R::schema().dump(record, options);
}

// The class handle of record type R.
template <class R>
const Class& record_class() {
  return R::schema().record_class();
}

}  // namespace vora_plugin
