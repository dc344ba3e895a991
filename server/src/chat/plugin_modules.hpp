// The plugin modules of this host: loaded from the paths the configuration's
// "plugin_modules" lists, their pipeline-builder plugins registered with the
// plugin manager and their agent tools put on the tool shelf.
//
// Loading and registering are two steps: a module's plugin classes are needed
// to check the configuration, which the handler, and so the plugin manager,
// is made from. A module stays loaded for the life of the process, also when
// the reload that loaded it is refused afterwards; it serves only once a
// configuration that lists it is in use.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chat/host_config.hpp"
#include "vora_chat_host/tool_shelf.hpp"
#include "vora_chat_host/version.hpp"
#include "vora_plugin/host/module_loader.hpp"
#include "vora_plugin/host/plugin_manager.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace chat_host {

class PluginModules {
 public:
  using Plugins = vora_plugin::host::PluginManager<vora_plugin::PipelineHandler>;

  PluginModules();

  // Loads each listed module that is not loaded yet. Throws
  // vora_plugin::host::ModuleLoadError naming the file and the reason, also
  // for a plugin class that is no pipeline-builder plugin with a pipeline type
  // and a preset record; the modules loaded before it stay loaded.
  void load(const std::vector<std::filesystem::path>& listed);

  // The plugin classes of the listed modules (all loaded), by pipeline type.
  PluginClasses plugin_classes(const std::vector<std::filesystem::path>& listed) const;

  // Why `listed` cannot be used without a restart: a module in use that it no
  // longer lists, or a listed module whose file changed since it was loaded.
  // Empty when it can be used.
  std::string restart_needed(const std::vector<std::filesystem::path>& listed) const;

  // Makes the listed modules (all loaded) the ones in use: registers the
  // plugins of those not registered yet with `manager` and puts their tools
  // on the shelf. Returns how many modules were registered; their plugins are
  // created by the manager's next `initialize()`. Throws ModuleLoadError when
  // the manager cannot take a plugin class; nothing is registered then.
  std::size_t use(const std::vector<std::filesystem::path>& listed, Plugins& manager);

  // The tools of the modules in use, for the plugins' PluginContext.
  std::shared_ptr<const ToolShelf> tools() const { return shelf_; }

 private:
  // What tells a rebuilt or replaced file from the one loaded.
  struct FileStamp {
    std::uintmax_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp stamp_of(const std::filesystem::path& path);
  const vora_plugin::host::LoadedModule* find(const std::filesystem::path& path) const;

  vora_plugin::host::ModuleLoader loader_{kPluginApi};
  std::map<std::filesystem::path, FileStamp> stamps_;
  std::set<std::filesystem::path> registered_;
  std::vector<std::filesystem::path> in_use_;
  std::shared_ptr<ToolShelf> shelf_;
};

// Reads the configuration `source` gives, loads the modules it lists into
// `modules` and checks it with their plugin classes, as a start (`use`) or a
// reload does: the one way start-up, --check-build and --check-config read a
// configuration. Throws ConfigError, or ModuleLoadError (whose message does
// not name the source).
HostConfig read_config_with_modules(const ConfigSource& source, PluginModules& modules,
                                    ConfigUse use);

}  // namespace chat_host
