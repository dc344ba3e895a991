#include "vora_plugin/pipeline/pipeline_handler.hpp"

#include <algorithm>
#include <exception>

#include "pipeline/handler_support.hpp"
#include "vora_plugin/core/cancellation.hpp"
#include "vora_plugin/core/trace.hpp"
#include "vora_plugin/storage/base_chat_history_storage.hpp"

namespace vora_plugin {

using detail::cat;
using detail::log_info;
using detail::log_warning;
namespace asio = boost::asio;

// ---- Records ---------------------------------------------------------------

const Schema<ChatbotConfig>& ChatbotConfig::schema() {
  static const auto schema =
      Schema<ChatbotConfig>("ChatbotConfig", "vora_plugin.pipeline.pipeline_handler")
          .field("pipeline_type", &ChatbotConfig::pipeline_type)
          .field("pipeline_config", &ChatbotConfig::pipeline_config)
          .field("prompt_builder_catalogs", &ChatbotConfig::prompt_builder_catalogs)
          .field("lmrp_catalogs", &ChatbotConfig::lmrp_catalogs);
  return schema;
}

const Schema<PipelinePresetConfig>& PipelinePresetConfig::schema() {
  static const auto schema =
      Schema<PipelinePresetConfig>("PipelinePresetConfig", "vora_plugin.pipeline.pipeline_handler")
          .field("preset_id", &PipelinePresetConfig::preset_id)
          .field("supported_models", &PipelinePresetConfig::supported_models);
  return schema;
}

Value model_id_of(const Value& model_entry) {
  const Value* id = detail::model_id_in(model_entry);
  return id == nullptr ? Value() : *id;
}

std::vector<Value> supported_model_entries(const Map& pipeline_config) {
  return detail::supported_models_of(pipeline_config).values();
}

// The one registry set of the process, in the library itself, so that a host
// and the modules it loads share it.
detail::HandlerRegistries PipelineHandler::_registries;

// ---- Construction and look-ups ----------------------------------------------

PipelineHandler::PipelineHandler(std::shared_ptr<const AppConfig> app_config_,
                                 std::shared_ptr<BaseChatHistoryStorage> chat_history_storage_)
    : app_config(std::move(app_config_)), chat_history_storage(std::move(chat_history_storage_)) {
  if (!app_config) throw ValueError("app_config must not be null");
  _prepare_pipelines();
}

PipelineHandler::PipelineHandler(AppConfig app_config_,
                                 std::shared_ptr<BaseChatHistoryStorage> chat_history_storage_)
    : PipelineHandler(std::make_shared<const AppConfig>(std::move(app_config_)),
                      std::move(chat_history_storage_)) {}

void PipelineHandler::_prepare_pipelines() {
  std::vector<std::string> pipeline_types;
  auto preset_map = std::make_shared<ChatbotPresetMap>();
  const std::size_t count = app_config->chatbots.map.size();
  preset_map->reserve(count);
  _chatbot_configs.reserve(_chatbot_configs.size() + count);
  InternedString::reserve(count);

  for (const auto& [chatbot_id, definition] : app_config->chatbots.map) {
    const Value pipeline = chatbot_pipeline(definition);
    if (!truthy(pipeline)) {
      log_warning("Pipeline config not found for chatbot `", chatbot_id, "`");
      continue;
    }
    const Map& pipeline_info = detail::as_pipeline_map(pipeline, chatbot_id);
    const Value& pipeline_type = pipeline_info.at("type");
    const Map& config = detail::as_config_map(pipeline_info.at("config"), chatbot_id);

    const InternedString id(chatbot_id);
    preset_map->emplace_back(id, detail::make_preset_record(config));

    log_info("Storing pipeline config for chatbot `", chatbot_id, "`");

    auto record = detail::make_chatbot_record(pipeline_info, pipeline_type);
    std::string type = record->pipeline_type;
    _chatbot_configs.insert_or_assign(id, std::move(record));
    if (std::find(pipeline_types.begin(), pipeline_types.end(), type) == pipeline_types.end()) {
      pipeline_types.push_back(std::move(type));
    }
  }

  std::shared_ptr<const ChatbotPresetMap> shared = std::move(preset_map);
  for (const auto& type : pipeline_types) {
    _activated_configs.insert_or_assign(InternedString(type), ChatbotPresetMapping{type, shared});
  }
}

void PipelineHandler::_validate_pipeline(std::string_view chatbot_id) const {
  if (!_chatbot_configs.contains(chatbot_id)) {
    throw ValueError(cat("Pipeline configuration for chatbot `", chatbot_id, "` not found"));
  }
}

Map PipelineHandler::get_pipeline_config(std::string_view chatbot_id) const {
  _validate_pipeline(chatbot_id);
  return _chatbot_configs.find(chatbot_id)->second->pipeline_config;
}

std::string PipelineHandler::get_pipeline_type(std::string_view chatbot_id) const {
  auto it = _chatbot_configs.find(chatbot_id);
  if (it == _chatbot_configs.end()) throw KeyError(std::string(chatbot_id));
  return it->second->pipeline_type;
}

Value PipelineHandler::get_use_docproc(std::string_view chatbot_id) const {
  _validate_pipeline(chatbot_id);
  return _chatbot_configs.find(chatbot_id)->second->pipeline_config.at("use_docproc");
}

Value PipelineHandler::get_max_file_size(std::string_view chatbot_id) const {
  _validate_pipeline(chatbot_id);
  return _chatbot_configs.find(chatbot_id)->second->pipeline_config.get("max_file_size");
}

std::shared_ptr<const ChatbotConfig> PipelineHandler::find_chatbot_config(
    std::string_view chatbot_id) const {
  auto it = _chatbot_configs.find(chatbot_id);
  return it == _chatbot_configs.end() ? nullptr : it->second;
}

PipelineHandlerStats PipelineHandler::stats() noexcept {
  PipelineHandlerStats snapshot = _registries.counters;
  snapshot.pipelines_cached = _pipeline_cache.size();
  snapshot.chatbots_configured = _chatbot_configs.size();
  return snapshot;
}

void PipelineHandler::reset_registries_for_testing() {
  _registries.reset();
  InternedString::release_unused();
}

// ---- Hooks -----------------------------------------------------------------

host::ServiceMap PipelineHandler::create_injections(PipelineHandler& instance) {
  host::ServiceMap services;
  services.add(instance.app_config);
  services.add(instance.chat_history_storage);
  return services;
}

void PipelineHandler::initialize_plugin(PipelineHandler&, PluginPtr) {}

namespace {

// Builds the pipelines of one chatbot of the preset map, when the chatbot is
// still of the plugin's pipeline type.
asio::awaitable<void> initialize_chatbot(PipelineHandler& instance, InternedString chatbot_id,
                                         const PipelinePresetConfig& preset,
                                         const std::string& pipeline_type,
                                         PipelineHandler::PluginPtr plugin) {
  auto config = PipelineHandler::_chatbot_configs.find(chatbot_id);
  if (config == PipelineHandler::_chatbot_configs.end()) throw KeyError(chatbot_id.str());
  if (config->second->pipeline_type != pipeline_type) co_return;
  const std::vector<Value> models(preset.supported_models.begin(), preset.supported_models.end());
  co_await PipelineHandler::_build_plugin(instance, std::move(chatbot_id), models,
                                          std::move(plugin));
}

asio::awaitable<void> cleanup_plugin(PipelineHandler::PluginPtr plugin) {
  co_await plugin->cleanup();
}

}  // namespace

asio::awaitable<void> PipelineHandler::ainitialize_plugin(PipelineHandler& instance,
                                                          PluginPtr plugin) {
  const std::string pipeline_type = plugin->name();
  _plugins.set(pipeline_type, plugin);

  auto activated = _activated_configs.find(pipeline_type);
  if (activated == _activated_configs.end()) co_return;
  // The preset map is immutable and owned here, so it may be walked across suspensions.
  const std::shared_ptr<const ChatbotPresetMap> presets = activated->second.chatbot_preset_map;

  for (const auto& [chatbot_id, preset] : *presets) {
    if (auto error = co_await guarded(
            initialize_chatbot(instance, chatbot_id, preset, pipeline_type, plugin))) {
      detail::log_build_failure(error, "Error initializing plugin for chatbot `", chatbot_id,
                                "`: ");
    }
  }
}

asio::awaitable<void> PipelineHandler::acleanup_plugins(PipelineHandler&) {
  std::vector<PluginPtr> plugins;
  plugins.reserve(_plugins.size());
  for (const auto& entry : _plugins) plugins.push_back(entry.second);

  for (const auto& plugin : plugins) {
    if (auto error = co_await guarded(cleanup_plugin(plugin))) {
      log_warning("Error cleaning up plugin `", plugin->name(), "`: ", error_message(error));
    }
  }
}

namespace {

// Two configurations build the same pipelines when they hold the same pipeline
// type, equal pipeline configurations and the very same catalog objects.
bool same_content(const ChatbotConfig& a, const ChatbotConfig& b) {
  return &a == &b ||
         (a.pipeline_type == b.pipeline_type && a.pipeline_config == b.pipeline_config &&
          a.prompt_builder_catalogs == b.prompt_builder_catalogs &&
          a.lmrp_catalogs == b.lmrp_catalogs);
}

// The chatbot's stored configuration while it is, in content, the one a build
// started from; null once it was deleted or replaced by another content while
// the build was suspended. A re-read with equal content yields the record
// stored now, which is what the next model is built from.
std::shared_ptr<const ChatbotConfig> still_configured_as(const InternedString& chatbot_id,
                                                         const ChatbotConfig& started) {
  auto current = PipelineHandler::_chatbot_configs.find(chatbot_id);
  if (current == PipelineHandler::_chatbot_configs.end() ||
      !same_content(*current->second, started)) {
    return nullptr;
  }
  return current->second;
}

// The configuration one model's pipeline is built from: the chatbot's
// configuration (a new map) with the model's name, its keyword arguments and,
// when it has credentials, its API key.
Map model_pipeline_config(const ChatbotConfig& config, const Map& model, const Value& model_id,
                          std::string_view model_text) {
  Map pipeline_config = config.pipeline_config.shallow_copy(4);  // room for the model's keys
  const Value* name = model.find("name");
  pipeline_config.set("model_name", name ? *name : model_id);
  const Value* model_kwargs = model.find("model_kwargs");
  pipeline_config.set("model_kwargs", model_kwargs ? *model_kwargs : Value(Map()));
  const Value* env_kwargs = model.find("model_env_kwargs");
  const Value env = env_kwargs ? *env_kwargs : Value(Map());
  pipeline_config.set("model_env_kwargs", env);
  const Map* env_map = env.if_map();
  if (env_map == nullptr) {
    throw TypeError(cat("model_env_kwargs of model `", model_text, "` should be a dictionary, got ",
                        kind_name(env.kind())));
  }
  const Value credentials = env_map->get("credentials");
  if (truthy(credentials)) pipeline_config.set("api_key", credentials);
  return pipeline_config;
}

// The text form of a model id, interned: the one copy a cache key then shares.
InternedString interned_text(const Value& model_id) {
  if (const std::string* text = model_id.if_string()) return InternedString(*text);
  return InternedString(to_text(model_id));
}

// Caches a pipeline under (chatbot, model) and indexes its key; a new key set
// gets room for the `models` the build may cache.
void cache_pipeline(const InternedString& chatbot_id, const InternedString& model_id,
                    std::size_t models, PipelineHandler::PipelinePtr pipeline) {
  PipelineKey key{chatbot_id, model_id};
  PipelineKeySet& keys = PipelineHandler::_chatbot_pipeline_keys[chatbot_id];
  if (keys.empty()) keys.reserve(models);
  keys.insert(key);
  PipelineHandler::_pipeline_cache.insert_or_assign(std::move(key), std::move(pipeline));
}

// The chatbot's id as its configuration stores it, and that configuration:
// what a build starts from.
struct BuildStart {
  InternedString chatbot_id;
  std::shared_ptr<const ChatbotConfig> config;
};

// Writes the chatbot's catalogs onto the plugin and makes it the chatbot's
// builder.
BuildStart register_builder(const InternedString& chatbot_id,
                            const PipelineHandler::PluginPtr& plugin) {
  auto config = PipelineHandler::_chatbot_configs.find(chatbot_id);
  if (config == PipelineHandler::_chatbot_configs.end()) throw KeyError(chatbot_id.str());
  plugin->prompt_builder_catalogs = config->second->prompt_builder_catalogs;
  plugin->lmrp_catalogs = config->second->lmrp_catalogs;
  PipelineHandler::_builders.insert_or_assign(config->first, plugin);
  return {config->first, config->second};
}

}  // namespace

asio::awaitable<void> PipelineHandler::_build_plugin(PipelineHandler&, InternedString chatbot_id,
                                                     std::span<const Value> supported_models,
                                                     PluginPtr plugin) {
  const auto [id, started] = register_builder(chatbot_id, plugin);

  for (const Value& entry : supported_models) {
    // The remaining models belong to a configuration that is gone; whoever
    // replaced it builds its own. Otherwise the model is built from the record
    // stored now, which a re-read of equal content may have replaced.
    const std::shared_ptr<const ChatbotConfig> stored = still_configured_as(id, *started);
    if (stored == nullptr) {
      log_info("Stopping the build for chatbot `", id,
               "`: the chatbot was deleted or reconfigured while it was being built");
      co_return;
    }

    // The build is guarded in place rather than through `guarded`, which
    // would cost two coroutine frames per model.
    InternedString model;  // names the model as soon as its id is known
    PipelinePtr pipeline;
    std::exception_ptr error;
    try {
      const Value* model_id = detail::model_id_in(entry);
      if (model_id == nullptr || !truthy(*model_id)) continue;
      model = interned_text(*model_id);
      pipeline =
          co_await plugin->build(model_pipeline_config(*stored, entry.as_map(), *model_id, model));
      if (!pipeline) throw ValueError(cat("plugin `", plugin->name(), "` built no pipeline"));
    } catch (...) {
      error = caught_error();
    }
    if (error) {
      const auto state = co_await asio::this_coro::cancellation_state;
      rethrow_if_cancelled(state, error);
      ++detail::counters().build_failures;
      const std::string_view model_text = model.empty() ? "<unknown>" : model.view();
      detail::log_build_failure(error, "Error building pipeline for chatbot `", id, "` model `",
                                model_text, "`: ");
      continue;
    }

    // A pipeline built from a configuration that stopped being the chatbot's
    // while the build was suspended would serve a configuration that is gone.
    if (still_configured_as(id, *started) == nullptr) {
      ++detail::counters().discarded_builds;
      log_warning("Discarding pipeline for chatbot `", id, "` model `", model,
                  "`: the chatbot was deleted or reconfigured while it was being built");
      co_return;
    }
    cache_pipeline(id, model, supported_models.size(), std::move(pipeline));
  }
}

}  // namespace vora_plugin
