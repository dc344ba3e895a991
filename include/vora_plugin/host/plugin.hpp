/// @file
/// The host's plugin framework: the base classes of plugins and of their
/// handlers, and the binding of plugin classes to a handler class.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "vora_plugin/core/host_object.hpp"
#include "vora_plugin/export.hpp"
#include "vora_plugin/host/services.hpp"

namespace vora_plugin::host {

/// Base of every plugin handler. A handler class provides the static hooks
/// `create_injections`, `initialize_plugin`, `ainitialize_plugin` and
/// `acleanup_plugins`, which `PluginManager` calls with the handler object.
class VORA_PLUGIN_EXPORT PluginHandler : public HostObject {
 public:
  VORA_CLASS(PluginHandler, "kelto_core.plugin.handler", HostObject)
};

/// Base of every plugin. The framework creates a plugin, hands it the services
/// of its handler's injection map (`inject`) and then passes it to the handler.
class VORA_PLUGIN_EXPORT Plugin : public HostObject {
 public:
  VORA_CLASS(Plugin, "kelto_core.plugin.plugin", HostObject)

  /// Receives the handler's services. The default keeps them for `service<T>()`;
  /// a plugin that overrides this should call the base.
  virtual void inject(const ServiceMap& services) { services_ = services; }

  /// The injected service of type T, or null when the handler offers none.
  template <class T>
  std::shared_ptr<T> service() const {
    return services_.get<T>();
  }

  /// Binding of plugin classes to a handler class: returns an operation that
  /// records `handler_class` on the plugin class it is given (and so on every
  /// class derived from it) and returns that same class.
  static std::function<Class(Class)> for_handler(const Class& handler_class);

  /// The handler class that `plugin_class` (or its nearest bound base) is bound to.
  static std::optional<Class> bound_handler(const Class& plugin_class);

 private:
  ServiceMap services_;
};

}  // namespace vora_plugin::host
