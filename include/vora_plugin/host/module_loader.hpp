/// @file
/// Loading modules (module.hpp) and registering their plugin classes.
#pragma once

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
  std::vector<Class> plugins;      ///< registered with the plugin manager
  std::vector<ModuleClass> tools;  ///< offered to the host, with their factories
};

/// Loads modules and registers their plugin classes with a plugin manager.
/// A host keeps one loader: it refuses a module that offers a plugin name an
/// earlier module of the same loader offers. Modules are never unloaded, also
/// not those whose checks failed (their code may have run).
class VORA_PLUGIN_EXPORT ModuleLoader {
 public:
  /// Loads the module at `path`, checks it and registers its plugin classes
  /// with `manager`. Throws ModuleLoadError naming the file and the reason (no
  /// such file; not a shared object; no entry point; built against another
  /// library version or ABI; an error while it registered its classes; a
  /// plugin name already offered; a plugin class the manager cannot take);
  /// nothing is registered then.
  template <DrivablePluginHandler Handler>
  const LoadedModule& load(const std::filesystem::path& path, PluginManager<Handler>& manager) {
    Opened opened = open(path);
    for (const ModuleClass& offered : opened.descriptor.classes()) {
      if (offered.kind != ModuleClass::Kind::plugin) continue;
      try {
        manager.check_addable(offered.cls);
      } catch (const Error& e) {
        fail(path, e.what());
      }
    }
    for (const ModuleClass& offered : opened.descriptor.classes()) {
      if (offered.kind == ModuleClass::Kind::plugin) {
        manager.add_factory(offered.cls, offered.factory);
      }
    }
    return keep(std::move(opened));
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
  [[noreturn]] static void fail(const std::filesystem::path& path, const std::string& reason);

  std::deque<LoadedModule> modules_;  // a deque: loaded modules never move
};

}  // namespace vora_plugin::host
