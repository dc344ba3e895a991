// The checks of a configuration, with the plugin classes of the host's real
// modules: a table of configurations and the exact error each gets (its kind,
// its message, the faults it lists), or what it finds missing outside itself;
// then credentials resolved from variables and files, and never shown.
#include "chat/host_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "chat/plugin_modules.hpp"
#include "in_process_host.hpp"

namespace chat_host::testing {
namespace {

// Used twice by load(): to load the modules and to look up their classes. The pipeline types these
// offer are the ones the table's "served:" lists name, so a module added here changes those
// messages.
std::vector<fs::path> module_paths() {
  std::vector<fs::path> paths;
  for (const char* name : {"template_chat_plugin.so", "retrieval_chat_plugin.so",
                           "openai_chat_plugin.so", "calculator_tool.so"}) {
    paths.push_back(module_dir() / name);
  }
  return paths;
}

// The host's modules, loaded once for the process (modules are never unloaded).
PluginModules& modules() {
  // A function-local static is initialized once, even with several threads, at the first call. The
  // object is deliberately left on the heap, so no destructor runs while the process exits and
  // plugin code may still be in use.
  static PluginModules* loaded = [] {
    auto* m = new PluginModules;
    // If this throws, the static counts as not initialized, and the next call runs the lambda
    // again from the start.
    m->load(module_paths());
    return m;
  }();
  return *loaded;
}

// The configuration `text` as one to publish, its relative paths pointing
// into `dir`.
ConfigSource source_of(const ScratchDir& dir, const std::string& text) {
  // No config.json is written: the text comes from the Published member, and the path gives the
  // directory that relative names such as "model.key" are resolved against.
  return ConfigSource{dir.path() / "config.json", ConfigSource::Published{0, text, {}}};
}

// Runs both steps, reading the text into a document and then checking that document, so that a
// caller catches ConfigError from either in one place. The first call also loads the modules.
HostConfig load(const ConfigSource& source) {
  const ConfigDocument document = read_config_document(source);
  return load_host_config(source, document, modules().plugin_classes(module_paths()),
                          ConfigUse::reload);
}

// A configuration with one catalog ("cat", prompt "p") and these chatbots.
std::string with_chatbots(const std::string& chatbots) {
  // `chatbots` is the text of a whole JSON value and is pasted in unchanged, so a case can put
  // anything there, even a definition that is a string.
  return R"({"prompt_catalogs": {"cat": {"p": {"system": "S", "user": "{message}",
                                               "answer": "A {message}"}}},
             "chatbots": )" +
         chatbots + R"(, "user_chatbots": {}})";
}

// A chatbot of `type` with `config` members after its preset id, and the
// pipeline members after config.
std::string chatbot(const std::string& type, const std::string& config,
                    const std::string& pipeline = R"("prompt_builder_catalogs": null,
                                                     "lmrp_catalogs": null)") {
  // The comma is added just when there is config to follow, since JSON allows no trailing one. So
  // chatbot("telepathy", "") gives {"pipeline": {"type": "telepathy", "config":
  // {"pipeline_preset_id": "x"}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}}.
  // `pipeline` comes after a fixed comma and must therefore not be empty.
  return R"({"pipeline": {"type": ")" + type + R"(", "config": {"pipeline_preset_id": "x")" +
         (config.empty() ? "" : ", " + config) + "}, " + pipeline + "}}";
}

// The least a template chatbot needs to pass the check of its settings. Rows about another setting
// include it so that a missing prompt does not add a second fault to the list they expect.
const std::string kTemplateOk =
    R"("prompt_template": {"system": "", "user": "{message}", "answer": "{message}"})";
// Used by the row with a misspelt pipeline key. That row lacks both catalog members too, and still
// expects the unknown key as its error, so keys are checked before missing members.
const std::string kOneModel = R"("supported_models": {"m": {"model_id": "m"}})";

// One configuration that must be refused. It holds std::string members, not pointers, because most
// texts are put together at run time by with_chatbots() and chatbot().
struct ConfigCase {
  const char* name;
  std::string text;
  // `unreadable` is for text that is not JSON at all; `invalid` is for JSON the host does not
  // accept.
  ConfigError::Kind kind;
  std::string message;                   // after "the configuration to publish: "
  // Left empty for a fault of the shape, which ends the check and is reported in the message
  // alone. For faults of the settings the message is these texts joined with "; ", so a row gives
  // each text twice.
  std::vector<std::string> faults = {};  // each fault's text(), when it lists faults
};

// Prints the name in place of the object's bytes when a row fails. It has to be in the namespace
// of ConfigCase to be found.
void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }

// An empty fixture: the rows share nothing but the loaded modules, and each makes its own
// directory.
class Refused : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(Refused, WithExactlyItsFaults) {
  const ConfigCase& c = GetParam();
  // Gives relative names a directory to point into. It stays empty, as these rows are refused for
  // what the text says and not for what is on disk.
  const ScratchDir dir("vora_unit_config_");
  try {
    load(source_of(dir, c.text));
    // Without this line a configuration that is wrongly accepted would pass the test, because the
    // checks are all in the catch block.
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& e) {
    // An exception of another type is not caught here; GoogleTest then reports it as a failure of
    // the row.
    EXPECT_EQ(e.kind(), c.kind);
    // The prefix says where the text came from. It is added here so that the rows hold just the
    // part that differs.
    EXPECT_EQ(e.what(), "the configuration to publish: " + c.message);
    std::vector<std::string> faults;
    for (const ConfigFault& fault : e.faults()) faults.push_back(fault.text());
    // Compares order as well as content: the faults must come in the order the check finds them,
    // chatbot by chatbot.
    EXPECT_EQ(faults, c.faults);
  }
}

using K = ConfigError::Kind;
// The settings in the order the error lists them. The rows add ", max_file_size" at the end. A
// setting added, removed or moved in the template plugin shows up here.
const std::string kTemplateSettings =
    "pipeline_preset_id, supported_models, supported_agents, support_pii_anonymization, "
    "support_multimodal, use_docproc, search_types, assistant_name, prompt_name, prompt_template";

// The rows follow the order of the check: the shape of the file from the outside in, then the
// settings. Each is wrong in one respect or in a few of the same stage, since a shape fault hides
// all that follows it. In not_json the text is 13 characters long, so the input ends at column 14.
// In faults_of_two_chatbots a fault in `a` does not keep those of `b` from being found. Row names
// become test names: letters, digits and underscores, no two alike.
INSTANTIATE_TEST_SUITE_P(
    HostConfig, Refused,
    ::testing::Values(
        // The file's shape: the first fault stops the check.
        ConfigCase{"not_json", "{\"chatbots\": ", K::unreadable,
                   "invalid JSON at line 1, column 14: syntax error while parsing value - "
                   "unexpected end of input; expected '[', '{', or a literal"},
        ConfigCase{"not_an_object", "[]", K::invalid,
                   "the configuration must be a JSON object, got list"},
        // A key the reader does not take, at each level it reads keys of its own.
        ConfigCase{"unknown_file_key", R"({"chatbotz": {}, "chatbots": {}})", K::invalid,
                   "unknown key \"chatbotz\" (known here: plugin_modules, prompt_catalogs, "
                   "chatbots, user_chatbots, limits; docs/configuration.md describes them)"},
        ConfigCase{"unknown_chatbot_key",
                   with_chatbots(R"({"b": {"pipeline": null, "limit": {}}})"), K::invalid,
                   "chatbot `b`: unknown key \"limit\" (known here: pipeline, limits; "
                   "docs/configuration.md describes them)"},
        ConfigCase{"unknown_pipeline_key",
                   with_chatbots(R"({"b": )" +
                                 chatbot("template", kTemplateOk + ", " + kOneModel,
                                         R"("prompt_builder_catalog": null)") +
                                 "}"),
                   K::invalid,
                   "chatbot `b`: pipeline: unknown key \"prompt_builder_catalog\" (known here: "
                   "type, config, prompt_builder_catalogs, lmrp_catalogs; docs/configuration.md "
                   "describes them)"},
        ConfigCase{"plugin_modules_not_a_list", R"({"plugin_modules": "a.so", "chatbots": {}})",
                   K::invalid, "plugin_modules must be a list of module paths (strings)"},
        ConfigCase{"plugin_module_empty", R"({"plugin_modules": [""], "chatbots": {}})", K::invalid,
                   "plugin_modules must be a list of module paths (strings)"},
        ConfigCase{"no_chatbots", R"({"user_chatbots": {}})", K::invalid,
                   "needs a \"chatbots\" object"},
        ConfigCase{"chatbots_a_list", R"({"chatbots": []})", K::invalid,
                   "needs a \"chatbots\" object"},
        ConfigCase{"prompt_catalogs_a_list", R"({"prompt_catalogs": [], "chatbots": {}})",
                   K::invalid, "prompt_catalogs: must be an object"},
        ConfigCase{"catalog_a_string", R"({"prompt_catalogs": {"c": "x"}, "chatbots": {}})",
                   K::invalid, "prompt catalog `c`: must be an object of templates"},
        ConfigCase{"catalog_template_a_string",
                   R"({"prompt_catalogs": {"c": {"t": "x"}}, "chatbots": {}})", K::invalid,
                   "prompt catalog `c`: template `t` must be an object"},
        ConfigCase{"catalog_text_a_number",
                   R"({"prompt_catalogs": {"c": {"t": {"system": 1}}}, "chatbots": {}})",
                   K::invalid, "prompt catalog `c`: template `t`: \"system\" must be a string"},
        ConfigCase{"definition_a_string", with_chatbots(R"({"b": "x"})"), K::invalid,
                   "chatbot `b`: the definition must be an object, got str"},
        ConfigCase{"no_pipeline_member", with_chatbots(R"({"b": {}})"), K::invalid,
                   "chatbot `b`: needs a \"pipeline\" member (null for a chatbot without a "
                   "pipeline)"},
        ConfigCase{"pipeline_a_string", with_chatbots(R"({"b": {"pipeline": "template"}})"),
                   K::invalid, "chatbot `b`: \"pipeline\" must be an object or null"},
        ConfigCase{"type_empty",
                   with_chatbots(R"({"b": {"pipeline": {"type": "", "config": {}}}})"), K::invalid,
                   "chatbot `b`: pipeline.type must be a non-empty string"},
        ConfigCase{"config_missing", with_chatbots(R"({"b": {"pipeline": {"type": "template"}}})"),
                   K::invalid, "chatbot `b`: pipeline.config must be an object"},
        ConfigCase{"preset_id_missing",
                   with_chatbots(R"({"b": {"pipeline": {"type": "template", "config": {}}}})"),
                   K::invalid, "chatbot `b`: pipeline.config.pipeline_preset_id must be a string"},
        ConfigCase{
            "models_a_list",
            with_chatbots(R"({"b": )" + chatbot("template", R"("supported_models": [])") + "}"),
            K::invalid, "chatbot `b`: pipeline.config.supported_models must be an object"},
        ConfigCase{"model_a_string",
                   with_chatbots(R"({"b": )" +
                                 chatbot("template", R"("supported_models": {"m": "x"})") + "}"),
                   K::invalid, "chatbot `b` model `m`: must be an object"},
        ConfigCase{"model_without_id_or_name",
                   with_chatbots(R"({"b": )" +
                                 chatbot("template", R"("supported_models": {"m": {}})") + "}"),
                   K::invalid, "chatbot `b` model `m`: needs a \"model_id\" or a \"name\""},
        ConfigCase{
            "model_kwargs_a_list",
            with_chatbots(
                R"({"b": )" +
                chatbot("template",
                        R"("supported_models": {"m": {"model_id": "m", "model_kwargs": []}})") +
                "}"),
            K::invalid, "chatbot `b` model `m`: model_kwargs must be an object"},
        ConfigCase{
            "catalogs_member_missing",
            with_chatbots(R"({"b": )" +
                          chatbot("template", kTemplateOk, R"("lmrp_catalogs": null)") + "}"),
            K::invalid,
            "chatbot `b`: pipeline.prompt_builder_catalogs must be present (null when "
            "there is none)"},
        ConfigCase{
            "lmrp_catalogs_given",
            with_chatbots(R"({"b": )" +
                          chatbot("template", kTemplateOk,
                                  R"("prompt_builder_catalogs": null, "lmrp_catalogs": {})") +
                          "}"),
            K::invalid,
            "chatbot `b`: pipeline.lmrp_catalogs must be null: this host has no "
            "request-processor catalogs"},
        ConfigCase{"catalog_not_there",
                   with_chatbots(R"({"b": )" +
                                 chatbot("template", kTemplateOk,
                                         R"("prompt_builder_catalogs": {"main": "nope"},
                                            "lmrp_catalogs": null)") +
                                 "}"),
                   K::invalid,
                   "chatbot `b`: pipeline.prompt_builder_catalogs.main must name an entry of "
                   "\"prompt_catalogs\""},
        // Faults of the settings: every one found, listed together.
        ConfigCase{"unknown_type",
                   with_chatbots(R"({"b": )" + chatbot("telepathy", "") + "}"),
                   K::invalid,
                   "chatbot `b`: pipeline.type: no plugin serves pipeline type `telepathy` "
                   "(served: openai_compatible, retrieval, template)",
                   {"chatbot `b`: pipeline.type: no plugin serves pipeline type `telepathy` "
                    "(served: openai_compatible, retrieval, template)"}},
        ConfigCase{"unknown_setting",
                   with_chatbots(R"({"b": )" +
                                 chatbot("template", kTemplateOk + R"(, "colour": 1)") + "}"),
                   K::invalid,
                   "chatbot `b`: pipeline.config.colour: is not a setting of pipeline type "
                   "`template` (settings: " +
                       kTemplateSettings + ", max_file_size)",
                   {"chatbot `b`: pipeline.config.colour: is not a setting of pipeline type "
                    "`template` (settings: " +
                    kTemplateSettings + ", max_file_size)"}},
        ConfigCase{
            "unknown_model_settings",
            with_chatbots(R"({"b": )" +
                          chatbot("template",
                                  kTemplateOk +
                                      R"(, "supported_models": {"m": {"model_id": "m", "size": 1,
                                      "model_env_kwargs": {"api_key": "x"}}})") +
                          "}"),
            K::invalid,
            "chatbot `b` model `m`: size: is not a model setting (model settings: model_id, "
            "name, model_kwargs, model_env_kwargs, fallbacks, max_history_messages, "
            "max_history_bytes); chatbot `b` model `m`: "
            "model_env_kwargs.api_key: is not a credential setting (credential settings: "
            "credentials_env, credentials_file, credentials)",
            {"chatbot `b` model `m`: size: is not a model setting (model settings: "
             "model_id, name, model_kwargs, model_env_kwargs, fallbacks, max_history_messages, "
             "max_history_bytes)",
             "chatbot `b` model `m`: model_env_kwargs.api_key: is not a credential setting "
             "(credential settings: credentials_env, credentials_file, credentials)"}},
        ConfigCase{
            "history_budgets_not_positive",
            with_chatbots(R"({"b": )" +
                          chatbot("template", kTemplateOk +
                                                  R"(, "supported_models": {"m": {"model_id": "m",
                                      "max_history_messages": 0, "max_history_bytes": "1k"}})") +
                          "}"),
            K::invalid,
            "chatbot `b` model `m`: max_history_messages: must be a positive integer; chatbot "
            "`b` model `m`: max_history_bytes: must be a positive integer",
            {"chatbot `b` model `m`: max_history_messages: must be a positive integer",
             "chatbot `b` model `m`: max_history_bytes: must be a positive integer"}},
        ConfigCase{
            "template_without_prompt",
            with_chatbots(R"({"b": )" + chatbot("template", R"("prompt_name": "absent")") + "}"),
            K::invalid,
            "chatbot `b`: pipeline.config.prompt_name: no prompt template `absent` in the "
            "chatbot's prompt catalogs and no prompt_template setting",
            {"chatbot `b`: pipeline.config.prompt_name: no prompt template `absent` in the "
             "chatbot's prompt catalogs and no prompt_template setting"}},
        ConfigCase{
            "credentials_twice",
            with_chatbots(R"({"b": )" +
                          chatbot("template",
                                  kTemplateOk + R"(, "supported_models": {"m": {"model_id": "m",
                                 "model_env_kwargs": {"credentials_env": "A", "credentials_file": "f"}}})") +
                          "}"),
            K::invalid,
            "chatbot `b` model `m`: model_env_kwargs: give credentials_env or "
            "credentials_file, not both",
            {"chatbot `b` model `m`: model_env_kwargs: give credentials_env or "
             "credentials_file, not both"}},
        ConfigCase{
            "credentials_env_no_name",
            with_chatbots(R"({"b": )" +
                          chatbot("template",
                                  kTemplateOk + R"(, "supported_models": {"m": {"model_id": "m",
                                 "model_env_kwargs": {"credentials_env": "sk-live-123"}}})") +
                          "}"),
            K::invalid,
            "chatbot `b` model `m`: model_env_kwargs.credentials_env: credentials_env is "
            "not a valid environment variable name",
            {"chatbot `b` model `m`: model_env_kwargs.credentials_env: credentials_env is "
             "not a valid environment variable name"}},
        ConfigCase{
            "credentials_file_no_name",
            with_chatbots(R"({"b": )" +
                          chatbot("template",
                                  kTemplateOk + R"(, "supported_models": {"m": {"model_id": "m",
                                 "model_env_kwargs": {"credentials_file": "a\nb"}}})") +
                          "}"),
            K::invalid,
            "chatbot `b` model `m`: model_env_kwargs.credentials_file: credentials_file is "
            "not a file name",
            {"chatbot `b` model `m`: model_env_kwargs.credentials_file: credentials_file is "
             "not a file name"}},
        ConfigCase{"openai_model_without_name_or_url",
                   with_chatbots(R"({"b": )" +
                                 chatbot("openai_compatible",
                                         R"("supported_models": {"m": {"model_id": "m"}})") +
                                 "}"),
                   K::invalid,
                   "chatbot `b` model `m`: name: must be the server's model name; chatbot `b` "
                   "model `m`: model_kwargs: needs base_url or base_url_env",
                   {"chatbot `b` model `m`: name: must be the server's model name",
                    "chatbot `b` model `m`: model_kwargs: needs base_url or base_url_env"}},
        ConfigCase{
            "openai_retries_out_of_range",
            with_chatbots(R"({"b": )" +
                          chatbot("openai_compatible",
                                  R"("supported_models": {"m": {"model_id": "m", "name": "n",
                                            "model_kwargs": {"base_url": "http://127.0.0.1:9/v1",
                                                             "max_retries": 9}}})") +
                          "}"),
            K::invalid,
            "chatbot `b` model `m`: model_kwargs.max_retries: must be an integer from 0 to 5",
            {"chatbot `b` model `m`: model_kwargs.max_retries: must be an integer from 0 "
             "to 5"}},
        ConfigCase{
            "record_refuses_a_value",
            with_chatbots(R"({"b": )" +
                          chatbot("template", kTemplateOk + R"(, "use_docproc": "maybe")") + "}"),
            K::invalid,
            "chatbot `b`: pipeline.config.use_docproc: Input should be a valid boolean, got str",
            {"chatbot `b`: pipeline.config.use_docproc: Input should be a valid boolean, got str"}},
        ConfigCase{"retrieval_unknown_document_set",
                   with_chatbots(R"({"b": )" +
                                 chatbot("retrieval", R"("document_set": "atlantis")") + "}"),
                   K::invalid,
                   "chatbot `b`: pipeline.config.document_set: unknown document set `atlantis` "
                   "(bundled sets: handbook, products)",
                   {"chatbot `b`: pipeline.config.document_set: unknown document set `atlantis` "
                    "(bundled sets: handbook, products)"}},
        ConfigCase{"retrieval_top_k_zero",
                   with_chatbots(R"({"b": )" +
                                 chatbot("retrieval",
                                         R"("document_set": "handbook", "supported_models": {"m":
                                  {"model_id": "m", "model_kwargs": {"top_k": 0}}})") +
                                 "}"),
                   K::invalid,
                   "chatbot `b` model `m`: model_kwargs.top_k: top_k should be between 1 and 10",
                   {"chatbot `b` model `m`: model_kwargs.top_k: top_k should be between 1 and 10"}},
        ConfigCase{"faults_of_two_chatbots",
                   with_chatbots(R"({"a": )" + chatbot("telepathy", "") + R"(, "b": )" +
                                 chatbot("template", R"("prompt_name": "absent")") + "}"),
                   K::invalid,
                   "chatbot `a`: pipeline.type: no plugin serves pipeline type `telepathy` "
                   "(served: openai_compatible, retrieval, template); chatbot `b`: "
                   "pipeline.config.prompt_name: no prompt template `absent` in the chatbot's "
                   "prompt catalogs and no prompt_template setting",
                   {"chatbot `a`: pipeline.type: no plugin serves pipeline type `telepathy` "
                    "(served: openai_compatible, retrieval, template)",
                    "chatbot `b`: pipeline.config.prompt_name: no prompt template `absent` in "
                    "the chatbot's prompt catalogs and no prompt_template setting"}}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// What the file names outside itself and is not there now is listed, not
// refused: a start-up runs without it.
TEST(HostConfig, ListsWhatIsMissingOutsideTheFile) {
  const ScratchDir dir("vora_unit_config_");
  // A file of blanks and a newline. It exists and can be read, but nothing is left once the space
  // around its content is taken away, so it is reported as empty and not as absent.
  dir.write("empty.key", " \n");
  ::unsetenv("VORA_UNIT_UNSET_CREDENTIAL");
  ::unsetenv("VORA_UNIT_UNSET_URL");
  // Three chatbots, one for each plugin type, so that each kind of outside thing is missing once:
  // a variable, a file and an empty file for credentials, a documents file, a CA file and a
  // variable for the base URL. The two variables are unset above so that the caller's environment
  // cannot supply them. That load() returns at all is part of the test, since a refusal would
  // throw.
  const HostConfig config = load(source_of(
      dir, with_chatbots(R"({"t": )" + chatbot("template", kTemplateOk + R"(, "supported_models": {
                 "env": {"model_id": "env", "model_env_kwargs": {"credentials_env": "VORA_UNIT_UNSET_CREDENTIAL"}},
                 "file": {"model_id": "file", "model_env_kwargs": {"credentials_file": "absent.key"}},
                 "empty": {"model_id": "empty", "model_env_kwargs": {"credentials_file": "empty.key"}}})") +
                         R"(, "r": )" + chatbot("retrieval", R"("documents_file": "absent.json")") +
                         R"(, "o": )" +
                         chatbot("openai_compatible", R"("supported_models": {"m": {"model_id": "m",
                 "name": "n", "model_kwargs": {"base_url_env": "VORA_UNIT_UNSET_URL",
                                                "ca_file": "absent.pem"}}})") +
                         "}")));
  // Reduced to their texts, so that one comparison covers number, order and wording.
  std::vector<std::string> missing;
  for (const ConfigFault& fault : config.missing) missing.push_back(fault.text());
  // Chatbots and models come in the order of the file, but within a model the check has its own
  // order: ca_file is listed before base_url_env, although the text gives base_url_env first. The
  // credential entries say that a file is absent or empty without giving its name, whereas
  // documents_file and ca_file show the full path, resolved against the directory of the
  // configuration.
  EXPECT_EQ(missing,
            (std::vector<std::string>{
                "chatbot `t` model `env`: model_env_kwargs.credentials_env: variable "
                "`VORA_UNIT_UNSET_CREDENTIAL` is not set",
                "chatbot `t` model `file`: model_env_kwargs.credentials_file: the file it names "
                "does not exist or cannot be read",
                "chatbot `t` model `empty`: model_env_kwargs.credentials_file: the file it names "
                "is empty or cannot be read",
                "chatbot `r`: pipeline.config.documents_file: documents file " +
                    (dir.path() / "absent.json").string() + " cannot be read",
                "chatbot `o` model `m`: model_kwargs.ca_file: ca_file " +
                    (dir.path() / "absent.pem").string() + " does not exist or cannot be read",
                "chatbot `o` model `m`: model_kwargs.base_url_env: variable `VORA_UNIT_UNSET_URL` "
                "is not set"}));
  // The index goes by the list above: entry 0 is the unset credential variable, entry 3 the
  // documents file. The flag lets a caller treat a missing credential differently from another
  // missing file.
  EXPECT_TRUE(config.missing[0].is_credential());
  EXPECT_FALSE(config.missing[3].is_credential());
  // Naming a credential is not the same as having one: the variable is unset, so the model counts
  // as without.
  EXPECT_FALSE(config.has_credential("t", "env"));
  // A model stays listed while its credential is missing, since the fault is outside the file and
  // may be mended later.
  EXPECT_EQ(config.model_ids("t"), (std::vector<std::string>{"env", "file", "empty"}));
  EXPECT_TRUE(config.lists_model("t", "file"));
  // An id the chatbot does not have gives false, not an exception.
  EXPECT_FALSE(config.lists_model("t", "other"));
}

// Loads the same four models twice: once in a configuration that is accepted, to see where the
// credentials end up, and once in one that is refused, to see that the error repeats none of them.
TEST(HostConfig, ResolvesCredentialsWithoutEverShowingThem) {
  const ScratchDir dir("vora_unit_config_");
  // Spaces and a tab surround the key, and a second line follows it. The value expected below is
  // the first line with the blanks around it removed, so a file saved by an editor works as it is.
  dir.write("model.key", "  sk-file-secret-41 \t\nsecond line\n");
  ::setenv("VORA_UNIT_CREDENTIAL", "sk-env-secret-42", 1);
  // One model for each way to give a credential: from a variable, from a file, written in place,
  // and none. The text is kept in a string because the refused configuration further down must
  // hold the very same models.
  const std::string models = R"("supported_models": {
      "env": {"model_id": "env", "model_env_kwargs": {"credentials_env": "VORA_UNIT_CREDENTIAL"}},
      "file": {"model_id": "file", "model_env_kwargs": {"credentials_file": "model.key"}},
      "written": {"model_id": "written", "model_env_kwargs": {"credentials": "sk-written-43"}},
      "none": {"model_id": "none"}})";
  const HostConfig config = load(source_of(
      dir, with_chatbots(R"({"t": )" + chatbot("template", kTemplateOk + ", " + models) + "}")));
  // The model `none` names no credential, and that is not a thing missing: an entry is made for
  // something named and not found.
  EXPECT_TRUE(config.missing.empty());
  EXPECT_TRUE(config.has_credential("t", "env"));
  EXPECT_TRUE(config.has_credential("t", "file"));
  EXPECT_TRUE(config.has_credential("t", "written"));
  // The counterpart of the three checks above: has_credential() is not simply true for any model
  // it knows.
  EXPECT_FALSE(config.has_credential("t", "none"));
  // Dumps the definitions as the plugins are given them. Whatever the source, the value ends up in
  // a member called credentials, so a plugin need not know about variables or files. This dump
  // does hold the secrets, which is why it must not be confused with what an error may show.
  const std::string resolved = vp::dump_json(vp::Value(config.app_config.chatbots.map));
  EXPECT_NE(resolved.find("\"credentials\":\"sk-env-secret-42\""), std::string::npos) << resolved;
  EXPECT_NE(resolved.find("\"credentials\":\"sk-file-secret-41\""), std::string::npos) << resolved;
  // A credential written into the file is used, and named as one a
  // configuration to publish must not hold.
  ASSERT_EQ(config.written_credentials.size(), 1u);
  // The entry says where the credential stands, by model and by field, and the test does not look
  // for its value there. The models that use a variable or a file are not listed, as the size of 1
  // shows.
  EXPECT_EQ(config.written_credentials[0].model, "written");
  EXPECT_EQ(config.written_credentials[0].field, "model_env_kwargs.credentials");

  // A refusal of the same configuration names none of them.
  try {
    // The added setting `colour` is unknown, which gets the configuration refused, and its value
    // is the same secret the variable holds. So the error would leak it if it quoted the value of
    // the setting it rejects, as well as if it showed the resolved models.
    load(source_of(dir, with_chatbots(R"({"t": )" +
                                      chatbot("template", kTemplateOk + ", " + models +
                                                              R"(, "colour": "sk-env-secret-42")") +
                                      "}")));
    // An accepted configuration would skip the checks below, so it has to count as a failure.
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& e) {
    const std::string message = e.what();
    // One for each source: variable, file and text. They are searched for in the whole message,
    // since a secret could turn up in any part of it.
    for (const char* secret : {"sk-env-secret-42", "sk-file-secret-41", "sk-written-43"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << secret << " in " << message;
    }
  }
  ::unsetenv("VORA_UNIT_CREDENTIAL");
}

// A chatbot's fingerprint changes with what it depends on: its credential
// and the content of the catalogs it uses.
TEST(HostConfig, FingerprintsFollowCredentialsAndCatalogContent) {
  // Holds model.key, which is rewritten between two loads below. The order of the writes and loads
  // is therefore part of the test.
  const ScratchDir dir("vora_unit_config_");
  // Builds the configuration with `answer` as the text of the one template in catalog `cat`.
  // Chatbot `c` depends on that catalog, through prompt_name and its catalogs member, and on the
  // key file. Chatbot `plain` has its prompt written in and names no credential, so it depends on
  // neither.
  const auto text = [](const std::string& answer) {
    return R"({"prompt_catalogs": {"cat": {"p": {"system": "S", "user": "{message}",
                                               "answer": ")" +
           answer + R"("}}},
             "chatbots": {"c": )" +
           chatbot("template", R"("prompt_name": "p", "supported_models": {"m": {"model_id": "m",
                     "model_env_kwargs": {"credentials_file": "model.key"}}})",
                   R"("prompt_builder_catalogs": {"main": "cat"}, "lmrp_catalogs": null)") +
           R"(, "plain": )" + chatbot("template", kTemplateOk) + R"(}, "user_chatbots": {}})";
  };
  dir.write("model.key", "first-key\n");
  // The baseline: answer "A" with the first key. Each load after it changes one thing at most.
  const HostConfig first = load(source_of(dir, text("A")));
  // Nothing has changed, so a difference here would mean that the fingerprint takes in something
  // of the load itself, such as a time or an address.
  const HostConfig same = load(source_of(dir, text("A")));
  // The definition of `c` is the same text as before; what differs is the catalog it points to.
  // The key file still holds the first key.
  const HostConfig other_catalog = load(source_of(dir, text("B")));
  // From here on the file has new content under the same name. The configuration text is again
  // that of the first load, so a fingerprint made from the text alone would miss the change.
  dir.write("model.key", "second-key\n");
  const HostConfig other_key = load(source_of(dir, text("A")));
  // Equal inputs give equal fingerprints, which the two inequalities below need in order to mean
  // anything.
  EXPECT_EQ(first.fingerprints.at("c"), same.fingerprints.at("c"));
  EXPECT_NE(first.fingerprints.at("c"), other_catalog.fingerprints.at("c"));
  // The credential counts by its content, so a key replaced on disk is seen although no line of
  // the configuration was edited.
  EXPECT_NE(first.fingerprints.at("c"), other_key.fingerprints.at("c"));
  // The other side of the rule: a new key for `c` leaves the fingerprint of a chatbot that does
  // not use it as it was, so the change is not taken for one of the whole file.
  EXPECT_EQ(first.fingerprints.at("plain"), other_key.fingerprints.at("plain"));
}

}  // namespace
}  // namespace chat_host::testing
