// Class handles: runtime stand-ins for classes.
//
// Some operations of the library hold or take classes rather than objects:
// plugin classes, record classes, tool classes. A `Class` is a shared, never-null
// handle with a bare name (`__name__`), a module name (`__module__`), an optional
// base, and a store of class-level attributes that subclasses inherit unless
// they set their own. Two handles are equal when they name the same class.
//
// C++ classes get their handle from one declaration in the class body:
//
//   class WeatherTool : public BaseTool {
//    public:
//     VORA_CLASS(WeatherTool, "examples.tools", BaseTool)
//   };
//
// A root class (one without a base that has a handle) uses VORA_ROOT_CLASS.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vora_plugin {

class Value;
struct RecordOps;

namespace detail {
struct ClassData;
}

class Class {
 public:
  // Makes a new class. `base`, when given, is the class it derives from.
  static Class make(std::string name, std::string module, std::optional<Class> base = std::nullopt,
                    const RecordOps* record_ops = nullptr);

  const std::string& name() const noexcept;    // the bare class name
  const std::string& module() const noexcept;  // the defining module's name
  std::optional<Class> base() const;
  // True when this class is `other` or derives from it through its bases.
  bool derives_from(const Class& other) const noexcept;

  // Writes a class-level attribute on this class, replacing its own earlier value.
  void set_attr(std::string_view name, Value value) const;
  // The attribute as this class or its nearest base that has it holds it; null when none does.
  // The pointer stays valid while the owning class lives and the attribute is not replaced.
  const Value* find_attr(std::string_view name) const;
  // The attribute along the chain of bases, or `fallback` when no class in it has one.
  Value get_attr(std::string_view name, Value fallback) const;
  // True when this class itself (not a base) holds the attribute.
  bool has_own_attr(std::string_view name) const;

  // For record classes: how to build and dump a record of this class; null otherwise.
  const RecordOps* record_ops() const noexcept;

  // Identity: two handles are equal when they are the same class.
  friend bool operator==(const Class& a, const Class& b) noexcept { return a.data_ == b.data_; }
  std::size_t identity_hash() const noexcept;

 private:
  explicit Class(std::shared_ptr<detail::ClassData> data) : data_(std::move(data)) {}
  std::shared_ptr<detail::ClassData> data_;
};

// The class handle of a C++ type that declares one with VORA_CLASS or VORA_ROOT_CLASS.
template <class T>
const Class& class_of() {
  return T::static_class();
}

namespace detail {
// Calls `T::define_class_attributes(cls)` when T declares it itself (not only inherits it).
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

// Declares the class handle of a class whose base (the variadic argument) has one.
// A class may give its class-level attributes in
//   static void define_class_attributes(const vora_plugin::Class& cls);
// which runs once, when the handle is made.
#define VORA_CLASS(Name, Module, ...)                                                    \
  static const ::vora_plugin::Class& static_class() {                                    \
    static const ::vora_plugin::Class handle = [] {                                      \
      auto cls = ::vora_plugin::Class::make(#Name, Module, __VA_ARGS__::static_class()); \
      ::vora_plugin::detail::define_own_class_attributes<Name, __VA_ARGS__>(cls);        \
      return cls;                                                                        \
    }();                                                                                 \
    return handle;                                                                       \
  }                                                                                      \
  const ::vora_plugin::Class& dynamic_class() const override { return Name::static_class(); }

// Declares the class handle of a root class: one without a base that has a handle.
#define VORA_ROOT_CLASS(Name, Module)                                     \
  static const ::vora_plugin::Class& static_class() {                     \
    static const ::vora_plugin::Class handle = [] {                       \
      auto cls = ::vora_plugin::Class::make(#Name, Module);               \
      ::vora_plugin::detail::define_own_class_attributes_root<Name>(cls); \
      return cls;                                                         \
    }();                                                                  \
    return handle;                                                        \
  }                                                                       \
  virtual const ::vora_plugin::Class& dynamic_class() const { return Name::static_class(); }
