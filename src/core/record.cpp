/*
 * Describes a value by its class or kind name, joins dotted locations, copies containers
 * recursively and holds the single base model class object.
 */
#include "vora_plugin/core/record.hpp"

namespace vora_plugin {

namespace detail {

std::string got_kind(const Value& value) {
  // A null object has no class to ask, so it falls through and is reported by its kind, "object".
  if (const auto& object = value.is_object() ? value.as_object() : nullptr) {
    return object->dynamic_class().name();
  }
  return std::string(kind_name(value.kind()));
}

std::string join_loc(std::string_view head, std::string_view tail) {
  std::string out(head);
  if (!tail.empty()) {
    out += '.';
    out += tail;
  }
  return out;
}

// Rebuilds maps and lists at every depth; other values, objects included, are returned as they
// are.
Value deep_copy(const Value& value) {
  if (const auto* map = value.if_map()) {
    Map copy;
    for (const auto& [key, item] : *map) copy.set(key, deep_copy(item));
    return copy;
  }
  if (const auto* list = value.if_list()) {
    List copy;
    for (const auto& item : *list) copy.push_back(deep_copy(item));
    return copy;
  }
  return value;
}

}  // namespace detail

const Class& base_model_class() {
  static const Class cls = Class::make("BaseModel", "vora_plugin.core.record");
  return cls;
}

}  // namespace vora_plugin
