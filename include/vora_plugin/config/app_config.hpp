/// @file
/// The application configuration that a host hands to the pipeline handler.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vora_plugin/core/host_object.hpp"
#include "vora_plugin/core/record.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin {

/// A chatbot definition that is a host object rather than a map: it exposes its
/// `pipeline` member (a map, or null when the chatbot has no pipeline).
class VORA_PLUGIN_EXPORT ChatbotDefinition : public HostObject {
 public:
  VORA_CLASS(ChatbotDefinition, "vora_plugin.config.app_config", HostObject)
  virtual Value pipeline() const = 0;
};

/// The chatbot definitions and, per user, that user's chatbots. Both fields are
/// required. Each chatbot definition is kept as the very value given: a `Map`
/// with a "pipeline" key (what a JSON configuration gives) or a
/// `ChatbotDefinition` host object.
struct VORA_PLUGIN_EXPORT AppConfig {
  MapOf<Value> chatbots;                          ///< chatbot id -> definition
  MapOf<std::vector<std::string>> user_chatbots;  ///< user key -> chatbot ids

  static const Schema<AppConfig>& schema();
};

/// The `pipeline` member of a chatbot definition. Throws KeyError when a map
/// definition has no "pipeline" key, TypeError when the definition is neither a
/// map nor a ChatbotDefinition.
VORA_PLUGIN_EXPORT Value chatbot_pipeline(const Value& definition);

/// Builds an AppConfig from JSON text: an object with "chatbots" and
/// "user_chatbots". Throws ValueError for malformed JSON and ValidationError
/// for a configuration of the wrong shape. Host objects such as catalogs are
/// attached by the host after loading.
VORA_PLUGIN_EXPORT AppConfig load_app_config(std::string_view json_text);

/// The same, from a file; errors name the file.
VORA_PLUGIN_EXPORT AppConfig load_app_config_file(const std::filesystem::path& path);

}  // namespace vora_plugin
