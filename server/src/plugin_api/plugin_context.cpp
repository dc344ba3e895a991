/*
 * Hands plugins their host context, words configuration faults, and keeps a settings check on a
 * plugin class. set_settings_check wraps the function in an object under a fixed attribute name,
 * and settings_check_of looks up that same name and unwraps it.
 */
#include "vora_chat_host/plugin_context.hpp"

#include "vora_plugin/core/errors.hpp"

namespace chat_host {
VORA_CHAT_HOST_API_BEGIN

namespace vp = vora_plugin;

namespace {
constexpr std::string_view kSettingsCheckAttr = "chat_host_settings_check";
}  // namespace

std::string ConfigFault::text() const {
  std::string out = "chatbot `" + chatbot + "`";
  if (!model.empty()) out += " model `" + model + "`";
  return out + ": " + field + ": " + reason;
}

// Goes by the start of the field alone: `model_env_kwargs.key` counts, `model_kwargs.key` does
// not.
bool ConfigFault::is_credential() const { return field.rfind("model_env_kwargs", 0) == 0; }

const PluginContext& plugin_context_of(const vp::host::Plugin& plugin) {
  const auto context = plugin.service<const PluginContext>();
  if (!context) {
    throw vp::ValueError(plugin.dynamic_class().name() +
                         " needs the chat host's PluginContext service, which its host does not "
                         "offer");
  }
  return *context;
}

void set_settings_check(const vp::Class& plugin_class, SettingsCheckFunction function) {
  plugin_class.set_attr(kSettingsCheckAttr, vp::Value(std::make_shared<SettingsCheck>(function)));
}

SettingsCheckFunction settings_check_of(const vp::Class& plugin_class) {
  const vp::Value* value = plugin_class.find_attr(kSettingsCheckAttr);
  if (value == nullptr) return nullptr;
  // An attribute of another type gives null here, just as a missing one does above, so callers
  // must test the result before they call it.
  const auto check = value->object_as<SettingsCheck>();
  return check ? check->function() : nullptr;
}

VORA_CHAT_HOST_API_END
}  // namespace chat_host
