// The "template" pipeline type: answers by filling a prompt template with the
// request and the model's settings. No model is called; the filled prompt is
// what a real pipeline would send to one.
//
// A template is a map of three texts, "system", "user" and "answer", with
// placeholders in braces:
//   {message}          the user's message
//   {assistant_name}   the chatbot's "assistant_name" setting
//   {model_name}       the model's name
//   {model.KEY}        the model's setting KEY from its "model_kwargs"; a
//                      setting that no placeholder of the prompt names is refused
//   {calculation}      "6 * 7 = 42. " when the message holds arithmetic and the
//                      chatbot lists "calculator" in "supported_agents", else ""
// Unknown placeholders stay as written. The template comes from the chatbot's
// prompt-builder catalogs (the entry named "prompt_name"), or else from its
// "prompt_template" setting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vora_chat_host/plugin_context.hpp"
#include "vora_chat_host/prompt_text.hpp"
#include "vora_plugin/core/record.hpp"
#include "vora_plugin/host/catalog.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace chat_host {

// The preset configuration of template pipelines: the seven base settings plus
// three of its own, every one with a default (so `get_config()` works).
struct TemplatePresetConfig : vora_plugin::BasePipelinePresetConfig {
  std::string assistant_name;        // fills {assistant_name}
  std::string prompt_name;           // the catalog entry to use
  vora_plugin::Map prompt_template;  // used when no catalog holds `prompt_name`

  static const vora_plugin::Schema<TemplatePresetConfig>& schema();
};

// The prompt of a template chatbot: the entry named `prompt_name` in the first
// of `catalogs` that holds one, or else its "prompt_template". Throws
// ValueError when there is none, or when it has no "answer" text or a part
// that is not a text.
vora_plugin::Map choose_prompt(const PromptCatalogList& catalogs,
                               const TemplatePresetConfig& preset);

class TemplateChatPlugin
    : public vora_plugin::PipelineBuilderPlugin<vora_plugin::Map, TemplatePresetConfig> {
 public:
  using Base = vora_plugin::PipelineBuilderPlugin<vora_plugin::Map, TemplatePresetConfig>;
  VORA_CLASS(TemplateChatPlugin, "chat_host.plugins", Base)
  static void define_class_attributes(const vora_plugin::Class& cls);

  // What can be wrong with a template chatbot's settings before anything is
  // built: its prompt (a SettingsCheckFunction; nothing is ever missing).
  static void check_settings(const vora_plugin::Map& config, const PromptCatalogList& catalogs,
                             const std::filesystem::path& config_dir,
                             std::vector<ConfigFault>& faults, std::vector<ConfigFault>& missing);

  // The state a turn starts from: its placeholder values.
  vora_plugin::Map build_initial_state(const vora_plugin::Map& request_config,
                                       const vora_plugin::Map& pipeline_config,
                                       const vora_plugin::Map& kwargs) override;

  // Builds the pipeline of one chatbot and model, with the agent tools of the
  // host's PluginContext. Throws ValidationError for settings of the wrong
  // type and ValueError when no template is found or an agent is asked for
  // that no loaded module offers; the handler logs the
  // failure and leaves that model without a pipeline.
  boost::asio::awaitable<std::shared_ptr<vora_plugin::host::Pipeline>> build(
      vora_plugin::Map pipeline_config) override;

  boost::asio::awaitable<void> cleanup() override;

 private:
  int built_ = 0;
};

}  // namespace chat_host
