/// @file
/// Drives the plugins of one handler: creates them, injects the handler's
/// services by type and awaits the handler's hooks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/host/plugin.hpp"

namespace vora_plugin::host {

/// A handler type the manager can drive: static hooks taking the handler object,
/// and `plugin_type`, the plugin base its hooks accept.
template <class H>
concept DrivablePluginHandler = requires(H& handler, std::shared_ptr<typename H::plugin_type> p) {
  {H::static_class()};
  { H::create_injections(handler) } -> std::convertible_to<ServiceMap>;
  H::initialize_plugin(handler, p);
  { H::ainitialize_plugin(handler, p) } -> std::same_as<boost::asio::awaitable<void>>;
  { H::acleanup_plugins(handler) } -> std::same_as<boost::asio::awaitable<void>>;
};

template <DrivablePluginHandler Handler>
class PluginManager {
 public:
  using PluginPtr = std::shared_ptr<typename Handler::plugin_type>;
  using Factory = std::function<PluginPtr()>;

  /// The handler must outlive the manager.
  explicit PluginManager(Handler& handler) : handler_(handler) {}

  /// Registers plugin class P, made with `args` when plugins are created. Throws
  /// TypeError when P is not bound to the handler's class.
  template <class P, class... Args>
  requires std::derived_from<P, typename Handler::plugin_type>
  void add(Args... args) {
    check_bound(class_of<P>());
    factories_.push_back(
        [... args = std::move(args)]() -> PluginPtr { return std::make_shared<P>(args...); });
  }

  /// Registers an already created plugin object. Throws TypeError when its
  /// class has no class handle of its own or is not bound to the handler's class.
  void add_instance(PluginPtr plugin) {
    check_declares_own_class(*plugin);
    check_bound(plugin->dynamic_class());
    factories_.push_back([plugin] { return plugin; });
  }

  /// Throws TypeError when objects of `plugin_class` cannot be registered here:
  /// the class is not a plugin of the handler's kind or is not bound to it.
  void check_addable(const Class& plugin_class) const {
    if (!plugin_class.derives_from(Handler::plugin_type::static_class())) {
      throw TypeError(plugin_class.name() + " is not a " +
                      Handler::plugin_type::static_class().name());
    }
    check_bound(plugin_class);
  }

  /// Registers a plugin class known only at run time (a module's), made by
  /// `factory`. Throws TypeError as `check_addable`; creating an object that is
  /// not a plugin of the handler's kind throws TypeError from `initialize`.
  void add_factory(const Class& plugin_class,
                   std::function<std::shared_ptr<HostObject>()> factory) {
    check_addable(plugin_class);
    factories_.push_back([plugin_class, factory = std::move(factory)]() -> PluginPtr {
      auto plugin = std::dynamic_pointer_cast<typename Handler::plugin_type>(factory());
      if (!plugin) throw TypeError("the factory of " + plugin_class.name() + " made no plugin");
      return plugin;
    });
  }

  /// Offers `service` to the plugins under type T besides the handler's own
  /// services (it replaces a handler service of the same type): how a host
  /// hands its plugins context that a module's factory, which takes no host
  /// arguments, cannot. Plugins created from then on receive it.
  template <class T>
  void add_service(std::shared_ptr<T> service) {
    host_services_.add(std::move(service));
  }

  /// Creates the plugins registered since the last call (at first, all of
  /// them) in registration order, injects the handler's services and the
  /// host's, calls `initialize_plugin` and awaits `ainitialize_plugin` for
  /// each, one after the other. A host that registers more plugins later (a
  /// module loaded on reload) calls it again to start just those.
  boost::asio::awaitable<void> initialize() {
    ServiceMap services = Handler::create_injections(handler_);
    for (const auto& [type, service] : host_services_.entries()) services.set(type, service);
    while (initialized_ < factories_.size()) {
      PluginPtr plugin = factories_[initialized_++]();
      plugin->inject(services);
      plugins_.push_back(plugin);
      Handler::initialize_plugin(handler_, plugin);
      co_await Handler::ainitialize_plugin(handler_, plugin);
    }
  }

  /// Awaits the handler's `acleanup_plugins`.
  boost::asio::awaitable<void> shutdown() { co_await Handler::acleanup_plugins(handler_); }

  /// How many plugin classes and objects are registered.
  std::size_t registered() const noexcept { return factories_.size(); }

  /// The plugins created so far, in creation order.
  const std::vector<PluginPtr>& plugins() const noexcept { return plugins_; }

 private:
  void check_bound(const Class& plugin_class) const {
    auto bound = Plugin::bound_handler(plugin_class);
    if (!bound || !Handler::static_class().derives_from(*bound)) {
      throw TypeError(plugin_class.name() + " is not bound to " + Handler::static_class().name());
    }
  }

  Handler& handler_;
  std::vector<Factory> factories_;
  std::size_t initialized_ = 0;  // factories_ before this one have made their plugin
  std::vector<PluginPtr> plugins_;
  ServiceMap host_services_;
};

}  // namespace vora_plugin::host
