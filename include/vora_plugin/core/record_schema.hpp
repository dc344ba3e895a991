/// @file
/// The field table of a model record (`Schema<R>`): which member holds which
/// field, its default, and how a record is built from a map and dumped to one.
/// `record.hpp` has the guarantees and the operations records are used through.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vora_plugin/core/class_handle.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/record_field.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin {

/// One field of a record as a reference describes it.
struct VORA_PLUGIN_EXPORT FieldDescription {
  std::string name;
  std::string type;  ///< as field_type_text names it
  bool required = false;
  Value default_value;  ///< null for a required field
};

/// Type-erased operations of a record class, reached through its class handle.
struct VORA_PLUGIN_EXPORT RecordOps {
  virtual ~RecordOps() = default;
  /// Builds a record of this class from `input` and dumps it; throws ValidationError.
  virtual Map validate_and_dump(const Map& input, DumpOptions options) const = 0;
  /// The field names in declaration order, base fields first.
  virtual std::vector<std::string> field_names() const = 0;
  /// The fields in declaration order with their types and defaults.
  virtual std::vector<FieldDescription> describe_fields() const = 0;
};

/// The class handle of every record class's root, "BaseModel".
VORA_PLUGIN_EXPORT const Class& base_model_class();

template <class R>
concept RecordAllowsArbitraryTypes = requires {
  requires R::model_config.arbitrary_types_allowed;
};

/// The field table of record type R.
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

  /// Takes the fields of the base record first. Throws TypeError when called
  /// after `field` or a second time: base fields always come first.
  template <class Base>
  requires std::derived_from<R, Base> Schema& extends() {
    if (!fields_.empty() || base_class_) {
      throw TypeError(name_ + ": extends<Base>() must come first, before any field");
    }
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
      field.type_text = f.type_text;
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

  /// Takes the fields of the base record first, each defaulting to its value in
  /// `defaults` (maps and lists copied afresh for every record). Throws as
  /// `extends<Base>()` does.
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

  /// A required field: building fails when the input lacks it (null is a value).
  template <class M>
  Schema& field(std::string name, M R::*member) {
    check_arbitrary<M>();
    Field f = make_field(std::move(name), member);
    fields_.push_back(std::move(f));
    return *this;
  }

  /// A field with a default, taken when the input lacks it. Map and list
  /// defaults are copied afresh for every record.
  template <class M, class D>
  requires std::constructible_from<M, D> Schema& field(std::string name, M R::*member,
                                                       D default_value) {
    check_arbitrary<M>();
    Field f = make_field(std::move(name), member);
    set_default(f, member, M(std::move(default_value)));
    fields_.push_back(std::move(f));
    return *this;
  }

  /// Gives the field that `member` holds, taken from the base, a default.
  /// Throws TypeError when `member` holds none of this record's fields.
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

  /// The same, naming the field too. Throws KeyError for an unknown name and
  /// TypeError when `member` is not the member that holds that field.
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

  /// Builds a record from `input`; throws ValidationError listing every failing field.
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

  /// The fields as a new map in declaration order.
  Map dump(const R& record, DumpOptions options = {}) const {
    Map out;
    for (const auto& f : fields_) {
      Value v = f.read(record);
      if (options.exclude_none && v.is_null()) continue;
      out.set(f.name, std::move(v));
    }
    return out;
  }

  /// The class handle of R: named after the record, deriving from its base record
  /// (or BaseModel), with these operations attached.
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

  std::vector<FieldDescription> describe_fields() const override {
    std::vector<FieldDescription> described;
    for (const auto& f : fields_) {
      FieldDescription d{f.name, f.type_text, !f.apply_default, Value()};
      if (f.apply_default) {
        R record{};
        f.apply_default(record);
        d.default_value = f.read(record);
      }
      described.push_back(std::move(d));
    }
    return described;
  }

  struct Field {
    std::string name;
    std::string type_text;                        ///< field_type_text of the member's type
    std::ptrdiff_t offset = -1;                   ///< of the member in R, which identifies it
    const std::type_info* member_type = nullptr;  ///< the member's C++ type
    bool has_default = false;
    std::function<bool(R&, const Value&, ConvertIssue&)> assign;
    std::function<Value(const R&)> read;
    std::function<void(R&)> apply_default;  ///< empty when the field is required
  };
  const std::vector<Field>& fields() const noexcept { return fields_; }

 private:
  template <class M>
  static void check_arbitrary() {
    static_assert(!holds_host_objects<M>() || RecordAllowsArbitraryTypes<R>,
                  "a host-object field needs model_config.arbitrary_types_allowed");
  }

  /// Where `member` sits in an R: what tells two member pointers of R apart.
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
    f.type_text = field_type_text<M>();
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

}  // namespace vora_plugin
