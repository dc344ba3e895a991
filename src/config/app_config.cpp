/*
 * Turns JSON text or a JSON file into an AppConfig. Both loaders meet in from_document, which
 * insists on a map at the top level before model_validate checks its members, so text and file
 * follow the same rules.
 */
#include "vora_plugin/config/app_config.hpp"

#include "vora_plugin/core/json.hpp"

namespace vora_plugin {

const Schema<AppConfig>& AppConfig::schema() {
  static const auto schema = Schema<AppConfig>("AppConfig", "vora_plugin.config.app_config")
                                 .field("chatbots", &AppConfig::chatbots)
                                 .field("user_chatbots", &AppConfig::user_chatbots);
  return schema;
}

Value chatbot_pipeline(const Value& definition) {
  if (const Map* map = definition.if_map()) return map->at("pipeline");
  if (auto object = definition.object_as<ChatbotDefinition>()) return object->pipeline();
  throw TypeError("chatbot definition of kind " + std::string(kind_name(definition.kind())) +
                  " has no `pipeline` member");
}

namespace {
AppConfig from_document(const Value& document) {
  const Map* map = document.if_map();
  if (map == nullptr) {
    throw ValidationError("AppConfig", {{"", "Input should be a valid dictionary, got " +
                                                 std::string(kind_name(document.kind()))}});
  }
  return model_validate<AppConfig>(*map);
}
}  // namespace

AppConfig load_app_config(std::string_view json_text) {
  return from_document(parse_json(json_text));
}

AppConfig load_app_config_file(const std::filesystem::path& path) {
  const Value document = load_json_file(path);
  try {
    return from_document(document);
  } catch (const ValidationError& e) {
    // Puts the path before the record name and keeps the issues as they are. load_json_file stays
    // outside the try because the errors it throws itself already start with the path.
    throw ValidationError(path.string() + ": " + e.record_name(), e.issues());
  }
}

}  // namespace vora_plugin
