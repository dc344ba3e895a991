// Builder and pipeline retrieval, with the rebuild steps behind a miss.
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

void warn_builder_not_found(std::string_view chatbot_id) {
  log_warning("Pipeline builder not found for chatbot `", chatbot_id,
              "`, attempting to rebuild...");
}

std::string builder_not_rebuilt(std::string_view chatbot_id) {
  return cat("Pipeline builder for chatbot `", chatbot_id, "` not found and could not be rebuilt");
}

// Steps shared by both builder rebuilds: the chatbot's stored configuration,
// the plugin of its pipeline type and its model list. Logs and yields nothing
// when one of them is missing.
struct RebuildSource {
  std::shared_ptr<const ChatbotConfig> config;
  PipelineHandler::PluginPtr plugin;
  std::vector<Value> models;
};

std::optional<RebuildSource> find_rebuild_source(std::string_view chatbot_id) {
  auto config = PipelineHandler::_chatbot_configs.find(chatbot_id);
  if (config == PipelineHandler::_chatbot_configs.end()) {
    log_warning("Chatbot configuration not found for `", chatbot_id, "`");
    return std::nullopt;
  }
  RebuildSource source{config->second, nullptr, {}};
  const std::string& pipeline_type = source.config->pipeline_type;
  const auto* plugin = PipelineHandler::_plugins.find(pipeline_type);
  if (plugin == nullptr) {
    log_warning("Plugin not found for pipeline type `", pipeline_type, "`");
    return std::nullopt;
  }
  source.plugin = *plugin;
  source.models = supported_model_entries(source.config->pipeline_config);
  if (source.models.empty()) {
    log_warning("No supported models found for chatbot `", chatbot_id, "`");
    return std::nullopt;
  }
  return source;
}

}  // namespace

PipelineHandler::PluginPtr PipelineHandler::get_pipeline_builder(std::string_view chatbot_id) {
  if (auto hit = _builders.find(chatbot_id); hit != _builders.end()) return hit->second;
  warn_builder_not_found(chatbot_id);
  ++detail::counters().rebuilds_attempted;
  _try_rebuild_plugin(chatbot_id);
  auto it = _builders.find(chatbot_id);
  if (it == _builders.end()) throw ValueError(builder_not_rebuilt(chatbot_id));
  ++detail::counters().rebuilds_succeeded;
  return it->second;
}

asio::awaitable<PipelineHandler::PluginPtr> PipelineHandler::aget_pipeline_builder(
    std::string_view chatbot_id) {
  if (auto it = _builders.find(chatbot_id); it != _builders.end()) {
    return detail::ready(it->second);
  }
  return _aget_missing_builder(InternedString(chatbot_id));
}

namespace {
asio::awaitable<void> rebuild_plugin(PipelineHandler& handler, InternedString chatbot_id);
asio::awaitable<void> rebuild_pipeline(PipelineHandler& handler, InternedString chatbot_id,
                                       InternedString model_id);
}  // namespace

asio::awaitable<PipelineHandler::PluginPtr> PipelineHandler::_aget_missing_builder(
    InternedString chatbot_id) {
  warn_builder_not_found(chatbot_id);
  ++detail::counters().rebuilds_attempted;
  co_await rebuild_plugin(*this, chatbot_id);
  auto it = _builders.find(chatbot_id);
  if (it == _builders.end()) throw ValueError(builder_not_rebuilt(chatbot_id));
  ++detail::counters().rebuilds_succeeded;
  co_return it->second;
}

asio::awaitable<PipelineHandler::PipelinePtr> PipelineHandler::_aget_miss(
    std::string_view chatbot_id, std::string_view model_id) {
  ++detail::counters().cache_misses;
  // Ids the registries know are interned already, so keeping them costs nothing.
  return _aget_missing_pipeline(InternedString(chatbot_id), InternedString(model_id));
}

asio::awaitable<PipelineHandler::PipelinePtr> PipelineHandler::_aget_missing_pipeline(
    InternedString chatbot_id, InternedString model_id) {
  log_warning("Pipeline not found for chatbot `", chatbot_id, "` model `", model_id,
              "`, attempting to rebuild...");
  ++detail::counters().rebuilds_attempted;
  co_await rebuild_pipeline(*this, chatbot_id, model_id);

  auto rebuilt = _pipeline_cache.find(PipelineKey{chatbot_id, model_id});
  if (rebuilt == _pipeline_cache.end()) {
    throw ValueError(cat("Pipeline for chatbot `", chatbot_id, "` model `", model_id,
                         "` not found and could not be rebuilt"));
  }
  ++detail::counters().rebuilds_succeeded;
  co_return rebuilt->second;
}

void PipelineHandler::_try_rebuild_plugin(std::string_view chatbot_id) {
  try {
    auto source = find_rebuild_source(chatbot_id);
    if (!source) return;
    source->plugin->prompt_builder_catalogs = source->config->prompt_builder_catalogs;
    source->plugin->lmrp_catalogs = source->config->lmrp_catalogs;
    _builders.insert_or_assign(InternedString(chatbot_id), source->plugin);
    log_info("Successfully rebuilt pipeline builder for chatbot `", chatbot_id, "`");
  } catch (...) {
    log_warning("Error rebuilding plugin for chatbot `", chatbot_id,
                "`: ", error_message(caught_error()));
  }
}

namespace {

// The two rebuilds guard their steps in place rather than through `guarded`,
// which would cost two more coroutine frames on a getter's miss path.

// Registers the chatbot's builder again and builds all its pipelines. Logs
// what fails; cancellation passes.
asio::awaitable<void> rebuild_plugin(PipelineHandler& handler, InternedString chatbot_id) {
  std::exception_ptr error;
  try {
    auto source = find_rebuild_source(chatbot_id);
    if (!source) co_return;
    co_await PipelineHandler::_build_plugin(handler, chatbot_id, source->models, source->plugin);
    log_info("Successfully rebuilt pipeline builder for chatbot `", chatbot_id, "`");
  } catch (...) {
    error = caught_error();
  }
  if (error) {
    const auto state = co_await asio::this_coro::cancellation_state;
    rethrow_if_cancelled(state, error);
    log_warning("Error rebuilding plugin for chatbot `", chatbot_id, "`: ", error_message(error));
  }
}

// Builds the one pipeline of the model whose stored id equals `model_id`, after
// the chatbot's builder when it has none. Logs what fails; cancellation passes.
asio::awaitable<void> rebuild_pipeline(PipelineHandler& handler, InternedString chatbot_id,
                                       InternedString model_id) {
  std::exception_ptr error;
  try {
    auto& builders = PipelineHandler::_builders;
    if (!builders.contains(chatbot_id)) co_await rebuild_plugin(handler, chatbot_id);
    auto builder = builders.find(chatbot_id);
    if (builder == builders.end()) {
      log_warning("Could not rebuild pipeline builder for chatbot `", chatbot_id, "`");
      co_return;
    }
    const PipelineHandler::PluginPtr plugin = builder->second;
    auto config = PipelineHandler::_chatbot_configs.find(chatbot_id);
    if (config == PipelineHandler::_chatbot_configs.end()) {
      log_warning("Chatbot configuration not found for `", chatbot_id, "`");
      co_return;
    }
    // The stored id is compared as it is: a numeric id never equals its text.
    // The entry is held here, so that a change of the configuration while the
    // build is suspended cannot take it away.
    Value matched;
    for (const auto& [key, entry] : detail::supported_models_of(config->second->pipeline_config)) {
      const Value* id = detail::model_id_in(entry);
      if (id != nullptr && *id == model_id.view()) {
        matched = entry;
        break;
      }
    }
    if (matched.is_null()) {
      log_warning("Model `", model_id, "` not found in supported models for chatbot `", chatbot_id,
                  "` async rebuild pipeline");
      co_return;
    }
    co_await PipelineHandler::_build_plugin(handler, chatbot_id, std::span(&matched, 1), plugin);
    log_info("Successfully rebuilt pipeline for chatbot `", chatbot_id, "` model `", model_id, "`");
  } catch (...) {
    error = caught_error();
  }
  if (error) {
    const auto state = co_await asio::this_coro::cancellation_state;
    rethrow_if_cancelled(state, error);
    log_warning("Error rebuilding pipeline for chatbot `", chatbot_id, "` model `", model_id,
                "`: ", error_message(error));
  }
}

}  // namespace

asio::awaitable<void> PipelineHandler::_async_rebuild_plugin(std::string chatbot_id) {
  return rebuild_plugin(*this, InternedString(chatbot_id));
}

asio::awaitable<void> PipelineHandler::_async_rebuild_pipeline(std::string chatbot_id,
                                                               std::string model_id) {
  return rebuild_pipeline(*this, InternedString(chatbot_id), InternedString(model_id));
}

}  // namespace vora_plugin
