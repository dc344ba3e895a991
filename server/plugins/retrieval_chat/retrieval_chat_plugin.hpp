// The "retrieval" pipeline type: answers from a small document set, picking
// the documents that share the most words with the question.
//
// Settings of a retrieval chatbot ("config" of its pipeline):
//   document_set     a set compiled into the program ("handbook", "products")
//   documents_file   or a JSON file of {"title", "text"} documents, relative to
//                    the directory of the configuration file; read when a
//                    pipeline is built, so a file that appears later is picked
//                    up when the handler rebuilds a missing pipeline
//   top_k            how many documents an answer names; a model's
//                    "model_kwargs" may set its own "top_k", and nothing else
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vora_chat_host/plugin_context.hpp"
#include "vora_plugin/core/record.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace chat_host {

struct RetrievalPresetConfig : vora_plugin::BasePipelinePresetConfig {
  std::string document_set;
  std::string documents_file;  // empty: use `document_set`
  std::int64_t top_k = 2;

  static const vora_plugin::Schema<RetrievalPresetConfig>& schema();
};

class RetrievalChatPlugin
    : public vora_plugin::PipelineBuilderPlugin<vora_plugin::Map, RetrievalPresetConfig> {
 public:
  using Base = vora_plugin::PipelineBuilderPlugin<vora_plugin::Map, RetrievalPresetConfig>;
  VORA_CLASS(RetrievalChatPlugin, "chat_host.plugins", Base)
  static void define_class_attributes(const vora_plugin::Class& cls);

  // What can be wrong with a retrieval chatbot's settings before anything is
  // built (a SettingsCheckFunction; relative "documents_file" settings point
  // into `documents_dir`, the PluginContext's config_dir). An unknown document set or a top_k out
  // of range (the chatbot's or a model's) goes to `faults`; a documents file that cannot be read
  // now goes to `missing`, since it may appear later. The file's content is the build's to read.
  // `config` has passed the preset record. The faults name no chatbot.
  static void check_settings(const vora_plugin::Map& config, const PromptCatalogList& catalogs,
                             const std::filesystem::path& documents_dir,
                             std::vector<ConfigFault>& faults, std::vector<ConfigFault>& missing);

  // The state a turn starts from: {"query": the message, "top_k": n}.
  vora_plugin::Map build_initial_state(const vora_plugin::Map& request_config,
                                       const vora_plugin::Map& pipeline_config,
                                       const vora_plugin::Map& kwargs) override;

  // Loads the chatbot's documents and builds its pipeline for one model.
  // Throws ValueError for an unknown set, an unreadable or malformed file or a
  // bad top_k; the handler logs it and the model stays without a pipeline.
  boost::asio::awaitable<std::shared_ptr<vora_plugin::host::Pipeline>> build(
      vora_plugin::Map pipeline_config) override;

  boost::asio::awaitable<void> cleanup() override;

 private:
  int built_ = 0;
};

}  // namespace chat_host
