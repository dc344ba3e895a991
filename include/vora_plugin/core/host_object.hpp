// Base of every host object that travels inside a `Value`.
//
// Catalogs, pipelines, chatbot definitions, storage records and plugins are
// host objects: they are held by `std::shared_ptr<HostObject>` inside values,
// never copied, so "the very object that was given" is pointer equality.
// Each host-object class declares its class handle with VORA_CLASS.
#pragma once

#include "vora_plugin/core/class_handle.hpp"

namespace vora_plugin {

class HostObject {
 public:
  VORA_ROOT_CLASS(HostObject, "vora_plugin.core")

  HostObject() = default;
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;
  virtual ~HostObject() = default;
};

}  // namespace vora_plugin
