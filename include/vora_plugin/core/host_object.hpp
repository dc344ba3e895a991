/// @file
/// Base of every host object that travels inside a `Value`.
///
/// Catalogs, pipelines, chatbot definitions, storage records and plugins are
/// host objects: they are held by `std::shared_ptr<HostObject>` inside values,
/// never copied, so "the very object that was given" is pointer equality.
/// Each host-object class declares its class handle with VORA_CLASS.
#pragma once

#include <typeinfo>

#include "vora_plugin/core/class_handle.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/trace.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin {

class VORA_PLUGIN_EXPORT HostObject {
 public:
  VORA_ROOT_CLASS(HostObject, "vora_plugin.core")

  HostObject() = default;
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;
  virtual ~HostObject() = default;
};

/// Throws TypeError naming the C++ type of `object` when that type has no class
/// handle of its own (its body lacks VORA_CLASS), so it would be taken for its
/// base. For objects whose class is known only at run time; `class_of<T>()`
/// refuses such a T at compile time.
inline void check_declares_own_class(const HostObject& object) {
  const std::type_info* declared = object.dynamic_class().cpp_type();
  if (declared != nullptr && *declared != typeid(object)) {
    throw TypeError(type_name(typeid(object)) +
                    " has no class handle of its own and would be taken for " +
                    object.dynamic_class().name() + ": add VORA_CLASS to its body");
  }
}

}  // namespace vora_plugin
