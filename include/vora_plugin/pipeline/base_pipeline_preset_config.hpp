/// @file
/// The base preset configuration of every pipeline: what a pipeline preset
/// declares about itself. A plugin derives its own preset record from it, may
/// add fields after the seven below, and may give every field a default.
///
/// @code
///   struct ChatPreset : BasePipelinePresetConfig {
///     std::string prompt_name;
///     static const Schema<ChatPreset>& schema() {
///       static const auto s = Schema<ChatPreset>("ChatPreset", "demo")
///           .extends<BasePipelinePresetConfig>({.pipeline_preset_id = "chat"})
///           .field("prompt_name", &ChatPreset::prompt_name, "default");
///       return s;
///     }
///   };
/// @endcode
#pragma once

#include <string>
#include <vector>

#include "vora_plugin/config/constant.hpp"
#include "vora_plugin/core/record.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin {

/// Every field is required. `search_types` converts from the texts "normal",
/// "smart" and "web" and holds members. A derived preset defaults them all in
/// one call (`extends<BasePipelinePresetConfig>({...})` above), naming only
/// those that differ from the members' own defaults.
struct VORA_PLUGIN_EXPORT BasePipelinePresetConfig {
  std::string pipeline_preset_id{};
  Map supported_models{};  ///< model key -> model entry
  std::vector<std::string> supported_agents{};
  bool support_pii_anonymization = false;
  bool support_multimodal = false;
  bool use_docproc = false;
  std::vector<SearchType> search_types{};

  static const Schema<BasePipelinePresetConfig>& schema();
};

}  // namespace vora_plugin
