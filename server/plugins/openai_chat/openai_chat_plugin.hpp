// The "openai_compatible" pipeline type: each model is a model of an
// OpenAI-compatible server (OpenAI, vLLM, llama.cpp, Ollama, ...), called over
// HTTP or HTTPS with the model's credential.
//
// Chatbot settings ("config" of its pipeline):
//   assistant_name   fills {assistant_name} in the system prompt
//   prompt_name      the catalog entry whose "system" text is the system prompt
//   system_prompt    the system prompt when no prompt_name is given
//   supported_agents the host's agent tools (of its tool shelf) the model may
//                    call; the host runs them and asks the model again
//   max_tool_rounds  1..16, default 4: rounds of host tools in one turn; the
//                    last is asked with tool_choice "none"
//   tool_timeout_ms  1..600000, default 10000: one run of a tool
//   tool_deadline_ms 1..3600000, default 120000: the whole turn's rounds
// The system prompt goes first, before the client's messages; its
// placeholders are those of template chatbots.
//
// A model entry's "name" is the upstream's model name; its credential is
// named in model_env_kwargs as for every model. Its model_kwargs:
//   base_url | base_url_env   the server, e.g. https://api.openai.com/v1, or the
//                             variable that holds it (one of the two)
//   ca_file                   PEM certificates to trust instead of the
//                             system's, relative to the configuration's directory
//   connect_timeout_ms        1..60000, default 5000
//   read_timeout_ms           1..600000, default 60000 (silence while reading)
//   total_timeout_ms          1..3600000, default 600000 (the whole call, retries
//                             included: ends a server that drips its answer)
//   max_retries               0..5, default 2 (on 429 and 5xx)
//   retry_backoff_ms          0..10000, default 250 (doubles each retry)
//   temperature, max_tokens   defaults for requests that do not set them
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

struct OpenAICompatiblePresetConfig : vora_plugin::BasePipelinePresetConfig {
  std::string assistant_name;
  std::string prompt_name;  // empty: use system_prompt
  std::string system_prompt;
  std::int64_t max_tool_rounds = 4;
  std::int64_t tool_timeout_ms = 10'000;
  std::int64_t tool_deadline_ms = 120'000;

  static const vora_plugin::Schema<OpenAICompatiblePresetConfig>& schema();
};

class OpenAICompatiblePlugin
    : public vora_plugin::PipelineBuilderPlugin<vora_plugin::Map, OpenAICompatiblePresetConfig> {
 public:
  using Base = vora_plugin::PipelineBuilderPlugin<vora_plugin::Map, OpenAICompatiblePresetConfig>;
  VORA_CLASS(OpenAICompatiblePlugin, "chat_host.plugins", Base)
  static void define_class_attributes(const vora_plugin::Class& cls);

  // What can be wrong with the chatbot's settings before anything is built:
  // its prompt, and each model's name and model_kwargs (unknown keys, values
  // out of range, a base_url that is no http(s) URL). An unset base_url_env
  // variable or an unreadable ca_file goes to `missing`. `config` has passed
  // the preset record. The faults name no chatbot. Relative ca_file settings
  // point into `config_dir`, the PluginContext's config_dir.
  static void check_settings(const vora_plugin::Map& config, const PromptCatalogList& catalogs,
                             const std::filesystem::path& config_dir,
                             std::vector<ConfigFault>& faults, std::vector<ConfigFault>& missing);

  vora_plugin::Map build_initial_state(const vora_plugin::Map& request_config,
                                       const vora_plugin::Map& pipeline_config,
                                       const vora_plugin::Map& kwargs) override;

  // Builds the client of one model. Throws ValueError for settings it cannot
  // use now (no base_url, a ca_file that cannot be loaded); the handler logs
  // it and the model answers 503 until a rebuild succeeds.
  boost::asio::awaitable<std::shared_ptr<vora_plugin::host::Pipeline>> build(
      vora_plugin::Map pipeline_config) override;

  boost::asio::awaitable<void> cleanup() override;

 private:
  int built_ = 0;
};

}  // namespace chat_host
