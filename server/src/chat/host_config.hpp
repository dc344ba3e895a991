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
//     "user_chatbots": {USER: [CHATBOT, ...]},
//     "plugin_modules": [PATH, ...]
//   }
//
// "plugin_modules" names the modules (shared objects) whose plugins and agent
// tools the host loads at start, in order; without it the host loads none and
// serves no pipeline type. A relative PATH points into the configuration
// file's directory or, when no such file is there, into the directory of the
// vora_chat_host executable, where the host's own modules are built
// (template_chat_plugin.so, retrieval_chat_plugin.so, openai_chat_plugin.so,
// calculator_tool.so); for the embedded default it points into the latter.
// A reload may add modules; removing one, or one whose file changed since it
// was loaded, takes a restart (modules are never unloaded).
//
// JSON cannot hold catalog objects, so "prompt_builder_catalogs" names catalogs
// of the "prompt_catalogs" section; the loader builds a host::PromptBuilderCatalog
// for each and puts the object where the handler expects it.
//
// A model's "model_env_kwargs" says where its credential is, never what it is:
//   "credentials_env": "VAR"     an environment variable ([A-Za-z_][A-Za-z0-9_]*)
//   "credentials_file": "PATH"   the first line of a file, relative to the
//                                configuration's directory
// The loader stores the value under "credentials", where the handler reads it
// (and hands it to the plugin as "api_key"). No credential value is ever logged
// or put into an error message, nor is a credentials_file path (a secret pasted
// there by mistake would show).
//
// Two kinds of fault:
//   - the file itself is wrong (a type no plugin serves, a setting its preset
//     record refuses, a key no preset knows, a prompt that is not there, a
//     credentials_env that is no variable name): ConfigError listing every
//     such fault, at start-up and on reload alike;
//   - something the file names outside itself is not there now (an unset
//     credential variable, a missing credential file or documents file): the
//     result lists it in `missing`. Start-up runs without it and logs a
//     warning; a reload refuses to apply a change that needs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.hpp"
#include "common/limits.hpp"
#include "vora_chat_host/plugin_context.hpp"
#include "vora_plugin/config/app_config.hpp"
#include "vora_plugin/core/class_handle.hpp"

namespace chat_host {

// A configuration that cannot be used; the message says where and why.
class ConfigError : public std::runtime_error {
 public:
  enum class Kind {
    unreadable,  // the file cannot be read, or is not JSON
    invalid,     // it is JSON, but not a configuration this host can use
  };
  ConfigError(Kind kind, const std::string& message, std::vector<ConfigFault> faults = {});

  Kind kind() const noexcept { return kind_; }
  // The faults of chatbot settings, when the error is about those; empty for
  // a fault of the file's shape, which the message names alone.
  const std::vector<ConfigFault>& faults() const noexcept { return faults_; }

 private:
  Kind kind_;
  std::vector<ConfigFault> faults_;
};

// Where the configuration comes from: the file given with --config, or the
// default configuration compiled into the program.
struct ConfigSource {
  std::optional<std::filesystem::path> file;
  // A configuration version published in the shared database, read in place
  // of the file. Its relative paths point into the folder the version
  // records, or where the file's would for one that records none.
  struct Published {
    std::int64_t version = 0;  // 0 for one being checked before it is published
    std::string text;
    std::filesystem::path base_dir;  // absolute, or empty: the file's
  };
  std::optional<Published> published;
  // The largest configuration read, file or version (--max-config-size).
  std::uintmax_t max_bytes = kDefaultMaxConfigBytes;

  // What the configuration is called in messages: its path, "embedded default
  // configuration", "configuration version N" or "the configuration to publish".
  std::string describe() const;
  // The same as the start of a log line: "Configuration PATH", "The embedded
  // default configuration", "Configuration version N", "The configuration to
  // publish".
  std::string subject() const;
  // Where relative paths of chatbot settings point: the published version's
  // folder, else the file's directory, or the working directory for the
  // embedded default.
  std::filesystem::path base_dir() const;
  // The file a "plugin_modules" entry names, absolute (see the file format):
  // beside the configuration file, else beside the program, else in the
  // installed module folder (lib/vora_chat_host/modules).
  std::filesystem::path module_path(const std::filesystem::path& entry) const;
};

// The plugin class of each pipeline type, from the loaded modules. The loader
// validates every chatbot's "config" against its type's preset record and the
// plugin's settings check (plugin_context.hpp), so that a broken setting is
// reported up front rather than as a failed build.
using PluginClasses = std::map<std::string, vora_plugin::Class, std::less<>>;

// The configuration's JSON and the modules it names, before its chatbots are
// checked: those need the plugin classes of the modules.
struct ConfigDocument {
  vora_plugin::Value json;
  std::vector<std::filesystem::path> plugin_modules;  // absolute, in order
};

// The configuration's text as the source gives it. Throws ConfigError
// (unreadable) for a file that cannot be read.
std::string config_text(const ConfigSource& source);

// Reads the configuration and its "plugin_modules". Throws ConfigError:
// unreadable for a file that cannot be read or is not JSON, invalid for a
// "plugin_modules" that is not a list of paths.
ConfigDocument read_config_document(const ConfigSource& source);

/// The history a model entry lets a conversation's turn send: at most the
/// latest `messages` earlier messages, and `bytes` bytes of message text in
/// all, the newest user message included (the system prompt is not counted);
/// unset parts do not bound.
struct HistoryBudget {
  std::optional<std::int64_t> messages;
  std::optional<std::size_t> bytes;
};

struct HostConfig {
  std::string source;        // for messages: the file path or "embedded default configuration"
  std::int64_t version = 0;  // the configuration version it is; 0 for a file
  std::filesystem::path base_dir;  // where its relative paths point (ConfigSource::base_dir)
  vora_plugin::AppConfig app_config;
  std::vector<std::filesystem::path> plugin_modules;  // as in ConfigDocument
  // One digest per chatbot (SHA-256, 32 bytes) from which reload tells
  // changed chatbots from unchanged ones: of its definition with credentials
  // resolved, the content of the catalogs it uses and the folder its relative
  // paths point into. An empty one matches none. Compare it, never show it.
  std::map<std::string, std::string, std::less<>> fingerprints;
  // What the configuration names outside itself and is not there now, in
  // chatbot order.
  std::vector<ConfigFault> missing;
  // The models whose credential is written into the configuration rather
  // than named (model_env_kwargs.credentials): a configuration to publish
  // must hold none, as the database would keep the credential in the clear.
  std::vector<ConfigFault> written_credentials;
  // "limits": what every user may use of the whole host, counted over all
  // chatbots; a chatbot's own "limits", counted per user for that chatbot.
  LimitSettings limits;
  std::map<std::string, LimitSettings, std::less<>> chatbot_limits;

  // The chatbot's own limits; none set for one that sets none.
  LimitSettings chatbot_limits_of(std::string_view chatbot_id) const;

  // True when the configuration gives the chatbot a pipeline.
  bool has_pipeline(std::string_view chatbot_id) const;
  // True when the chatbot has a pipeline and lists a model with that id.
  bool lists_model(std::string_view chatbot_id, std::string_view model_id) const;
  // The model ids the chatbot lists, in order; none without a pipeline.
  std::vector<std::string> model_ids(std::string_view chatbot_id) const;
  // The history budget the model entry sets; unset parts for an entry that
  // sets none or a model the chatbot does not list.
  HistoryBudget history_budget(std::string_view chatbot_id, std::string_view model_id) const;
  // True when the model of the chatbot has its credential.
  bool has_credential(std::string_view chatbot_id, std::string_view model_id) const;
};

// What the configuration is read for. At start-up every entry of `missing` is
// also logged as a warning; a reload leaves judging them to its caller.
enum class ConfigUse { start_up, reload };

// Checks and resolves the configuration `document` read from `source`, with
// the plugin classes of its modules. Throws ConfigError naming the source and
// the faults; nothing outside the result is changed.
HostConfig load_host_config(const ConfigSource& source, const ConfigDocument& document,
                            const PluginClasses& plugins, ConfigUse use = ConfigUse::start_up);

}  // namespace chat_host
