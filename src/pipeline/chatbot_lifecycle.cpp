// Creating, deleting and updating chatbots at run time.
#include <exception>

#include "pipeline/handler_support.hpp"
#include "vora_plugin/core/cancellation.hpp"
#include "vora_plugin/core/trace.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace vora_plugin {

using detail::cat;
using detail::log_info;
using detail::log_warning;
namespace asio = boost::asio;

namespace {

void warn_config_not_found(std::string_view chatbot_id) {
  log_warning("Pipeline config not found for chatbot `", chatbot_id, "`");
}

void warn_plugin_not_found(std::string_view chatbot_id) {
  log_warning("Pipeline plugin not found for chatbot `", chatbot_id, "`");
}

// The definition's pipeline, or null when the definition or its pipeline tests false.
Value defined_pipeline(const AppConfig& app_config, std::string_view chatbot_id) {
  const Value definition = app_config.chatbots.map.get(chatbot_id);
  if (!truthy(definition)) return Value();
  Value pipeline = chatbot_pipeline(definition);
  return truthy(pipeline) ? pipeline : Value();
}

// The plugin registered for a pipeline type, or null. A type that is not a
// string names no plugin.
PipelineHandler::PluginPtr registered_plugin(const Value& pipeline_type) {
  const std::string* type = pipeline_type.if_string();
  if (type == nullptr) return nullptr;
  const auto* plugin = PipelineHandler::_plugins.find(*type);
  return plugin == nullptr ? nullptr : *plugin;
}

}  // namespace

asio::awaitable<void> PipelineHandler::create_chatbot(AppConfig app_config_,
                                                      std::string chatbot_id) {
  const Value pipeline = defined_pipeline(app_config_, chatbot_id);
  if (pipeline.is_null()) {
    warn_config_not_found(chatbot_id);
    co_return;
  }
  const Map& pipeline_info = detail::as_pipeline_map(pipeline, chatbot_id);
  const Value pipeline_type = pipeline_info.at("type");

  PluginPtr plugin = registered_plugin(pipeline_type);
  if (!plugin) {
    warn_plugin_not_found(chatbot_id);
    co_return;
  }

  log_info("Storing pipeline config for chatbot `", chatbot_id, "`");
  auto record = detail::make_chatbot_record(pipeline_info, pipeline_type);
  const InternedString id(chatbot_id);
  _chatbot_configs.insert_or_assign(id, record);
  const std::vector<Value> models = supported_model_entries(record->pipeline_config);
  co_await _build_plugin(*this, id, models, std::move(plugin));
}

asio::awaitable<void> PipelineHandler::delete_chatbot(std::string chatbot_id) {
  if (auto keys = _chatbot_pipeline_keys.find(chatbot_id); keys != _chatbot_pipeline_keys.end()) {
    for (const auto& key : keys->second) _pipeline_cache.erase(key);
    _chatbot_pipeline_keys.erase(keys);
  }
  _chatbot_configs.erase(chatbot_id);
  _builders.erase(chatbot_id);
  co_return;
}

namespace {

// Reads one chatbot again from `app_config`: stores its new configuration,
// drops the pipelines of models that left its list and rebuilds the listed ones.
asio::awaitable<void> update_chatbot(PipelineHandler& handler, const AppConfig& app_config,
                                     const std::string& chatbot_id) {
  const Value pipeline = defined_pipeline(app_config, chatbot_id);
  if (pipeline.is_null()) {
    warn_config_not_found(chatbot_id);
    co_return;
  }
  const Map& pipeline_info = detail::as_pipeline_map(pipeline, chatbot_id);
  const Value pipeline_type = pipeline_info.at("type");
  std::vector<Value> models =
      supported_model_entries(detail::as_config_map(pipeline_info.at("config"), chatbot_id));
  log_info("Storing pipeline config for chatbot `", chatbot_id, "`");

  const InternedString id(chatbot_id);
  auto& configs = PipelineHandler::_chatbot_configs;
  configs.erase(id);
  configs.insert_or_assign(id, detail::make_chatbot_record(pipeline_info, pipeline_type));

  PipelineKeySet listed;
  for (const Value& entry : models)
    listed.insert({id, InternedString(to_text(model_id_of(entry)))});

  // Pipelines of models that left the list are dropped. Those of models still
  // listed stay cached and stay indexed, so that a failed rebuild never leaves
  // a pipeline in the cache that delete_chatbot would not find.
  auto& cache = PipelineHandler::_pipeline_cache;
  auto& index = PipelineHandler::_chatbot_pipeline_keys;
  PipelineKeySet kept;
  if (auto old = index.find(chatbot_id); old != index.end()) {
    for (const auto& key : old->second) {
      if (!listed.contains(key)) {
        cache.erase(key);
      } else if (cache.contains(key)) {
        kept.insert(key);
      }
    }
  }
  index.insert_or_assign(id, std::move(kept));

  PipelineHandler::PluginPtr plugin = registered_plugin(pipeline_type);
  if (!plugin) {
    warn_plugin_not_found(chatbot_id);
    co_return;
  }
  PipelineHandler::_builders.erase(id);
  PipelineHandler::_builders.insert_or_assign(id, plugin);
  co_await PipelineHandler::_build_plugin(handler, id, models, std::move(plugin));
}

}  // namespace

asio::awaitable<void> PipelineHandler::update_chatbots(AppConfig app_config_,
                                                       std::vector<std::string> chatbot_ids) {
  for (const std::string& chatbot_id : chatbot_ids) {
    if (auto error = co_await guarded(update_chatbot(*this, app_config_, chatbot_id))) {
      log_warning("Error updating chatbot `", chatbot_id, "`: ", error_message(error));
    }
  }
}

}  // namespace vora_plugin
