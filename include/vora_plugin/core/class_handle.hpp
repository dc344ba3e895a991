/// @file
/// Class handles: runtime stand-ins for classes.
///
/// Some operations of the library hold or take classes rather than objects:
/// plugin classes, record classes, tool classes. A `Class` is a shared, never-null
/// handle with a bare name (`__name__`), a module name (`__module__`), an optional
/// base, and a store of class-level attributes that subclasses inherit unless
/// they set their own. Two handles are equal when they name the same class.
///
/// C++ classes get their handle from one declaration in the class body:
///
/// @code
///   class WeatherTool : public BaseTool {
///    public:
///     VORA_CLASS(WeatherTool, "examples.tools", BaseTool)
///   };
/// @endcode
///
/// A root class (one without a base that has a handle) uses VORA_ROOT_CLASS.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "vora_plugin/export.hpp"

namespace vora_plugin {

class Value;
struct RecordOps;

namespace detail {
struct ClassData;
}

class VORA_PLUGIN_EXPORT Class {
 public:
  /// Makes a new class. `base`, when given, is the class it derives from.
  /// `cpp_type`, when given, is the C++ type whose handle this is.
  static Class make(std::string name, std::string module, std::optional<Class> base = std::nullopt,
                    const RecordOps* record_ops = nullptr,
                    const std::type_info* cpp_type = nullptr);

  const std::string& name() const noexcept;    ///< the bare class name
  const std::string& module() const noexcept;  ///< the defining module's name
  std::optional<Class> base() const;
  /// True when this class is `other` or derives from it through its bases.
  bool derives_from(const Class& other) const noexcept;

  /// Writes a class-level attribute on this class, replacing its own earlier value.
  void set_attr(std::string_view name, Value value) const;
  /// The attribute as this class or its nearest base that has it holds it; null when none does.
  /// The pointer stays valid while the owning class lives and the attribute is not replaced.
  const Value* find_attr(std::string_view name) const;
  /// The attribute along the chain of bases, or `fallback` when no class in it has one.
  Value get_attr(std::string_view name, Value fallback) const;
  /// True when this class itself (not a base) holds the attribute.
  bool has_own_attr(std::string_view name) const;

  /// For record classes: how to build and dump a record of this class; null otherwise.
  const RecordOps* record_ops() const noexcept;
  /// The C++ type that declared this handle (VORA_CLASS), or null.
  const std::type_info* cpp_type() const noexcept;

  /// Identity: two handles are equal when they are the same class.
  friend bool operator==(const Class& a, const Class& b) noexcept { return a.data_ == b.data_; }
  std::size_t identity_hash() const noexcept;

 private:
  explicit Class(std::shared_ptr<detail::ClassData> data) : data_(std::move(data)) {}
  std::shared_ptr<detail::ClassData> data_;
};

/// True when T declares its own class handle (VORA_CLASS or VORA_ROOT_CLASS in its
/// body) rather than inheriting its base's.
template <class T>
concept DeclaresOwnClass = requires {
  typename T::vora_declared_class;
}
&&std::same_as<typename T::vora_declared_class, T>;

/// The class handle of a C++ type that declares one with VORA_CLASS or VORA_ROOT_CLASS.
/// A class that forgot its declaration fails to compile here, instead of
/// silently being taken for its base.
template <class T>
const Class& class_of() {
  static_assert(DeclaresOwnClass<T>,
                "this class has no class handle of its own: add VORA_CLASS(Name, \"module\", "
                "Base) to its body");
  return T::static_class();
}

/// Hook run once when a class handle is made, after the class's own
/// `define_class_attributes`: a base may fill in attributes its subclasses
/// leave unset by declaring an overload for a pointer to itself, found by
/// argument-dependent lookup. This one, for every other class, does nothing.
inline void vora_class_defaults(const Class&, const void*) {}

namespace detail {
/// Calls `T::define_class_attributes(cls)` when T declares it itself (not only inherits it).
template <class T, class Base>
void define_own_class_attributes(const Class& cls) {
  if constexpr (requires { T::define_class_attributes(cls); }) {
    if constexpr (requires { Base::define_class_attributes(cls); }) {
      if (&T::define_class_attributes == &Base::define_class_attributes) return;
    }
    T::define_class_attributes(cls);
  }
}
template <class T>
void define_own_class_attributes_root(const Class& cls) {
  if constexpr (requires { T::define_class_attributes(cls); }) T::define_class_attributes(cls);
}
}  // namespace detail

}  // namespace vora_plugin

/// Declares the class handle of a class whose base (the variadic argument) has one.
/// A class may give its class-level attributes in
///   static void define_class_attributes(const vora_plugin::Class& cls);
/// which runs once, when the handle is made.
#define VORA_CLASS(Name, Module, ...)                                                            \
  using vora_declared_class = Name;                                                              \
  static const ::vora_plugin::Class& static_class() {                                            \
    static const ::vora_plugin::Class handle = [] {                                              \
      auto cls = ::vora_plugin::Class::make(#Name, Module, __VA_ARGS__::static_class(), nullptr, \
                                            &typeid(Name));                                      \
      ::vora_plugin::detail::define_own_class_attributes<Name, __VA_ARGS__>(cls);                \
      using ::vora_plugin::vora_class_defaults;                                                  \
      vora_class_defaults(cls, static_cast<const Name*>(nullptr));                               \
      return cls;                                                                                \
    }();                                                                                         \
    return handle;                                                                               \
  }                                                                                              \
  const ::vora_plugin::Class& dynamic_class() const override { return Name::static_class(); }

/// Declares the class handle of a root class: one without a base that has a handle.
#define VORA_ROOT_CLASS(Name, Module)                                                             \
  using vora_declared_class = Name;                                                               \
  static const ::vora_plugin::Class& static_class() {                                             \
    static const ::vora_plugin::Class handle = [] {                                               \
      auto cls = ::vora_plugin::Class::make(#Name, Module, std::nullopt, nullptr, &typeid(Name)); \
      ::vora_plugin::detail::define_own_class_attributes_root<Name>(cls);                         \
      return cls;                                                                                 \
    }();                                                                                          \
    return handle;                                                                                \
  }                                                                                               \
  virtual const ::vora_plugin::Class& dynamic_class() const { return Name::static_class(); }
