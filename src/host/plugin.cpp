/*
 * Ties a plugin class to its handler class through one class attribute: `for_handler` returns a
 * function that sets it, and `bound_handler` reads it back.
 */
#include "vora_plugin/host/plugin.hpp"

#include "vora_plugin/core/value.hpp"

namespace vora_plugin::host {

namespace {
constexpr std::string_view kHandlerAttribute = "_handler_class";
}

std::function<Class(Class)> Plugin::for_handler(const Class& handler_class) {
  return [handler_class](Class plugin_class) {
    plugin_class.set_attr(kHandlerAttribute, Value(handler_class));
    return plugin_class;
  };
}

std::optional<Class> Plugin::bound_handler(const Class& plugin_class) {
  const Value* bound = plugin_class.find_attr(kHandlerAttribute);
  // An attribute that holds something other than a class counts as unbound, like a missing one.
  if (bound == nullptr || !bound->is_class()) return std::nullopt;
  return bound->as_class();
}

}  // namespace vora_plugin::host
