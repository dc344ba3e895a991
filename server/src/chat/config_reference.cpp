/*
 * Prints a Markdown reference of the host's configuration keys, and answers which keys may stand
 * at a given level of the file. Hand-written tables of keys feed both jobs, so a row added to the
 * file or chatbot table changes the printed page and the list of known names together. The preset
 * settings of a pipeline type are not written here: the built-in modules are loaded and their
 * preset records asked for their fields. Nothing is printed until those modules have loaded, so a
 * failed load leaves the output stream untouched. Every table passes its free text through one
 * escaping helper, which keeps each row on one line.
 */
#include "chat/config_reference.hpp"

#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/host_config.hpp"
#include "chat/plugin_modules.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/core/record_schema.hpp"
#include "vora_plugin/host/module_loader.hpp"
#include "vora_plugin/pipeline/pipeline_builder.hpp"

namespace chat_host {

namespace vp = vora_plugin;

namespace {

// The built-in pipeline types, in the order the reference shows them.
constexpr std::string_view kBuiltInModules[] = {
    "template_chat_plugin.so", "retrieval_chat_plugin.so", "openai_chat_plugin.so"};

// One row of a hand-written table. The name is a dotted path below the table's own level, and
// known_keys splits it at the dots, so the dots carry meaning beyond display. The type, default
// and description are Markdown: backticks in them reach the page as they stand.
struct Key {
  std::string_view name;
  std::string_view type;
  // A key that is optional but has no value of its own must say so with a word such as "none";
  // left empty, it would be printed as required.
  std::string_view default_value;  // empty: required
  std::string_view what;
};

// The keys the configuration reader itself takes (host_config.cpp), which no
// record describes.
constexpr Key kFileKeys[] = {
    {"plugin_modules", "list of string", "`[]`",
     "the modules to load at start, in order; a relative path is looked up beside the file, then "
     "beside the program, then in the installed module folder"},
    {"prompt_catalogs", "object of object", "`{}`",
     "named catalogs of prompt templates (`{\"system\", \"user\", \"answer\"}`) that chatbots "
     "name in `prompt_builder_catalogs`"},
    {"chatbots", "object of chatbot", "",
     "the chatbots by id; a chatbot whose `pipeline` is null is listed and never built"},
    {"user_chatbots", "object of list of string", "",
     "for each user id, the chatbots that user may use"},
    {"limits", "object", "`{}`",
     "what each user (by their keys) may use of the whole host, counted over all chatbots; over a "
     "limit a request is 429. Members below; a key's own `limits` (POST /admin/keys) count on top"},
    {"limits.requests_per_minute", "integer", "none",
     "requests per Unix minute (0 or more), shared by every host on one database"},
    {"limits.tokens_per_minute", "integer", "none",
     "prompt and completion tokens per Unix minute: a request is admitted while the minute's "
     "count is below it, and its tokens are counted once it is answered"},
    {"limits.tokens_per_day", "integer", "none", "the same per UTC day"},
    {"limits.storage_bytes", "integer", "none",
     "bytes of message text a user keeps stored; a conversation's turn that would pass it is 429 "
     "`insufficient_quota` and stores nothing"},
};
// Both the chatbot level and the pipeline level of known_keys are read from this one table. A
// nested key needs its parent as a row of its own, as "pipeline" and "pipeline.config" have,
// because a row with further dots never yields the parent's name.
constexpr Key kChatbotKeys[] = {
    {"pipeline", "object or null", "", "the chatbot's pipeline, or null for none"},
    {"limits", "object", "`{}`",
     "the same members as the host's `limits`, counted per user for this chatbot alone (its "
     "`storage_bytes` over the user's conversations with it), on top of the host's"},
    {"pipeline.type", "string", "", "the pipeline type: a plugin of a listed module serves it"},
    {"pipeline.config", "object", "",
     "the preset settings of that type (below), and `max_file_size`"},
    {"pipeline.config.max_file_size", "integer", "none", "the largest file the chatbot takes"},
    {"pipeline.prompt_builder_catalogs", "object of string or null", "",
     "names of `prompt_catalogs` entries, by the name the chatbot uses for each"},
    {"pipeline.lmrp_catalogs", "null", "", "must be null: this host has no such catalogs"},
};
// Used for printing only: known_keys does not read this table, so a row added here documents a key
// without making it known there.
constexpr Key kModelKeys[] = {
    {"model_id", "string", "the entry's `name`, else its key",
     "the id requests name; an entry needs a `model_id` or a `name`"},
    {"name", "string", "none", "the model's name, for prompts and answers"},
    {"model_kwargs", "object", "`{}`",
     "the model's settings; which keys each pipeline type takes is said under it below"},
    {"model_env_kwargs.credentials_env", "string", "none",
     "the environment variable that holds the model's credential"},
    {"model_env_kwargs.credentials_file", "string", "none",
     "a file whose first line is the credential, relative to the configuration's directory"},
    {"max_history_messages", "integer", "50",
     "the most earlier messages of a conversation a turn reads (1 or more); the oldest are "
     "dropped first, and failed turns are never sent"},
    {"max_history_bytes", "integer", "none",
     "the most bytes of message text a conversation's turn sends, its newest message included "
     "(1 or more); the oldest earlier messages are dropped first, the system prompt is neither "
     "counted nor dropped, and a newest message larger than this alone is refused with 400"},
    {"fallbacks", "list of strings", "`[]`",
     "other models of the same chatbot, tried in order when this one fails with 429 or 5xx "
     "before anything reached the client; the answer's `model` and `X-Vora-Model` name the "
     "model that answered"},
};

// The command-line settings of usage accounting.
constexpr Key kUsageOptions[] = {
    {"--usage-flush-interval", "duration (`500ms`, `2s`)", "`1s`",
     "how long a host keeps counts in memory before it adds them to the storage (and when it "
     "stops); a host killed without a stop loses at most this much"},
};

// A cell of a table: `|` and line breaks would end it.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A bar is escaped rather than dropped, so a type written as a|b still reads as a|b in the
    // rendered table while the row keeps its number of columns.
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Taking the array by reference lets the compiler deduce its length, so a table can grow without a
// count to keep in step.
template <std::size_t N>
void key_table(std::ostream& out, const Key (&keys)[N]) {
  out << "| Key | Type | Default | Required | What it is |\n| --- | --- | --- | --- | --- |\n";
  for (const Key& key : keys) {
    // The name goes out without escaping, so a key name must hold no bar or line break. An empty
    // default decides two columns at once: a blank default and "yes" under Required.
    out << "| `" << key.name << "` | " << cell(key.type) << " | "
        << (key.default_value.empty() ? "" : cell(key.default_value)) << " | "
        << (key.default_value.empty() ? "yes" : "no") << " | " << cell(key.what) << " |\n";
  }
}

// The counterpart of key_table for settings that a plugin's record describes. Here a field says
// itself whether it is required, and it has no description column.
void preset_table(std::ostream& out, const vp::RecordOps& record) {
  out << "| Key | Type | Default | Required |\n| --- | --- | --- | --- |\n";
  for (const vp::FieldDescription& field : record.describe_fields()) {
    // Stays empty for a required field, which leaves its default cell blank as key_table does.
    std::string shown;
    if (!field.required) {
      try {
        // The default is shown as JSON, the form a reader would type into the file. It is escaped
        // because a string default may itself contain a bar.
        shown.append("`").append(cell(vp::dump_json(field.default_value))).append("`");
      } catch (const vp::Error&) {
        // Reached when the default cannot be written as JSON. dump_json throws before anything is
        // appended to the cell's closing part, and the assignment replaces whatever the string
        // held, so one such field does not stop the page.
        shown = "an object of the host";
      }
    }
    out << "| `" << field.name << "` | " << cell(field.type) << " | " << shown << " | "
        << (field.required ? "yes" : "no") << " |\n";
  }
}

// What each built-in type takes in a model's model_kwargs; its own checks
// refuse any other key.
std::string_view model_kwargs_note(std::string_view type) {
  // These notes are written by hand and matched on the type's exact name, so they must be changed
  // together with the checks of the plugin they describe.
  if (type == "template") {
    return "`model_kwargs`: the keys its prompt names as `{model.KEY}`, any value; a key no "
           "placeholder names is refused.";
  }
  if (type == "retrieval") return "`model_kwargs`: `top_k` (integer, 1 to 10) only.";
  if (type == "openai_compatible") {
    return "`model_kwargs`: `base_url` or `base_url_env` (one of the two), `ca_file`, "
           "`connect_timeout_ms`, `read_timeout_ms`, `max_retries`, `retry_backoff_ms`, "
           "`temperature`, `max_tokens` (see the server's README); any other key is refused.";
  }
  // A type without a note gets an empty line in its section; the rest of the section is still
  // printed.
  return "";
}

}  // namespace

// Gives the member names allowed directly at one level, in table order. The views point into
// string literals, so they stay valid for the whole run. For the pipeline level, "pipeline.type"
// gives "type", while "pipeline.config.max_file_size" leaves "config.max_file_size", whose dot
// shows it belongs deeper, and is skipped.
std::vector<std::string_view> known_keys(KeyLevel level) {
  // A key's level is the part of its dotted name before its last member.
  const std::string_view prefix = level == KeyLevel::pipeline ? "pipeline." : "";
  std::vector<std::string_view> names;
  // The two arrays differ in length and so in type; the spans give both branches of the choice one
  // common type. Every level other than the file's reads the chatbot table.
  for (const Key& key : level == KeyLevel::file ? std::span<const Key>(kFileKeys)
                                                : std::span<const Key>(kChatbotKeys)) {
    // With the empty prefix this lets every row through, and the dot test below does all the
    // filtering. It also makes the substr that follows safe from running past the name's end.
    if (!key.name.starts_with(prefix)) continue;
    const std::string_view member = key.name.substr(prefix.size());
    if (member.find('.') == std::string_view::npos) names.push_back(member);
  }
  return names;
}

// Returns a process exit status: 0 once the page is written, 1 when a module cannot be loaded,
// with the reason on standard error so that it does not mix with the page.
int print_config_reference(std::ostream& out) {
  const ConfigSource source;
  std::vector<std::filesystem::path> listed;
  for (std::string_view module : kBuiltInModules) listed.push_back(source.module_path(module));
  PluginModules modules;
  // Declared after the modules object, so these classes are destroyed before the object that
  // loaded them.
  PluginClasses plugins;
  try {
    modules.load(listed);
    plugins = modules.plugin_classes(listed);
  } catch (const vp::host::ModuleLoadError& e) {
    std::cerr << "vora_chat_host: " << e.what() << "\n";
    return 1;
  }

  out << "# Configuration reference\n\n"
         "<!-- Written by `vora_chat_host --print-config-reference`; the build writes it to\n"
         "     build/PRESET/server/configuration.md and the test config_reference fails when\n"
         "     this file differs from it. Copy that file here rather than editing this one. -->\n\n"
         "Every key of `vora_chat_host`'s configuration file (`--config FILE`, a published\n"
         "version, `--check-config FILE`). Any key not listed is refused, naming chatbot,\n"
         "model and key. `vora_chat_host --check-config FILE` checks a file against all of\n"
         "this without starting a host.\n\n"
         "A relative path in a setting (`documents_file`, `credentials_file`, `ca_file`,\n"
         "`plugin_modules`) points into the file's directory. A published version records\n"
         "the folder its relative paths point into on every host: the publishing host's\n"
         "file's directory, or `POST /admin/config?base_dir=DIR`; a host that lacks a file\n"
         "there refuses the version before applying it.\n\n"
         "## The file\n\n";
  key_table(out, kFileKeys);
  out << "\n## A chatbot (`chatbots.ID`)\n\n";
  key_table(out, kChatbotKeys);
  out << "\n## A model entry (`pipeline.config.supported_models.KEY`)\n\n";
  key_table(out, kModelKeys);
  // The outer loop fixes the order of the sections to that of the built-in list, whatever order
  // the map of plugins has.
  for (std::string_view module : kBuiltInModules) {
    for (const auto& [type, plugin] : plugins) {
      // Asking for the classes of this one module alone tells whether the type is its own; types
      // of the other modules are left for their turn.
      if (modules.plugin_classes({source.module_path(module)}).count(type) == 0) continue;
      const vp::Class preset = vp::PipelineBuilder::get_preset_config_class(plugin);
      out << "\n## Pipeline type `" << type << "` (`pipeline.config`)\n\n"
          << "From its preset record `" << preset.name() << "`.\n\n";
      // The record description is dereferenced unchecked, so a preset class must be a record.
      preset_table(out, *preset.record_ops());
      out << "\n" << model_kwargs_note(type) << "\n";
    }
  }
  out << "\n## Usage accounting (command line)\n\n"
         "Not a key of the file: every chat turn's tokens, one request and, when it got no\n"
         "answer, one error are added to a row per UTC day, user, key, chatbot, model (the\n"
         "one that answered) and token source (`reported` by the model server, `counted` by\n"
         "the host at one token per word) in the conversation storage, and read back with\n"
         "`GET /admin/usage?user=&key=&chatbot=&model=&from=&to=&group_by=` (admin token).\n\n";
  key_table(out, kUsageOptions);
  return 0;
}

}  // namespace chat_host
