/*
 * Loads the host's JSON configuration and turns it into a HostConfig. `load_host_config` reads the
 * text, parses it and gives the document to a Resolver, which builds the prompt catalogs, checks
 * each chatbot, fills in credentials and catalog objects, and at the end validates the whole as an
 * AppConfig. Maps here are handles, so the changes are made in the parsed document itself and the
 * order of the steps matters. Faults surface as ConfigError, while an absent credential or an
 * unserved pipeline type only logs a warning.
 */
#include "host_config.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "embedded_data.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/core/record.hpp"
#include "vora_plugin/host/catalog.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace chat_host {

namespace vp = vora_plugin;

namespace {

// The size message in `read_config_text` spells this limit out, so change both together.
constexpr std::uintmax_t kMaxConfigBytes = 4 * 1024 * 1024;
constexpr std::uintmax_t kMaxCredentialFileBytes = 64 * 1024;

const vp::host::Logger& config_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host.config");
  return logger;
}

std::string read_config_text(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload lets a missing file become a ConfigError here instead of a filesystem
  // exception, and the size is checked before any content is loaded.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw ConfigError(path.string() + ": cannot read the configuration file");
  if (size > kMaxConfigBytes) throw ConfigError(path.string() + ": larger than 4 MiB");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Catches a file that could not be opened. An empty file passes, since inserting an empty buffer
  // sets the fail bit on `text`, not on `in`; the JSON parser then gets empty text.
  if (!in) throw ConfigError(path.string() + ": cannot read the configuration file");
  return text.str();
}

std::string kind_of(const vp::Value& value) { return std::string(vp::kind_name(value.kind())); }

// Accepts `_KEY1`; refuses `1KEY`, `MY-KEY` and the empty name. The ranges are spelled out, so the
// locale has no say.
bool is_variable_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The first line of a credential file, without surrounding white space; empty
// when the file cannot be read.
std::string read_credential_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // An oversized file is treated like an unreadable one, so the caller warns and goes on.
  if (ec || size > kMaxCredentialFileBytes) return {};
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = line.find_last_not_of(" \t\r");
  // For a line of two spaces, `abc` and a carriage return, `first` is 2 and `last` is 4, which
  // gives 3 characters.
  return line.substr(first, last - first + 1);
}

// Checks one configuration and resolves it in place. Every fault is a
// ConfigError that starts with the source and the chatbot it concerns.
class Resolver {
 public:
  // Keeps references to both arguments, so they must outlive the Resolver.
  Resolver(const ConfigSource& source, const PresetClasses& presets)
      : source_(source), presets_(presets), name_(source.describe()) {}

  // Catalogs come first because chatbots refer to them by name, and `model_validate` comes last so
  // that it sees the credentials and catalog objects put into the document.
  HostConfig resolve(const vp::Value& document) {
    const vp::Map* top = document.if_map();
    if (top == nullptr) {
      fail("", "the configuration must be a JSON object, got " + kind_of(document));
    }
    read_catalogs(*top);

    const vp::Value* chatbots = top->find("chatbots");
    if (chatbots == nullptr || !chatbots->is_map()) fail("", "needs a \"chatbots\" object");

    HostConfig result;
    result.source = name_;
    for (const auto& [chatbot_id, definition] : chatbots->as_map()) {
      result.fingerprints.emplace(chatbot_id, resolve_chatbot(chatbot_id, definition));
    }
    try {
      result.app_config = vp::model_validate<vp::AppConfig>(*top);
    } catch (const vp::ValidationError& e) {
      fail("", e.what());
    }
    return result;
  }

 private:
  // Builds `SOURCE: WHERE: WHY`; an empty `where` drops the middle part, for faults of the
  // document as a whole.
  [[noreturn]] void fail(std::string_view where, std::string_view why) const {
    std::string message = name_ + ": ";
    if (!where.empty()) message += std::string(where) + ": ";
    message += why;
    throw ConfigError(message);
  }

  // "prompt_catalogs": one host::PromptBuilderCatalog per entry.
  void read_catalogs(const vp::Map& top) {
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
        for (const auto& [part, text] : *texts) {
          if (!text.is_string()) {
            fail(where, "template `" + template_name + "`: \"" + part + "\" must be a string");
          }
        }
        catalog->add(template_name, *texts);
      }
      // Keeps the JSON text too, so that an edited template can change the fingerprints of the
      // chatbots that use the catalog.
      catalogs_.emplace(catalog_name, Catalog{catalog, vp::dump_json(templates)});
    }
  }

  // Checks one chatbot definition, resolves it in place and returns its fingerprint.
  std::string resolve_chatbot(const std::string& chatbot_id, const vp::Value& definition) {
    // The order of the steps matters: `check_models` proves the shapes that `resolve_credentials`
    // relies on, and `check_preset` sees the settings as written, before credentials are added. A
    // definition with a falsy pipeline returns early with the fixed text `null`, so two of those
    // compare equal.
    const std::string where = "chatbot `" + chatbot_id + "`";
    const vp::Map* fields = definition.if_map();
    if (fields == nullptr) {
      fail(where, "the definition must be an object, got " + kind_of(definition));
    }
    const vp::Value* pipeline_value = fields->find("pipeline");
    if (pipeline_value == nullptr) {
      fail(where, "needs a \"pipeline\" member (null for a chatbot without a pipeline)");
    }
    // A chatbot without a pipeline is allowed; the handler skips it with a warning.
    if (!vp::truthy(*pipeline_value)) return "null";
    const vp::Map* pipeline = pipeline_value->if_map();
    if (pipeline == nullptr) fail(where, "\"pipeline\" must be an object or null");

    const vp::Value* type = pipeline->find("type");
    if (type == nullptr || !type->is_string() || type->as_string().empty()) {
      fail(where, "pipeline.type must be a non-empty string");
    }
    const vp::Value* config_value = pipeline->find("config");
    if (config_value == nullptr || !config_value->is_map()) {
      fail(where, "pipeline.config must be an object");
    }
    const vp::Map& config = config_value->as_map();
    const vp::Value* preset_id = config.find("pipeline_preset_id");
    if (preset_id == nullptr || !preset_id->is_string()) {
      fail(where, "pipeline.config.pipeline_preset_id must be a string");
    }
    check_models(where, config);
    check_preset(where, type->as_string(), config);

    // Both keys are needed even when unused, and the `at` calls below rely on that.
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

    resolve_credentials(chatbot_id, config);

    // The fingerprint is taken after credentials are resolved (a changed
    // credential changes the chatbot) and before catalog names become objects
    // (it holds the catalogs' content instead, which a reload can compare).
    std::string fingerprint = vp::dump_json(definition);
    // With `{"main": "A"}` the definition's JSON holds just the name `A`, so an edit inside
    // catalog A shows only through the content appended here.
    if (const vp::Map* refs = catalog_refs.if_map()) {
      vp::Map attached;
      for (const auto& [name, ref] : *refs) {
        const Catalog* catalog = ref.is_string() ? find_catalog(ref.as_string()) : nullptr;
        if (catalog == nullptr) {
          fail(where, "pipeline.prompt_builder_catalogs." + name +
                          " must name an entry of \"prompt_catalogs\"");
        }
        fingerprint += "\n" + catalog->content;
        attached.set(name, vp::Value(catalog->object));
      }
      vp::Map pipeline_handle = *pipeline;  // a handle: the change reaches the definition
      pipeline_handle.set("prompt_builder_catalogs", attached);
    }
    return fingerprint;
  }

  // A chatbot without `supported_models` passes. `resolve_credentials` later calls `as_map` on the
  // section, its entries and `model_env_kwargs` without checks of its own, so those must be proven
  // objects here.
  void check_models(const std::string& where, const vp::Map& config) {
    const vp::Value* models = config.find("supported_models");
    if (models == nullptr) return;
    if (!models->is_map()) fail(where, "pipeline.config.supported_models must be an object");
    for (const auto& [key, entry] : models->as_map()) {
      const std::string model_where = where + " model `" + key + "`";
      const vp::Map* model = entry.if_map();
      if (model == nullptr) fail(model_where, "must be an object");
      if (!vp::truthy(vp::model_id_of(entry))) {
        fail(model_where, "needs a \"model_id\" or a \"name\"");
      }
      for (const char* part : {"model_kwargs", "model_env_kwargs"}) {
        const vp::Value* value = model->find(part);
        // Leaving the part out is fine, but an explicit null is refused.
        if (value != nullptr && !value->is_map()) {
          fail(model_where, std::string(part) + " must be an object");
        }
      }
    }
  }

  // Validates the chatbot's settings against the preset record of the plugin
  // that serves its type, so that a wrong type is reported here and not as a
  // failed build.
  void check_preset(const std::string& where, const std::string& type, const vp::Map& config) {
    auto preset = presets_.find(type);
    // Not an error: the remaining checks still run and the chatbot stays in the configuration.
    if (preset == presets_.end()) {
      config_logger().warning("Configuration " + name_ + ": no plugin serves pipeline type `" +
                              type + "` of " + where + "; it gets no pipelines");
      return;
    }
    try {
      preset->second.record_ops()->validate_and_dump(config, {});
    } catch (const vp::ValidationError& e) {
      fail(where, e.what());
    }
  }

  // Puts each model's credential under model_env_kwargs.credentials.
  void resolve_credentials(const std::string& chatbot_id, const vp::Map& config) {
    const vp::Value* models = config.find("supported_models");
    if (models == nullptr) return;
    for (const auto& [key, entry] : models->as_map()) {
      const std::string where = "chatbot `" + chatbot_id + "` model `" + key + "`";
      const vp::Value* env_value = entry.as_map().find("model_env_kwargs");
      if (env_value == nullptr) continue;
      vp::Map env = env_value->as_map();  // a handle: changes reach the definition

      // An inline credential is accepted. The warning names the model and not the value.
      if (vp::truthy(env.get("credentials"))) {
        config_logger().warning("Configuration " + name_ + ": " + where +
                                " has its credential written into the configuration; "
                                "name it with credentials_env or credentials_file instead");
      }
      const vp::Value variable = env.get("credentials_env");
      const vp::Value file = env.get("credentials_file");
      // A null counts as not given, so one of the two may be null beside the other.
      if (!variable.is_null() && !file.is_null()) {
        fail(where, "give credentials_env or credentials_file, not both");
      }
      if (!variable.is_null()) {
        if (!variable.is_string() || !is_variable_name(variable.as_string())) {
          fail(where, "credentials_env must be an environment variable name");
        }
        // `getenv` returns null for an unset variable, and one set to an empty text is treated the
        // same. The value is copied into a string below because later changes to the environment
        // may overwrite what the pointer shows.
        const char* value = std::getenv(variable.as_string().c_str());
        if (value == nullptr || *value == '\0') {
          config_logger().warning("Credential variable `" + variable.as_string() +
                                  "` is not set; " + where + " runs without credentials");
        } else {
          env.set("credentials", std::string(value));
        }
      } else if (!file.is_null()) {
        if (!file.is_string() || file.as_string().empty()) {
          fail(where, "credentials_file must be a file name");
        }
        // The `/` operator keeps an absolute name as it is: with base `/srv/conf`, `keys/a`
        // becomes `/srv/conf/keys/a`, while `/run/a` stays `/run/a`.
        const std::filesystem::path path = source_.base_dir() / file.as_string();
        std::string value = read_credential_file(path);
        if (value.empty()) {
          config_logger().warning("Credential file `" + path.string() +
                                  "` is missing, unreadable or empty; " + where +
                                  " runs without credentials");
        } else {
          env.set("credentials", std::move(value));
        }
      }
    }
  }

  // One entry of `prompt_catalogs`. Chatbots that name the same entry get the same shared object.
  struct Catalog {
    std::shared_ptr<vp::host::PromptBuilderCatalog> object;
    std::string content;  // the catalog's JSON, for fingerprints
  };
  // The pointer aims into `catalogs_`, which is not changed once `read_catalogs` is done.
  const Catalog* find_catalog(const std::string& name) const {
    auto it = catalogs_.find(name);
    return it == catalogs_.end() ? nullptr : &it->second;
  }

  const ConfigSource& source_;
  const PresetClasses& presets_;
  std::string name_;
  std::map<std::string, Catalog, std::less<>> catalogs_;
};

// The chatbot's pipeline map (a handle to the definition's own), if it has one.
std::optional<vp::Map> pipeline_of(const vp::AppConfig& config, std::string_view chatbot_id) {
  // An unknown chatbot, a definition that is no object and a falsy pipeline all give nothing; the
  // truthy test matches the one in `resolve_chatbot`.
  const vp::Value* definition = config.chatbots.map.find(chatbot_id);
  if (definition == nullptr || !definition->is_map()) return std::nullopt;
  const vp::Value* pipeline = definition->as_map().find("pipeline");
  if (pipeline == nullptr || !vp::truthy(*pipeline) || !pipeline->is_map()) return std::nullopt;
  return pipeline->as_map();
}

}  // namespace

std::string ConfigSource::describe() const {
  return file ? file->string() : std::string("embedded default configuration");
}

std::filesystem::path ConfigSource::base_dir() const {
  if (file) {
    // Made absolute first because a bare `chat.json` has an empty parent path; started in `/srv`,
    // it gives `/srv`.
    const auto parent = std::filesystem::absolute(*file).parent_path();
    return parent;
  }
  return std::filesystem::current_path();
}

bool HostConfig::has_pipeline(std::string_view chatbot_id) const {
  return pipeline_of(app_config, chatbot_id).has_value();
}

// An unknown chatbot, or one without a pipeline, lists no models. The `at("config")` call relies
// on `resolve_chatbot` having proven that `config` is an object. Ids are compared in text form, so
// an id that is not a string can still match.
bool HostConfig::lists_model(std::string_view chatbot_id, std::string_view model_id) const {
  const std::optional<vp::Map> pipeline = pipeline_of(app_config, chatbot_id);
  if (!pipeline) return false;
  for (const vp::Value& entry : vp::supported_model_entries(pipeline->at("config").as_map())) {
    if (vp::to_text(vp::model_id_of(entry)) == model_id) return true;
  }
  return false;
}

HostConfig load_host_config(const ConfigSource& source, const PresetClasses& presets) {
  const std::string text =
      source.file ? read_config_text(*source.file) : std::string(embedded::default_config_json);
  vp::Value document;
  try {
    document = vp::parse_json(text);  // its messages give line and column, never the text
  } catch (const vp::ValueError& e) {
    throw ConfigError(source.describe() + ": " + e.what());
  }
  return Resolver(source, presets).resolve(document);
}

}  // namespace chat_host
