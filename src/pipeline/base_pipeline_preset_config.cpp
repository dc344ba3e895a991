/*
 * Describes the preset configuration as a schema that pairs each field's name with the member that
 * holds its value.
 */
#include "vora_plugin/pipeline/base_pipeline_preset_config.hpp"

namespace vora_plugin {

const Schema<BasePipelinePresetConfig>& BasePipelinePresetConfig::schema() {
  using P = BasePipelinePresetConfig;
  // Built once, on the first call, even when several threads arrive together; later calls return
  // the same object.
  static const auto schema =
      Schema<P>("BasePipelinePresetConfig", "vora_plugin.pipeline.base_pipeline_preset_config")
          .field("pipeline_preset_id", &P::pipeline_preset_id)
          .field("supported_models", &P::supported_models)
          .field("supported_agents", &P::supported_agents)
          .field("support_pii_anonymization", &P::support_pii_anonymization)
          .field("support_multimodal", &P::support_multimodal)
          .field("use_docproc", &P::use_docproc)
          .field("search_types", &P::search_types);
  return schema;
}

}  // namespace vora_plugin
