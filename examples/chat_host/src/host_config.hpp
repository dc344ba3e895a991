// Reading this host's configuration file into the AppConfig that the pipeline
// handler needs, with credentials resolved and prompt catalogs attached.
//
// The file is JSON:
//
//   {
//     "prompt_catalogs": {CATALOG: {TEMPLATE: {"system": ..., "user": ..., "answer": ...}}},
//     "chatbots": {
//       CHATBOT: {"pipeline": null | {
//         "type": PIPELINE_TYPE,
//         "config": {"pipeline_preset_id": ..., "supported_models": {KEY: MODEL}, ...},
//         "prompt_builder_catalogs": null | {NAME: CATALOG},
//         "lmrp_catalogs": null}}
//     },
//     "user_chatbots": {USER: [CHATBOT, ...]}
//   }
//
// JSON cannot hold catalog objects, so "prompt_builder_catalogs" names catalogs
// of the "prompt_catalogs" section; the loader builds a host::PromptBuilderCatalog
// for each and puts the object where the handler expects it.
//
// A model's "model_env_kwargs" says where its credential is, never what it is:
//   "credentials_env": "VAR"     an environment variable
//   "credentials_file": "PATH"   the first line of a file, relative to the
//                                configuration's directory
// The loader stores the value under "credentials", where the handler reads it
// (and hands it to the plugin as "api_key"). A credential that is not there is
// a warning naming the variable or file, not an error. No credential value is
// ever logged or put into an error message.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vora_plugin/config/app_config.hpp"
#include "vora_plugin/core/class_handle.hpp"

namespace chat_host {

// A configuration that cannot be used; the message says where and why.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the configuration comes from: the file given with --config, or the
// default configuration compiled into the program.
struct ConfigSource {
  std::optional<std::filesystem::path> file;

  std::string describe() const;
  // Where relative paths of the configuration point: the file's directory, or
  // the working directory for the embedded default.
  std::filesystem::path base_dir() const;
};

// The preset record class of each pipeline type, from the registered plugins.
// The loader validates every chatbot's "config" against its type's record, so
// that a broken setting is reported up front rather than as a failed build.
using PresetClasses = std::map<std::string, vora_plugin::Class, std::less<>>;

struct HostConfig {
  std::string source;  // for messages: the file path or "embedded default configuration"
  vora_plugin::AppConfig app_config;
  // One text per chatbot from which reload tells changed chatbots from
  // unchanged ones: its definition with credentials resolved and the content of
  // the catalogs it uses. It holds credentials: compare it, never show it.
  std::map<std::string, std::string, std::less<>> fingerprints;

  // True when the configuration gives the chatbot a pipeline.
  bool has_pipeline(std::string_view chatbot_id) const;
  // True when the chatbot has a pipeline and lists a model with that id.
  bool lists_model(std::string_view chatbot_id, std::string_view model_id) const;
};

// Reads, checks and resolves the configuration. Throws ConfigError naming the
// source and the fault; nothing outside the result is changed.
HostConfig load_host_config(const ConfigSource& source, const PresetClasses& presets);

}  // namespace chat_host
