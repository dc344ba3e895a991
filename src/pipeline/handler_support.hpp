// Internal helpers shared by the source files of the pipeline handler.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "vora_plugin/core/cancellation.hpp"
#include "vora_plugin/core/trace.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace vora_plugin::detail {

inline const host::Logger& logger() {
  static const host::Logger instance =
      host::LoggerManager().get_logger("vora_plugin.pipeline.pipeline_handler");
  return instance;
}

// Joins the pieces of a message, in one allocation.
template <class... Pieces>
std::string cat(const Pieces&... pieces) {
  const std::string_view views[] = {std::string_view(pieces)...};
  std::size_t size = 0;
  for (std::string_view view : views) size += view.size();
  std::string out;
  out.reserve(size);
  for (std::string_view view : views) out.append(view);
  return out;
}

// Hands the line made of `pieces` to `emit`. A line of usual length is joined
// on the stack, so that logging it allocates nothing of its own.
template <class Emit, class... Pieces>
void emit_line(Emit emit, const Pieces&... pieces) {
  constexpr std::size_t kInline = 512;
  const std::string_view views[] = {std::string_view(pieces)...};
  std::size_t size = 0;
  for (std::string_view view : views) size += view.size();
  if (size > kInline) {
    emit(cat(pieces...));
    return;
  }
  std::array<char, kInline> line;
  char* end = line.data();
  for (std::string_view view : views) end = std::copy(view.begin(), view.end(), end);
  emit(std::string_view(line.data(), size));
}

// Log lines of the handler: nothing is made of a line the level drops.
template <class... Pieces>
void log_info(const Pieces&... pieces) {
  if (!logger().enabled(host::LogLevel::info)) return;
  emit_line([](std::string_view line) { logger().info(line); }, pieces...);
}

template <class... Pieces>
void log_warning(const Pieces&... pieces) {
  if (!logger().enabled(host::LogLevel::warning)) return;
  emit_line([](std::string_view line) { logger().warning(line); }, pieces...);
}

// The handler's class-wide counters.
inline PipelineHandlerStats& counters() noexcept { return PipelineHandler::_registries.counters; }

inline constexpr std::string_view kBuildFailure = "Failed when ainit pliugin ";

// Logs a failure caught while building as its two warnings: the trace text of
// the error, then the summary made of `pieces` followed by the error's message.
template <class... Pieces>
void log_build_failure(const std::exception_ptr& error, const Pieces&... pieces) {
  if (!logger().enabled(host::LogLevel::warning)) return;
  log_warning(kBuildFailure, trace_text(error));
  log_warning(pieces..., error_message(error));
}

// The id stored in a model entry, as `model_id_of` reads it, without copying:
// null when the entry has neither "model_id" nor "name". Throws TypeError when
// the entry is not a map.
inline const Value* model_id_in(const Value& model_entry) {
  const Map* entry = model_entry.if_map();
  if (entry == nullptr) {
    throw TypeError(cat("model entry should be a dictionary, got ", kind_name(model_entry.kind())));
  }
  if (const Value* id = entry->find("model_id")) return id;
  return entry->find("name");
}

// The "supported_models" map of a pipeline configuration, as
// `supported_model_entries` reads it, without copying: an empty map when the
// key is absent.
inline const Map& supported_models_of(const Map& pipeline_config) {
  static const Map none;
  const Value* models = pipeline_config.find("supported_models");
  if (models == nullptr) return none;
  const Map* map = models->if_map();
  if (map == nullptr) {
    throw TypeError(
        cat("supported_models should be a dictionary, got ", kind_name(models->kind())));
  }
  return *map;
}

inline const Map& as_pipeline_map(const Value& pipeline, std::string_view chatbot_id) {
  if (const Map* map = pipeline.if_map()) return *map;
  throw TypeError(cat("pipeline of chatbot `", chatbot_id, "` should be a dictionary, got ",
                      kind_name(pipeline.kind())));
}

inline const Map& as_config_map(const Value& config, std::string_view chatbot_id) {
  if (const Map* map = config.if_map()) return *map;
  throw TypeError(cat("config of chatbot `", chatbot_id, "` should be a dictionary, got ",
                      kind_name(config.kind())));
}

// The chatbot record of a definition's pipeline map. Reads "config",
// "prompt_builder_catalogs" and "lmrp_catalogs" in that order (KeyError when
// one is missing) and validates the record.
inline std::shared_ptr<const ChatbotConfig> make_chatbot_record(const Map& pipeline_info,
                                                                const Value& pipeline_type) {
  const Value& config = pipeline_info.at("config");
  const Value& prompt_builder_catalogs = pipeline_info.at("prompt_builder_catalogs");
  const Value& lmrp_catalogs = pipeline_info.at("lmrp_catalogs");
  // The common case needs no validation beyond its kinds; anything else goes
  // through the record's validation, for its errors.
  if (pipeline_type.is_string() && config.is_map() && prompt_builder_catalogs.is_null() &&
      lmrp_catalogs.is_null()) {
    return std::make_shared<const ChatbotConfig>(
        ChatbotConfig{pipeline_type.as_string(), config.as_map(), std::nullopt, std::nullopt});
  }
  Map fields;
  fields.set("pipeline_type", pipeline_type);
  fields.set("pipeline_config", config);
  fields.set("prompt_builder_catalogs", prompt_builder_catalogs);
  fields.set("lmrp_catalogs", lmrp_catalogs);
  return std::make_shared<const ChatbotConfig>(model_validate<ChatbotConfig>(fields));
}

// The preset record of a chatbot's configuration: its "pipeline_preset_id"
// (KeyError when missing) and its model entries, validated.
inline PipelinePresetConfig make_preset_record(const Map& config) {
  const Value& preset_id = config.at("pipeline_preset_id");
  const Map& models = supported_models_of(config);
  bool plain = preset_id.is_string();
  for (const auto& [key, model] : models) plain = plain && model.is_map();
  if (plain) {
    PipelinePresetConfig preset{preset_id.as_string(), {}};
    preset.supported_models.reserve(models.size());
    for (const auto& [key, model] : models) preset.supported_models.push_back(model.as_map());
    return preset;
  }
  Map fields;
  fields.set("preset_id", preset_id);
  fields.set("supported_models", List(models.values()));
  return model_validate<PipelinePresetConfig>(fields);
}

}  // namespace vora_plugin::detail
