/*
 * Turns configuration text into a checked HostConfig and answers later questions about it.
 * read_config_document parses the text and works out the module paths first, because
 * load_host_config needs the plugin classes before it can check a chatbot's settings. A Resolver
 * then walks the document once and edits it through vp::Map handles, putting credentials and
 * prompt catalog objects where names stood. Shape errors throw at once and setting faults are
 * thrown together, while resources that are absent outside the configuration are listed on the
 * result and do not stop it. The HostConfig queries read the resolved pipeline maps and rely on
 * the shape that the Resolver enforced.
 */
#include "chat/host_config.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ranges>
#include <sstream>
#include <vector>

#include "chat/config_reference.hpp"
#include "common/host_log.hpp"
#include "embedded_data.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/core/record.hpp"
#include "vora_plugin/host/catalog.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/pipeline/pipeline_builder.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace chat_host {

namespace vp = vora_plugin;

namespace {

// The limit is inclusive: a file of exactly 65536 bytes is still read. The message in
// read_credential_file spells the size out as 64 KiB, so change both together.
constexpr std::uintmax_t kMaxCredentialFileBytes = 64 * 1024;

// The logger is built on the first call, so its creation does not depend on the order in which
// other globals are initialised.
const vp::host::Logger& config_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host.config");
  return logger;
}

// Shared by the file and the published text, so both refusals name the same option.
std::string too_large(std::uintmax_t max_bytes) {
  return "larger than " + byte_size_text(max_bytes) +
         "; --max-config-size (VORA_MAX_CONFIG_SIZE) sets the limit";
}

// Opening and reading come after the size check, so an oversized file is refused before its
// content is held in memory. Failures here have the kind `unreadable`, which sets them apart from
// a text that was read but is wrong.
std::string read_config_text(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::error_code ec;
  // The error_code overload reports a failure through `ec`, so the caller gets a ConfigError with
  // the path rather than a filesystem_error.
  const auto size = std::filesystem::file_size(path, ec);
  using Kind = ConfigError::Kind;
  if (ec)
    throw ConfigError(Kind::unreadable, path.string() + ": cannot read the configuration file");
  if (size > max_bytes)
    throw ConfigError(Kind::unreadable, path.string() + ": " + too_large(max_bytes));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // This tests `in`, not `text`: an empty file makes the insertion set the fail bit on `text`, yet
  // it is returned as an empty string and left to the JSON parser. A file that could not be opened
  // has the fail bit on `in`.
  if (!in)
    throw ConfigError(Kind::unreadable, path.string() + ": cannot read the configuration file");
  return text.str();
}

std::string kind_of(const vp::Value& value) { return std::string(vp::kind_name(value.kind())); }

// The ranges are written out so that the answer does not depend on the locale, as isalpha would.
// For example `API_KEY2` passes, while `2KEY`, `MY-KEY` and an empty name do not.
bool is_variable_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A credential file's first line without surrounding white space, or why
// there is none. The reason never names the file: a secret pasted where the
// file name belongs would show.
struct CredentialFile {
  std::string value;
  // Empty when `value` holds a credential; callers test this member, not `value`.
  std::string problem;
};

// Problems are returned rather than thrown, because an absent credential is listed and does not
// stop the load. A file that starts with "  abc \r\n" gives "abc"; later lines are ignored.
CredentialFile read_credential_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return {{}, "the file it names does not exist or cannot be read"};
  if (size > kMaxCredentialFileBytes) return {{}, "the file it names is larger than 64 KiB"};
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // An empty file makes getline fail. Clearing the line sends that case and a failed open into the
  // same "empty or cannot be read" answer below.
  if (!in || !std::getline(in, line)) line.clear();
  // getline drops the line feed but leaves the carriage return of a Windows line ending, so it has
  // to be among the trimmed characters.
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {{}, "the file it names is empty or cannot be read"};
  const auto last = line.find_last_not_of(" \t\r");
  // Both positions are inclusive, hence the + 1: in "  ab " first is 2 and last is 3, so two
  // characters are taken.
  return {line.substr(first, last - first + 1), {}};
}

// A credentials_file value that could be a file name: no control characters.
bool is_file_name(std::string_view name) {
  if (name.empty()) return false;
  // The bytes must be unsigned: where char is signed, the bytes of a non-ASCII UTF-8 name would be
  // negative, fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Keys read from a chatbot's "config" besides its preset record's fields: the
// handler answers get_max_file_size from it.
constexpr std::string_view kHandlerSettings[] = {"max_file_size"};
// A key outside this list becomes a collected fault, not an immediate error as for unknown keys of
// the file, a chatbot or its pipeline. What is inside model_kwargs is not compared with any list
// here.
constexpr std::string_view kModelKeys[] = {"model_id",         "name",      "model_kwargs",
                                           "model_env_kwargs", "fallbacks", "max_history_messages",
                                           "max_history_bytes"};
// `credentials` is accepted as input and is also the slot where resolve_credentials stores what it
// reads from the variable or the file.
constexpr std::string_view kModelEnvKeys[] = {"credentials_env", "credentials_file", "credentials"};

// Taking the array by reference lets N be deduced, so a list can grow without a count to maintain.
template <std::size_t N>
bool one_of(std::string_view key, const std::string_view (&known)[N]) {
  for (std::string_view k : known) {
    if (k == key) return true;
  }
  return false;
}

// Accepts a range whose elements convert to std::string, which covers arrays, vectors and the key
// view of a map. Elements "a" and "b" give "a, b"; an empty range gives an empty string.
template <class Names>
std::string listed(const Names& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

// The SHA-256 of `text`: a chatbot's fingerprint, kept for every chatbot, is
// 32 bytes rather than the size of its definition.
std::string digest(const std::string& text) {
  // The buffer has room for the largest digest the library produces; `size` receives the length
  // really used, which is 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), out, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot take the SHA-256 of a chatbot's definition");
  }
  // The length is passed explicitly because the raw digest may contain zero bytes. The result is
  // meant for comparison, not for printing.
  return std::string(reinterpret_cast<const char*>(out), size);
}

// Checks one configuration and resolves it in place. A fault of the file's
// shape is thrown at once; faults of chatbot settings are collected and thrown
// together at the end; what is missing outside the file is listed.
class Resolver {
 public:
  // Keeps references to both arguments, so they must outlive the Resolver. The name and the base
  // folder are taken once here, so one run uses the same values throughout.
  Resolver(const ConfigSource& source, const PluginClasses& plugins)
      : source_(source),
        plugins_(plugins),
        name_(source.describe()),
        base_dir_(source.base_dir()) {}

  // Good for one call per Resolver, since the collected lists are moved out at the end. The
  // document is passed as const, yet its chatbot definitions change through handles.
  HostConfig resolve(const vp::Value& document) {
    const vp::Map* top = document.if_map();
    if (top == nullptr) {
      fail("", "the configuration must be a JSON object, got " + kind_of(document));
    }
    refuse_unknown_keys("", *top, KeyLevel::file);
    // Must come before the chatbots are walked: they refer to catalogs by name, and an unknown
    // name is an error.
    read_catalogs(*top);

    const vp::Value* chatbots = top->find("chatbots");
    if (chatbots == nullptr || !chatbots->is_map()) fail("", "needs a \"chatbots\" object");

    HostConfig result;
    result.source = name_;
    if (const vp::Value* limits = top->find("limits"))
      result.limits = read_limits("limits", *limits);
    for (const auto& [chatbot_id, definition] : chatbots->as_map()) {
      // The definition's shape is checked inside this call, and setting faults do not end the
      // loop, so one run can report the faults of several chatbots.
      result.fingerprints.emplace(chatbot_id, resolve_chatbot(chatbot_id, definition));
      if (const vp::Map* fields = definition.if_map()) {
        // Read outside resolve_chatbot, so a chatbot with a null pipeline can have limits too. A
        // chatbot left out of the map gets an empty LimitSettings from chatbot_limits_of.
        if (const vp::Value* limits = fields->find("limits")) {
          LimitSettings read = read_limits("chatbot `" + chatbot_id + "`: limits", *limits);
          if (read.any()) result.chatbot_limits.emplace(chatbot_id, read);
        }
      }
    }
    // Faults are thrown before the typed validation below, so it runs just on settings that
    // passed. The joined message is for a reader, and the same faults travel as a list for callers
    // that need the separate fields.
    if (!faults_.empty()) {
      std::string message = name_ + ": ";
      for (std::size_t i = 0; i < faults_.size(); ++i) {
        message += (i == 0 ? "" : "; ") + faults_[i].text();
      }
      throw ConfigError(ConfigError::Kind::invalid, message, std::move(faults_));
    }
    try {
      // Runs after the chatbots are resolved, so app_config is made from maps that already hold
      // credentials and catalog objects.
      result.app_config = vp::model_validate<vp::AppConfig>(*top);
    } catch (const vp::ValidationError& e) {
      fail("", e.what());
    }
    result.missing = std::move(missing_);
    result.written_credentials = std::move(written_);
    return result;
  }

 private:
  // A key the reader does not take is a typo or a setting of another version:
  // refused, naming the keys it does take, rather than silently ignored.
  void refuse_unknown_keys(std::string_view where, const vp::Map& fields, KeyLevel level) const {
    const std::vector<std::string_view> known = known_keys(level);
    for (const auto& [name, value] : fields) {
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      std::string names;
      for (std::string_view k : known) names += (names.empty() ? "" : ", ") + std::string(k);
      fail(where, "unknown key \"" + name + "\" (known here: " + names +
                      "; docs/configuration.md describes them)");
    }
  }

  // Being noreturn, it lets callers use a pointer right after its null check. With a place given,
  // the text reads like "host.json: limits: must be an object of limits, got ..."; an empty
  // `where` leaves the middle part out.
  [[noreturn]] void fail(std::string_view where, std::string_view why) const {
    std::string message = name_ + ": ";
    if (!where.empty()) message += std::string(where) + ": ";
    message += why;
    throw ConfigError(ConfigError::Kind::invalid, message);
  }

  // A "limits" object: each member one of the limit names, a whole number 0 or more.
  LimitSettings read_limits(const std::string& where, const vp::Value& value) const {
    LimitSettings out;
    // Null means the same as leaving the object out: no limits set. A member of the object cannot
    // be null, because the whole-number check refuses it.
    if (value.is_null()) return out;
    const vp::Map* fields = value.if_map();
    if (fields == nullptr) fail(where, "must be an object of limits, got " + kind_of(value));
    for (const auto& [name, limit] : *fields) {
      // The slot points into `out`, so writing through it fills the result. A null slot means that
      // the name is not a limit.
      std::optional<std::int64_t>* slot = limit_named(out, name);
      if (slot == nullptr) {
        fail(where, "unknown limit \"" + name +
                        "\" (known: requests_per_minute, tokens_per_minute, tokens_per_day, "
                        "storage_bytes)");
      }
      // Zero is accepted as a limit, unlike the history budgets in check_models, which start at 1.
      if (!limit.is_int() || limit.as_int() < 0) {
        fail(where, name + " must be a whole number, 0 or more");
      }
      *slot = limit.as_int();
    }
    return out;
  }

  // "prompt_catalogs": one host::PromptBuilderCatalog per entry.
  void read_catalogs(const vp::Map& top) {
    // An absent or null section leaves the catalogs empty; a chatbot that then names one fails in
    // resolve_chatbot.
    const vp::Value* section = top.find("prompt_catalogs");
    if (section == nullptr || section->is_null()) return;
    if (!section->is_map()) fail("prompt_catalogs", "must be an object");
    for (const auto& [catalog_name, templates] : section->as_map()) {
      const std::string where = "prompt catalog `" + catalog_name + "`";
      if (!templates.is_map()) fail(where, "must be an object of templates");
      auto catalog = std::make_shared<vp::host::PromptBuilderCatalog>();
      for (const auto& [template_name, prompt] : templates.as_map()) {
        const vp::Map* texts = prompt.if_map();
        if (texts == nullptr) fail(where, "template `" + template_name + "` must be an object");
        // The parts are checked before the template is added, so the catalog receives string parts
        // and nothing else.
        for (const auto& [part, text] : *texts) {
          if (!text.is_string()) {
            fail(where, "template `" + template_name + "`: \"" + part + "\" must be a string");
          }
        }
        catalog->add(template_name, *texts);
      }
      // The JSON is kept beside the object because the fingerprint needs the text itself: editing
      // a template must change the chatbots that use it, even though their own definitions still
      // name the same catalog.
      catalogs_.emplace(catalog_name, Catalog{catalog, vp::dump_json(templates)});
    }
  }

  // Checks one chatbot definition, resolves it in place and returns its fingerprint.
  std::string resolve_chatbot(const std::string& chatbot_id, const vp::Value& definition) {
    const std::string where = "chatbot `" + chatbot_id + "`";
    const vp::Map* fields = definition.if_map();
    if (fields == nullptr) {
      fail(where, "the definition must be an object, got " + kind_of(definition));
    }
    refuse_unknown_keys(where, *fields, KeyLevel::chatbot);
    // Absent is an error, while null is a deliberate choice. A null pipeline ends with the
    // fingerprint "null", whose four characters cannot equal a 32-byte digest, so adding or
    // removing a pipeline shows as a change. Other keys of such a chatbot do not affect its
    // fingerprint.
    const vp::Value* pipeline_value = fields->find("pipeline");
    if (pipeline_value == nullptr) {
      fail(where, "needs a \"pipeline\" member (null for a chatbot without a pipeline)");
    }
    // A chatbot without a pipeline is allowed; the handler skips it with a warning.
    if (!vp::truthy(*pipeline_value)) return "null";
    const vp::Map* pipeline = pipeline_value->if_map();
    if (pipeline == nullptr) fail(where, "\"pipeline\" must be an object or null");
    refuse_unknown_keys(where + ": pipeline", *pipeline, KeyLevel::pipeline);

    const vp::Value* type = pipeline->find("type");
    if (type == nullptr || !type->is_string() || type->as_string().empty()) {
      fail(where, "pipeline.type must be a non-empty string");
    }
    // The calls below and the HostConfig queries take `config` as a map without testing again, so
    // this check has to stay ahead of them.
    const vp::Value* config_value = pipeline->find("config");
    if (config_value == nullptr || !config_value->is_map()) {
      fail(where, "pipeline.config must be an object");
    }
    const vp::Map& config = config_value->as_map();
    const vp::Value* preset_id = config.find("pipeline_preset_id");
    if (preset_id == nullptr || !preset_id->is_string()) {
      fail(where, "pipeline.config.pipeline_preset_id must be a string");
    }
    // Must run before resolve_credentials, which calls as_map on the model entries and their
    // model_env_kwargs without checks of its own.
    check_models(chatbot_id, config);

    // Both keys must be written out, even as null, because they are read with `at` just below.
    for (const char* key : {"prompt_builder_catalogs", "lmrp_catalogs"}) {
      if (!pipeline->contains(key)) {
        fail(where, std::string("pipeline.") + key + " must be present (null when there is none)");
      }
    }
    if (!pipeline->at("lmrp_catalogs").is_null()) {
      fail(where,
           "pipeline.lmrp_catalogs must be null: this host has no request-processor catalogs");
    }
    const vp::Value& catalog_refs = pipeline->at("prompt_builder_catalogs");
    if (!catalog_refs.is_null() && !catalog_refs.is_map()) {
      fail(where, "pipeline.prompt_builder_catalogs must be null or an object");
    }
    // The pointers lead into catalogs_, a std::map that no longer changes once read_catalogs is
    // done, so they stay valid for this call.
    std::vector<std::pair<std::string, const Catalog*>> used;
    if (const vp::Map* refs = catalog_refs.if_map()) {
      for (const auto& [name, ref] : *refs) {
        // With {"main": "support"} the catalog `support` is attached under the name `main`. A
        // reference that is not a string gets the same error as an unknown name.
        const Catalog* catalog = ref.is_string() ? find_catalog(ref.as_string()) : nullptr;
        if (catalog == nullptr) {
          fail(where, "pipeline.prompt_builder_catalogs." + name +
                          " must name an entry of \"prompt_catalogs\"");
        }
        used.emplace_back(name, catalog);
      }
    }

    PromptCatalogList catalog_list;
    for (const auto& [name, catalog] : used) catalog_list.push_back(catalog->object);
    // Runs ahead of the credentials, so the plugin's check does not see values read from the
    // variable or the file.
    check_settings(chatbot_id, type->as_string(), config, catalog_list);
    resolve_credentials(chatbot_id, config);

    // The fingerprint is taken after credentials are resolved (a changed
    // credential changes the chatbot) and before catalog names become objects
    // (it holds the catalogs' content instead, which a reload can compare).
    // Relative paths point into the base: a version with another base
    // changes every chatbot.
    std::string fingerprint = vp::dump_json(definition) + "\n" + base_dir_.string();
    // Catalog contents are appended in the order of the references, so the order is part of the
    // fingerprint. Without references the pipeline is left as it was written.
    if (!used.empty()) {
      vp::Map attached;
      for (const auto& [name, catalog] : used) {
        fingerprint += "\n" + catalog->content;
        attached.set(name, vp::Value(catalog->object));
      }
      // From here on the references are objects, not strings, and the check above would refuse
      // them. A document that uses catalogs can therefore be resolved once; a reload has to parse
      // the text again.
      vp::Map pipeline_handle = *pipeline;  // a handle: the change reaches the definition
      pipeline_handle.set("prompt_builder_catalogs", attached);
    }
    return digest(fingerprint);
  }

  // Fills in the chatbot's id, which is why the callers in this class leave the first member of
  // the fault empty. An id that is already there is overwritten.
  void add_fault(const std::string& chatbot_id, ConfigFault fault) {
    fault.chatbot = chatbot_id;
    faults_.push_back(std::move(fault));
  }

  // The model entries' shape is checked at once; keys no one reads are faults.
  void check_models(const std::string& chatbot_id, const vp::Map& config) {
    const std::string where = "chatbot `" + chatbot_id + "`";
    const vp::Value* models = config.find("supported_models");
    // A chatbot may leave supported_models out; it then has no model entries to check.
    if (models == nullptr) return;
    if (!models->is_map()) fail(where, "pipeline.config.supported_models must be an object");
    for (const auto& [key, entry] : models->as_map()) {
      const std::string model_where = where + " model `" + key + "`";
      const vp::Map* model = entry.if_map();
      if (model == nullptr) fail(model_where, "must be an object");
      // Later steps identify a model by this id, so an entry without a usable one is refused at
      // once. The message uses the entry's key, since there is no id to show yet.
      if (!vp::truthy(vp::model_id_of(entry))) {
        fail(model_where, "needs a \"model_id\" or a \"name\"");
      }
      for (const char* part : {"model_kwargs", "model_env_kwargs"}) {
        const vp::Value* value = model->find(part);
        if (value != nullptr && !value->is_map()) {
          fail(model_where, std::string(part) + " must be an object");
        }
      }
      // Faults carry the model's id, not its key in supported_models. An entry under `fast` with
      // the model_id `m1` is reported as `m1`.
      const std::string model_id = vp::to_text(vp::model_id_of(entry));
      for (const char* budget : {"max_history_messages", "max_history_bytes"}) {
        const vp::Value* value = model->find(budget);
        // Null counts as not set. Zero, negative numbers and values that are not integers are
        // faults.
        if (value != nullptr && !value->is_null() && (!value->is_int() || value->as_int() < 1)) {
          add_fault(chatbot_id, {"", model_id, budget, "must be a positive integer"});
        }
      }
      for (const auto& [name, value] : *model) {
        if (!one_of(name, kModelKeys)) {
          add_fault(chatbot_id,
                    {"", model_id, name,
                     "is not a model setting (model settings: " + listed(kModelKeys) + ")"});
        }
      }
      if (const vp::Value* fallbacks = model->find("fallbacks")) {
        check_fallbacks(chatbot_id, model_id, *fallbacks, models->as_map());
      }
      if (const vp::Value* env = model->find("model_env_kwargs")) {
        // as_map is fine without a test here, because the loop over the two kwargs parts has
        // already refused anything but an object.
        for (const auto& [name, value] : env->as_map()) {
          if (!one_of(name, kModelEnvKeys)) {
            add_fault(chatbot_id, {"", model_id, "model_env_kwargs." + name,
                                   "is not a credential setting (credential settings: " +
                                       listed(kModelEnvKeys) + ")"});
          }
        }
      }
    }
  }

  // A model's fallbacks name other models of its chatbot, each once.
  void check_fallbacks(const std::string& chatbot_id, const std::string& model_id,
                       const vp::Value& fallbacks, const vp::Map& models) {
    // Collects the ids of all the models, including this one, so that a model naming itself gets a
    // message of its own. Reports the first bad entry and stops, giving one fault at most for the
    // list.
    std::vector<std::string> ids;
    for (const auto& [key, entry] : models) ids.push_back(vp::to_text(vp::model_id_of(entry)));
    const vp::List* list = fallbacks.if_list();
    if (list == nullptr) {
      add_fault(chatbot_id,
                {"", model_id, "fallbacks",
                 "must be a list of model ids of this chatbot (models: " + listed(ids) + ")"});
      return;
    }
    std::vector<std::string> seen;
    for (const vp::Value& fallback : *list) {
      const std::string id = fallback.is_string() ? fallback.as_string() : std::string();
      std::string why;
      // The order of the tests decides the message. With models a, b and c, the fallbacks of a
      // give "not a model" for ["d"], "names the model itself" for ["a"], and "names `b` twice"
      // for ["b", "b"].
      if (!fallback.is_string() || std::find(ids.begin(), ids.end(), id) == ids.end()) {
        why = "names " + (fallback.is_string() ? "`" + id + "`" : kind_of(fallback)) +
              ", not a model of this chatbot (models: " + listed(ids) + ")";
      } else if (id == model_id) {
        why = "names the model itself";
      } else if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
        why = "names `" + id + "` twice";
      }
      if (!why.empty()) {
        add_fault(chatbot_id, {"", model_id, "fallbacks", why});
        return;
      }
      seen.push_back(id);
    }
  }

  // Checks the chatbot's settings against the plugin that serves its type:
  // its preset record, the keys it knows, and the plugin's own checks.
  void check_settings(const std::string& chatbot_id, const std::string& type, const vp::Map& config,
                      const PromptCatalogList& catalogs) {
    // Without a plugin there is no record to compare the settings with, so the type itself is the
    // one fault reported here and the rest is skipped.
    auto plugin = plugins_.find(type);
    if (plugin == plugins_.end()) {
      add_fault(chatbot_id,
                {"", "", "pipeline.type",
                 "no plugin serves pipeline type `" + type + "` (served: " +
                     (plugins_.empty() ? std::string("none; name the modules to load in "
                                                     "\"plugin_modules\"")
                                       : listed(std::views::keys(plugins_))) +
                     ")"});
      return;
    }
    const vp::Class preset = vp::PipelineBuilder::get_preset_config_class(plugin->second);
    const std::vector<std::string> known = preset.record_ops()->field_names();
    // Unknown keys are collected without returning, so they are reported together with what the
    // record's own validation finds.
    for (const auto& [key, value] : config) {
      if (std::find(known.begin(), known.end(), key) == known.end() &&
          !one_of(key, kHandlerSettings)) {
        add_fault(chatbot_id, {"", "", "pipeline.config." + key,
                               "is not a setting of pipeline type `" + type + "` (settings: " +
                                   listed(known) + ", " + listed(kHandlerSettings) + ")"});
      }
    }
    try {
      // Called for the ValidationError it may throw; the dumped result is not used. One exception
      // can hold several issues, and each becomes a fault of its own.
      preset.record_ops()->validate_and_dump(config, {});
    } catch (const vp::ValidationError& e) {
      for (const vp::FieldIssue& issue : e.issues()) {
        add_fault(chatbot_id, {"", "", "pipeline.config." + issue.loc, issue.message});
      }
      return;  // the plugin's own checks expect settings its record accepts
    }

    std::vector<ConfigFault> faults;
    std::vector<ConfigFault> missing;
    // A plugin class may come without a check function; the record's validation is then all that
    // is done.
    if (const SettingsCheckFunction check = settings_check_of(plugin->second)) {
      check(config, catalogs, base_dir_, faults, missing);
    }
    // The plugin writes to local lists so that the chatbot's id can be set here, whatever it put
    // there. Faults end the load, while missing entries are passed on with the result.
    for (ConfigFault& fault : faults) add_fault(chatbot_id, std::move(fault));
    for (ConfigFault& entry : missing) {
      entry.chatbot = chatbot_id;
      missing_.push_back(std::move(entry));
    }
  }

  // Puts each model's credential under model_env_kwargs.credentials. A
  // credential that is not there is listed in `missing_`; a setting that
  // cannot name one is a fault. Neither repeats the setting's value.
  void resolve_credentials(const std::string& chatbot_id, const vp::Map& config) {
    const vp::Value* models = config.find("supported_models");
    if (models == nullptr) return;
    for (const auto& [key, entry] : models->as_map()) {
      const std::string model_id = vp::to_text(vp::model_id_of(entry));
      const vp::Value* env_value = entry.as_map().find("model_env_kwargs");
      // A model without model_env_kwargs is left alone and is not listed as missing.
      if (env_value == nullptr) continue;
      vp::Map env = env_value->as_map();  // a handle: changes reach the definition

      // A written credential still works: it is recorded and warned about, but is not a fault. The
      // message names the model and leaves the value out.
      if (vp::truthy(env.get("credentials"))) {
        written_.push_back({chatbot_id, model_id, "model_env_kwargs.credentials",
                            "a credential written into a configuration to publish would be "
                            "stored in the database; name it with credentials_env or "
                            "credentials_file"});
        host_log::warning(config_logger(),
                          source_.subject() + ": chatbot `" + chatbot_id + "` model `" + model_id +
                              "` has its credential written into the configuration; "
                              "name it with credentials_env or credentials_file instead");
      }
      // A variable or file that can be read replaces a credential written beside it. One that is
      // missing leaves the written value in place.
      const vp::Value variable = env.get("credentials_env");
      const vp::Value file = env.get("credentials_file");
      if (!variable.is_null() && !file.is_null()) {
        add_fault(chatbot_id, {"", model_id, "model_env_kwargs",
                               "give credentials_env or credentials_file, not both"});
      } else if (!variable.is_null()) {
        const std::string field = "model_env_kwargs.credentials_env";
        if (!variable.is_string() || !is_variable_name(variable.as_string())) {
          add_fault(chatbot_id, {"", model_id, field,
                                 "credentials_env is not a valid environment variable name"});
          continue;
        }
        const char* value = std::getenv(variable.as_string().c_str());
        // A variable that is set but empty counts as not set, so an empty credential is not
        // stored.
        if (value == nullptr || *value == '\0') {
          missing_.push_back(
              {chatbot_id, model_id, field, "variable `" + variable.as_string() + "` is not set"});
        } else {
          env.set("credentials", std::string(value));
        }
      } else if (!file.is_null()) {
        const std::string field = "model_env_kwargs.credentials_file";
        if (!file.is_string() || !is_file_name(file.as_string())) {
          add_fault(chatbot_id, {"", model_id, field, "credentials_file is not a file name"});
          continue;
        }
        // A relative name is taken from the base folder. An absolute one replaces it, as the path
        // operator `/` works that way: "/srv/conf" / "/run/key" is "/run/key".
        CredentialFile read = read_credential_file(base_dir_ / file.as_string());
        if (!read.problem.empty()) {
          missing_.push_back({chatbot_id, model_id, field, std::move(read.problem)});
        } else {
          env.set("credentials", std::move(read.value));
        }
      }
    }
  }

  // One entry of prompt_catalogs. Its object is shared by the chatbots that refer to it, so each
  // catalog is built once per document.
  struct Catalog {
    std::shared_ptr<vp::host::PromptBuilderCatalog> object;
    std::string content;  // the catalog's JSON, for fingerprints
  };
  // Returns null for an unknown name; the caller turns that into an error that mentions the
  // reference.
  const Catalog* find_catalog(const std::string& name) const {
    auto it = catalogs_.find(name);
    return it == catalogs_.end() ? nullptr : &it->second;
  }

  const ConfigSource& source_;
  const PluginClasses& plugins_;
  std::string name_;
  std::filesystem::path base_dir_;  // the source's, asked once
  std::map<std::string, Catalog, std::less<>> catalogs_;
  // Anything in this list makes resolve throw, in contrast to the two lists below, which are
  // handed to the caller with the result.
  std::vector<ConfigFault> faults_;
  std::vector<ConfigFault> missing_;
  std::vector<ConfigFault> written_;
};

// The chatbot's pipeline map (a handle to the definition's own), if it has one.
std::optional<vp::Map> pipeline_of(const vp::AppConfig& config, std::string_view chatbot_id) {
  // An unknown chatbot, a null pipeline and one of the wrong shape all give nullopt, so the
  // HostConfig queries treat them alike.
  const vp::Value* definition = config.chatbots.map.find(chatbot_id);
  if (definition == nullptr || !definition->is_map()) return std::nullopt;
  const vp::Value* pipeline = definition->as_map().find("pipeline");
  if (pipeline == nullptr || !vp::truthy(*pipeline) || !pipeline->is_map()) return std::nullopt;
  return pipeline->as_map();
}

// The consequence of a missing resource at start-up, for its warning.
std::string runs_without(const ConfigFault& missing) {
  // Must be tested first: a field such as model_env_kwargs.credentials_env also ends with "_env"
  // and would otherwise get the second answer.
  if (missing.is_credential()) return "the model runs without credentials";
  // The environment is read once: a variable set later does not reach the host.
  if (missing.field.ends_with("_env"))
    return "the model has no pipeline until the host is restarted with it set";
  return "its pipelines are built once it can be read";
}

}  // namespace

ConfigError::ConfigError(Kind kind, const std::string& message, std::vector<ConfigFault> faults)
    : std::runtime_error(message), kind_(kind), faults_(std::move(faults)) {}

// A published configuration takes precedence over a file, and a file over the embedded default.
// Version 0 marks one that is still to be published; version 7 reads "configuration version 7".
std::string ConfigSource::describe() const {
  if (published) {
    return published->version == 0 ? std::string("the configuration to publish")
                                   : "configuration version " + std::to_string(published->version);
  }
  return file ? file->string() : std::string("embedded default configuration");
}

// The same cases as describe, worded to begin a sentence in the log. A new kind of source has to
// be added to both.
std::string ConfigSource::subject() const {
  if (published) {
    return published->version == 0 ? std::string("The configuration to publish")
                                   : "Configuration version " + std::to_string(published->version);
  }
  return file ? "Configuration " + file->string()
              : std::string("The embedded default configuration");
}

// A published configuration without a base folder falls through to the file, if there is one, and
// then to the working directory.
std::filesystem::path ConfigSource::base_dir() const {
  if (published && !published->base_dir.empty()) return published->base_dir;
  if (file) {
    // Made absolute first, since the parent of a bare "host.json" would be empty. Started in /srv,
    // "conf/host.json" gives /srv/conf.
    const auto parent = std::filesystem::absolute(*file).parent_path();
    return parent;
  }
  return std::filesystem::current_path();
}

// Chooses among the configuration's folder, the program's folder and the installed module folder.
// The path returned need not exist; a module found nowhere still gets a path that can be reported.
std::filesystem::path ConfigSource::module_path(const std::filesystem::path& entry) const {
  if (entry.is_absolute()) return entry.lexically_normal();
  std::error_code ec;
  // The link gives the program's real location, whatever the working directory is. If it cannot be
  // read, `ec` is set and the program's folder is unknown, which the tests below take into
  // account.
  const std::filesystem::path program_dir =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  std::filesystem::path beside_program = (program_dir / entry).lexically_normal();
  // Installed, the host's modules are in their own folder under lib/ rather
  // than next to the program, as they are in a build tree.
  const std::filesystem::path installed =
      (program_dir / CHAT_HOST_INSTALLED_MODULE_DIR / entry).lexically_normal();
  // The installed folder is chosen when it has the module and the program's folder does not. If
  // neither has it, the path beside the program stays.
  if (!ec && !std::filesystem::exists(beside_program) && std::filesystem::exists(installed)) {
    beside_program = installed;
  }
  // Without a file or a published base folder there is no configuration folder to search, so the
  // working directory is not tried.
  if (!file && !(published && !published->base_dir.empty())) return beside_program;
  // A file in neither place is reported where the configuration points first.
  const std::filesystem::path beside_config = (base_dir() / entry).lexically_normal();
  // A copy beside the configuration wins when both places have one. The program's copy is used
  // when it is the one that exists.
  if (ec || std::filesystem::exists(beside_config) || !std::filesystem::exists(beside_program)) {
    return beside_config;
  }
  return beside_program;
}

bool HostConfig::has_pipeline(std::string_view chatbot_id) const {
  return pipeline_of(app_config, chatbot_id).has_value();
}

// Compares model ids, not the keys of supported_models. `at` can rely on `config` being there,
// because resolve refuses a pipeline without it.
bool HostConfig::lists_model(std::string_view chatbot_id, std::string_view model_id) const {
  const std::optional<vp::Map> pipeline = pipeline_of(app_config, chatbot_id);
  if (!pipeline) return false;
  for (const vp::Value& entry : vp::supported_model_entries(pipeline->at("config").as_map())) {
    if (vp::to_text(vp::model_id_of(entry)) == model_id) return true;
  }
  return false;
}

// One id for each entry, in the order supported_model_entries gives them; empty for a chatbot
// without a pipeline.
std::vector<std::string> HostConfig::model_ids(std::string_view chatbot_id) const {
  std::vector<std::string> ids;
  const std::optional<vp::Map> pipeline = pipeline_of(app_config, chatbot_id);
  if (!pipeline) return ids;
  for (const vp::Value& entry : vp::supported_model_entries(pipeline->at("config").as_map())) {
    ids.push_back(vp::to_text(vp::model_id_of(entry)));
  }
  return ids;
}

LimitSettings HostConfig::chatbot_limits_of(std::string_view chatbot_id) const {
  const auto found = chatbot_limits.find(chatbot_id);
  return found == chatbot_limits.end() ? LimitSettings{} : found->second;
}

// The first entry with this id decides. A budget left out, or an unknown chatbot or model, leaves
// the member as HistoryBudget initialises it.
HistoryBudget HostConfig::history_budget(std::string_view chatbot_id,
                                         std::string_view model_id) const {
  HistoryBudget budget;
  const std::optional<vp::Map> pipeline = pipeline_of(app_config, chatbot_id);
  if (!pipeline) return budget;
  for (const vp::Value& entry : vp::supported_model_entries(pipeline->at("config").as_map())) {
    if (vp::to_text(vp::model_id_of(entry)) != model_id) continue;
    const vp::Map* model = entry.if_map();
    if (model == nullptr) return budget;
    // Null passes the check in check_models, so it can still arrive here and has to mean no
    // budget.
    const auto positive = [&](const char* key) -> std::optional<std::int64_t> {
      const vp::Value* value = model->find(key);
      if (value == nullptr || !value->is_int() || value->as_int() < 1) return std::nullopt;
      return value->as_int();
    };
    budget.messages = positive("max_history_messages");
    if (const auto bytes = positive("max_history_bytes")) {
      // The value is at least 1 by now, so the cast to an unsigned type cannot turn a negative
      // number into a huge one.
      budget.bytes = static_cast<std::size_t>(*bytes);
    }
    return budget;
  }
  return budget;
}

// True for a credential from any of the three settings, as resolve_credentials puts them in the
// same slot. One that was missing at load time gives false, unless a written one stood beside it.
bool HostConfig::has_credential(std::string_view chatbot_id, std::string_view model_id) const {
  const std::optional<vp::Map> pipeline = pipeline_of(app_config, chatbot_id);
  if (!pipeline) return false;
  for (const vp::Value& entry : vp::supported_model_entries(pipeline->at("config").as_map())) {
    if (vp::to_text(vp::model_id_of(entry)) != model_id) continue;
    const vp::Value* env = entry.as_map().find("model_env_kwargs");
    return env != nullptr && env->is_map() && vp::truthy(env->as_map().get("credentials"));
  }
  return false;
}

// A published text is held to the same inclusive limit as a file. The embedded default is part of
// the program and is not measured.
std::string config_text(const ConfigSource& source) {
  if (source.published) {
    if (source.published->text.size() > source.max_bytes) {
      throw ConfigError(ConfigError::Kind::unreadable,
                        source.describe() + ": " + too_large(source.max_bytes));
    }
    return source.published->text;
  }
  return source.file ? read_config_text(*source.file, source.max_bytes)
                     : std::string(embedded::default_config_json);
}

// Reads no more than plugin_modules, because the modules must be loaded before the rest can be
// checked. Everything else is left to load_host_config.
ConfigDocument read_config_document(const ConfigSource& source) {
  const std::string text = config_text(source);
  ConfigDocument document;
  try {
    document.json = vp::parse_json(text);  // its messages give line and column, never the text
  } catch (const vp::ValueError& e) {
    throw ConfigError(ConfigError::Kind::unreadable, source.describe() + ": " + e.what());
  }
  // A document that is not an object gets no error here: it is returned without modules, and the
  // Resolver refuses it with a message of its own.
  const vp::Map* top = document.json.if_map();
  const vp::Value* modules = top != nullptr ? top->find("plugin_modules") : nullptr;
  if (modules == nullptr || modules->is_null()) return document;
  // Built ahead because a value that is not a list and a bad entry in the list share this message.
  const std::string fault =
      source.describe() + ": plugin_modules must be a list of module paths (strings)";
  if (!modules->is_list()) throw ConfigError(ConfigError::Kind::invalid, fault);
  for (const vp::Value& entry : modules->as_list()) {
    if (!entry.is_string() || entry.as_string().empty()) {
      throw ConfigError(ConfigError::Kind::invalid, fault);
    }
    document.plugin_modules.push_back(source.module_path(entry.as_string()));
  }
  return document;
}

// Expects plugin classes that match the document's modules; a pipeline type not among them is
// reported as a fault. Throws ConfigError when the configuration is refused.
HostConfig load_host_config(const ConfigSource& source, const ConfigDocument& document,
                            const PluginClasses& plugins, ConfigUse use) {
  // The Resolver is a temporary, which is enough: resolve moves its lists into the result, and the
  // result keeps no reference to it.
  HostConfig config = Resolver(source, plugins).resolve(document.json);
  config.plugin_modules = document.plugin_modules;
  // Set for a published configuration alone; otherwise the version stays at its initial value.
  if (source.published) config.version = source.published->version;
  config.base_dir = source.base_dir();
  // Missing resources are logged at start-up alone, as runs_without words them for a host that is
  // about to run. For other uses the caller finds them in config.missing.
  if (use == ConfigUse::start_up) {
    for (const ConfigFault& missing : config.missing) {
      host_log::warning(config_logger(),
                        source.subject() + ": " + missing.text() + "; " + runs_without(missing));
    }
  }
  return config;
}

}  // namespace chat_host
