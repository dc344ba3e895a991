/// @file
/// What this host and its plugin modules share, besides vora_plugin itself.
/// It is built into a shared library (vora_chat_host_plugin_api, installed as
/// the CMake target vora_chat_host::plugin_api) that the host and every module
/// link, so that there is one copy of these classes in the process.
///
/// A module's factory makes its plugin with no host arguments, so the host's
/// context reaches a plugin as a service: the host offers a PluginContext to
/// its plugin manager (`add_service`), and a plugin reads it with
/// `service<const PluginContext>()` (see `plugin_context_of`).
///
/// The host checks every chatbot's settings before anything is built. A plugin
/// class says how its settings are checked beyond its preset record by setting
/// a SettingsCheck on its class (`set_settings_check` in its
/// define_class_attributes); the host finds it from the class handle alone.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vora_chat_host/export.hpp"
#include "vora_chat_host/version.hpp"
#include "vora_plugin/core/class_handle.hpp"
#include "vora_plugin/core/host_object.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/host/catalog.hpp"
#include "vora_plugin/host/plugin.hpp"

namespace chat_host {
VORA_CHAT_HOST_API_BEGIN

class ToolShelf;

/// One fault of a configuration: which chatbot, model (empty when the fault is
/// not a model's) and field, and why. It never holds the field's value.
struct VORA_CHAT_HOST_EXPORT ConfigFault {
  std::string chatbot;
  std::string model;
  std::string field;  ///< e.g. "pipeline.config.top_k"
  std::string reason;

  /// "chatbot `c` model `m`: field: reason"
  std::string text() const;
  /// True for a fault of a model's credential.
  bool is_credential() const;
};

using PromptCatalogList =
    std::vector<std::shared_ptr<const vora_plugin::host::PromptBuilderCatalog>>;

/// What the host offers every plugin it creates.
struct PluginContext {
  /// Where relative paths of chatbot settings point: the configuration file's
  /// directory (the working directory for the embedded default).
  std::filesystem::path config_dir;
  /// The agent tools of the loaded modules. The host adds to it when a reload
  /// loads a module; plugins only read it.
  std::shared_ptr<const ToolShelf> tools;
};

/// The host's context as `plugin` received it. Throws vora_plugin::ValueError
/// when the plugin was created by a host that offers none.
VORA_CHAT_HOST_EXPORT const PluginContext& plugin_context_of(
    const vora_plugin::host::Plugin& plugin);

/// The checks of a chatbot's settings that its plugin makes beyond its preset
/// record. `config` has passed the record; `catalogs` are the chatbot's prompt
/// catalogs in order. A fault of the settings goes to `faults`; something they
/// name that is not there now (a file, a variable) to `missing`. The faults
/// name no chatbot.
using SettingsCheckFunction = void (*)(const vora_plugin::Map& config,
                                       const PromptCatalogList& catalogs,
                                       const std::filesystem::path& config_dir,
                                       std::vector<ConfigFault>& faults,
                                       std::vector<ConfigFault>& missing);

/// A SettingsCheckFunction as a class attribute's value.
class VORA_CHAT_HOST_EXPORT SettingsCheck : public vora_plugin::HostObject {
 public:
  VORA_CLASS(SettingsCheck, "chat_host.plugins", vora_plugin::HostObject)
  explicit SettingsCheck(SettingsCheckFunction function) : function_(function) {}
  SettingsCheckFunction function() const noexcept { return function_; }

 private:
  SettingsCheckFunction function_;
};

/// Sets the settings check of a plugin class (in its define_class_attributes).
VORA_CHAT_HOST_EXPORT void set_settings_check(const vora_plugin::Class& plugin_class,
                                              SettingsCheckFunction function);
/// The settings check of a plugin class, or null when it sets none.
VORA_CHAT_HOST_EXPORT SettingsCheckFunction
settings_check_of(const vora_plugin::Class& plugin_class);

VORA_CHAT_HOST_API_END
}  // namespace chat_host
