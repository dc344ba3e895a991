/*
 * Takes the configuration's plugin modules from file to service in two stages. load() opens the
 * files and checks what their plugin classes say of themselves, without touching the plugin
 * manager; plugin_classes() then gives those classes to the configuration check. Once a
 * configuration is accepted, use() registers the plugins and fills the tool shelf. Both later
 * steps find modules by path, so load() must have run on the same list before them.
 * restart_needed() compares a new list with the one the last use() stored and with the file stamps
 * that load() took.
 */
#include "chat/plugin_modules.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "common/host_log.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/pipeline/pipeline_builder.hpp"

namespace chat_host {

namespace vp = vora_plugin;
namespace fs = std::filesystem;

namespace {

const vp::host::Logger& modules_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host.modules");
  return logger;
}

// A missing or non-string attribute gives an empty string, which load() reports as a plugin
// without a pipeline type.
std::string pipeline_type_of(const vp::Class& plugin_class) {
  const vp::Value* name = plugin_class.find_attr(vp::plugin_attr::name);
  return name != nullptr && name->is_string() ? name->as_string() : std::string();
}

bool lists(const std::vector<fs::path>& listed, const fs::path& path) {
  return std::find(listed.begin(), listed.end(), path) != listed.end();
}

}  // namespace

PluginModules::PluginModules() : shelf_(std::make_shared<ToolShelf>()) {}

PluginModules::FileStamp PluginModules::stamp_of(const fs::path& path) {
  struct stat info {};
  // A file that cannot be examined gets the default stamp, which differs from that of a real file,
  // so restart_needed() also notices a module whose file is gone.
  if (::stat(path.c_str(), &info) != 0) return {};
  // Seconds and nanoseconds become one count, 5 s and 7 ns giving 5000000007, so two writes within
  // the same second can still differ.
  return {static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino),
          static_cast<std::uintmax_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

const vp::host::LoadedModule* PluginModules::find(const fs::path& path) const {
  for (const vp::host::LoadedModule& module : loader_.modules()) {
    if (module.path == path) return &module;
  }
  return nullptr;
}

void PluginModules::load(const std::vector<fs::path>& listed) {
  for (const fs::path& path : listed) {
    if (find(path) != nullptr) continue;
    // Taken before the file is opened: if it is replaced during the load, the stamp is the older
    // one and restart_needed() reports a change rather than missing it.
    const FileStamp stamp = stamp_of(path);
    const vp::host::LoadedModule& module = loader_.load_unregistered(path);
    stamps_.insert_or_assign(path, stamp);
    // The configuration is checked against what a plugin class says of itself.
    for (const vp::Class& plugin : module.plugins) {
      std::string fault;
      if (!plugin.derives_from(vp::PipelineBuilder::static_class())) {
        fault = "is not a pipeline-builder plugin";
      } else if (pipeline_type_of(plugin).empty()) {
        fault = "names no pipeline type (its class attribute \"name\")";
      } else {
        try {
          vp::PipelineBuilder::get_preset_config_class(plugin);
        } catch (const vp::Error& e) {
          fault = e.what();
        }
      }
      if (!fault.empty()) {
        throw vp::host::ModuleLoadError("cannot load module `" + path.string() + "`: its plugin " +
                                        plugin.name() + " " + fault);
      }
    }
    std::string offers;
    for (const vp::Class& plugin : module.plugins) {
      offers += (offers.empty() ? "" : ", ") + std::string("pipeline type `") +
                pipeline_type_of(plugin) + "`";
    }
    for (const vp::host::ModuleClass& tool : module.tools) {
      offers += (offers.empty() ? "" : ", ") + std::string("tool class ") + tool.cls.name();
    }
    host_log::info(modules_logger(), "Loaded module `" + module.name + "` " + module.version +
                                         " from " + path.string() + ": " +
                                         (offers.empty() ? std::string("offers nothing") : offers));
  }
}

PluginClasses PluginModules::plugin_classes(const std::vector<fs::path>& listed) const {
  PluginClasses classes;
  for (const fs::path& path : listed) {
    if (const vp::host::LoadedModule* module = find(path)) {
      for (const vp::Class& plugin : module->plugins) {
        // emplace keeps the entry already there, so when two modules name the same pipeline type,
        // the one listed first provides the class.
        classes.emplace(pipeline_type_of(plugin), plugin);
      }
    }
  }
  return classes;
}

std::string PluginModules::restart_needed(const std::vector<fs::path>& listed) const {
  for (const fs::path& path : in_use_) {
    if (!lists(listed, path)) {
      return "removing a plugin module takes a restart: `" + path.string() +
             "` is in use and no longer listed in plugin_modules";
    }
  }
  for (const fs::path& path : listed) {
    const auto loaded = stamps_.find(path);
    // A path without a stamp was never loaded, so adding a module needs no restart. A module
    // loaded for a configuration that was then refused does have one and is compared too.
    if (loaded != stamps_.end() && stamp_of(path) != loaded->second) {
      return "changing a plugin module takes a restart: `" + path.string() +
             "` is loaded and its file has changed or gone since";
    }
  }
  return {};
}

std::size_t PluginModules::use(const std::vector<fs::path>& listed, Plugins& manager) {
  std::vector<const vp::host::LoadedModule*> added;
  for (const fs::path& path : listed) {
    const vp::host::LoadedModule* module = find(path);
    // Skips modules registered by an earlier call and a path that appears twice in this list, so
    // that no plugin is registered twice.
    if (module == nullptr || registered_.contains(path) ||
        std::find(added.begin(), added.end(), module) != added.end()) {
      continue;
    }
    for (const vp::Class& plugin : module->plugins) {
      try {
        // All new modules are checked before the first is registered; registering inside this loop
        // would leave earlier modules registered when a later one is refused.
        manager.check_addable(plugin);
      } catch (const vp::Error& e) {
        throw vp::host::ModuleLoadError("cannot load module `" + path.string() + "`: " + e.what());
      }
    }
    added.push_back(module);
  }
  for (const vp::host::LoadedModule* module : added) {
    loader_.register_plugins(*module, manager);
    registered_.insert(module->path);
    for (const vp::host::ModuleClass& tool : module->tools) shelf_->offer(tool);
  }
  // Stored even when nothing was added, and only after registration succeeded, as restart_needed()
  // judges the next list against it.
  in_use_ = listed;
  return added.size();
}

HostConfig read_config_with_modules(const ConfigSource& source, PluginModules& modules,
                                    ConfigUse use) {
  // The order is fixed: the document names the modules, and the chatbots can be checked only with
  // the classes of loaded modules.
  const ConfigDocument document = read_config_document(source);
  modules.load(document.plugin_modules);
  return load_host_config(source, document, modules.plugin_classes(document.plugin_modules), use);
}

}  // namespace chat_host
