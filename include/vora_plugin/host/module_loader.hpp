/// @file
/// Loading modules (module.hpp) and registering their plugin classes.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "vora_plugin/core/class_handle.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/export.hpp"
#include "vora_plugin/host/module.hpp"
#include "vora_plugin/host/plugin_manager.hpp"

namespace vora_plugin::host {
inline namespace VORA_PLUGIN_ABI_NAMESPACE {

/// A module that could not be loaded: "cannot load module `{path}`: {reason}".
class VORA_PLUGIN_EXPORT ModuleLoadError : public Error {
 public:
  using Error::Error;
};

/// A module that was loaded, and what it offered.
struct LoadedModule {
  std::filesystem::path path;
  std::string name;
  std::string version;
  std::vector<Class> plugins;        ///< registered with the plugin manager
  std::vector<ModuleClass> tools;    ///< offered to the host, with their factories
  std::vector<ModuleClass> offered;  ///< every class it offers, with its factory, in order
};

/// Loads modules and registers their plugin classes with a plugin manager.
/// A host keeps one loader: it refuses a module that offers a plugin name an
/// earlier module of the same loader offers. Modules are never unloaded, also
/// not those whose checks failed (their code may have run).
class VORA_PLUGIN_EXPORT ModuleLoader {
 public:
  /// A loader of a host that offers no plugin API of its own: it loads modules
  /// that record none.
  ModuleLoader() = default;
  /// A loader of a host that offers the plugin API `offered` (its name is
  /// copied): it also loads modules built against that API's name and major
  /// with a minor no greater than its own (module.hpp). Throws
  /// std::invalid_argument when `offered` has an empty name.
  explicit ModuleLoader(const HostApi& offered);

  /// Loads the module at `path`, checks it and registers its plugin classes
  /// with `manager`. Throws ModuleLoadError naming the file and the reason (no
  /// such file; not a shared object; no entry point; another module header
  /// version; built against another library version, ABI, Boost version or
  /// host API than this host's; an error while it registered its classes; a
  /// plugin name already offered; a plugin class the manager cannot take);
  /// nothing is registered then.
  template <DrivablePluginHandler Handler>
  const LoadedModule& load(const std::filesystem::path& path, PluginManager<Handler>& manager) {
    Opened opened = open(path);
    add_plugins(opened.module, manager);
    return keep(std::move(opened));
  }

  /// Loads and checks the module at `path` as `load` does, but registers its
  /// plugin classes with no manager yet: for a host that must know a module's
  /// classes (to check its configuration) before its handler, and so its plugin
  /// manager, exists. Register them later with `register_plugins`. Throws
  /// ModuleLoadError as `load`; the module is kept (and its plugin names
  /// taken) only when it succeeds.
  const LoadedModule& load_unregistered(const std::filesystem::path& path) {
    return keep(open(path));
  }

  /// Registers the plugin classes of `module`, one that `load_unregistered` of
  /// this loader gave, with `manager`. Throws ModuleLoadError naming the file
  /// when the manager cannot take one of them; none is registered then.
  template <DrivablePluginHandler Handler>
  void register_plugins(const LoadedModule& module, PluginManager<Handler>& manager) const {
    add_plugins(module, manager);
  }

  /// The modules loaded so far, in load order.
  const std::deque<LoadedModule>& modules() const noexcept { return modules_; }

 private:
  struct Opened {
    LoadedModule module;
    ModuleDescriptor descriptor;
  };

  // Opens the file, checks its header and collects what it offers; throws
  // ModuleLoadError.
  Opened open(const std::filesystem::path& path) const;
  const LoadedModule& keep(Opened opened);
  template <DrivablePluginHandler Handler>
  static void add_plugins(const LoadedModule& module, PluginManager<Handler>& manager) {
    for (const ModuleClass& offered : module.offered) {
      if (offered.kind != ModuleClass::Kind::plugin) continue;
      try {
        manager.check_addable(offered.cls);
      } catch (const Error& e) {
        fail(module.path, e.what());
      }
    }
    for (const ModuleClass& offered : module.offered) {
      if (offered.kind == ModuleClass::Kind::plugin) {
        manager.add_factory(offered.cls, offered.factory);
      }
    }
  }
  [[noreturn]] static void fail(const std::filesystem::path& path, const std::string& reason);

  // Refuses a header this host cannot run; the module's code has not run yet.
  void check(const std::filesystem::path& path, const ModuleHeader& header) const;

  std::string host_api_name_;  // empty: no host API offered
  std::uint32_t host_api_major_ = 0;
  std::uint32_t host_api_minor_ = 0;
  std::deque<LoadedModule> modules_;  // a deque: loaded modules never move
};

}  // namespace VORA_PLUGIN_ABI_NAMESPACE
}  // namespace vora_plugin::host
