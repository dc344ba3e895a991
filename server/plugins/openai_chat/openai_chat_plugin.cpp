#include "openai_chat_plugin.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "openai_upstream.hpp"
#include "vora_chat_host/chat_pipeline.hpp"
#include "vora_chat_host/prompt_text.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/host/module.hpp"

namespace chat_host {

namespace vp = vora_plugin;
using std::chrono::milliseconds;

const vp::Schema<OpenAICompatiblePresetConfig>& OpenAICompatiblePresetConfig::schema() {
  static const auto schema =
      vp::Schema<OpenAICompatiblePresetConfig>("OpenAICompatiblePresetConfig", "chat_host.plugins")
          .extends<vp::BasePipelinePresetConfig>(
              {.pipeline_preset_id = "openai_compatible", .search_types = {vp::SearchType::NORMAL}})
          .field("assistant_name", &OpenAICompatiblePresetConfig::assistant_name, "Vora assistant")
          .field("prompt_name", &OpenAICompatiblePresetConfig::prompt_name, "")
          .field("system_prompt", &OpenAICompatiblePresetConfig::system_prompt, "");
  return schema;
}

namespace {

const vp::host::Logger& plugin_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host.plugins");
  return logger;
}

// A model setting that cannot be used: which key of model_kwargs, and why.
struct SettingFault {
  std::string field;
  std::string reason;
};

constexpr std::string_view kModelSettings[] = {
    "base_url",         "base_url_env",     "ca_file",     "connect_timeout_ms", "read_timeout_ms",
    "total_timeout_ms", "retry_backoff_ms", "max_retries", "temperature",        "max_tokens"};

struct ModelSettings {
  std::optional<std::string> base_url;
  std::string base_url_env;
  std::optional<std::filesystem::path> ca_file;
  milliseconds connect_timeout{5'000};
  milliseconds read_timeout{60'000};
  milliseconds total_timeout{600'000};
  milliseconds retry_backoff{250};
  int max_retries = 2;
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
};

bool is_variable_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

std::int64_t integer_in(const vp::Map& settings, std::string_view key, std::int64_t low,
                        std::int64_t high, std::int64_t fallback) {
  const vp::Value* value = settings.find(key);
  if (value == nullptr) return fallback;
  if (!value->is_int() || value->as_int() < low || value->as_int() > high) {
    throw SettingFault{
        "model_kwargs." + std::string(key),
        "must be an integer from " + std::to_string(low) + " to " + std::to_string(high)};
  }
  return value->as_int();
}

// The model's settings from its model_kwargs; throws SettingFault.
ModelSettings read_model_settings(const vp::Value* model_kwargs) {
  ModelSettings model;
  const vp::Map* settings = model_kwargs ? model_kwargs->if_map() : nullptr;
  if (settings == nullptr) {
    throw SettingFault{"model_kwargs", "needs base_url or base_url_env"};
  }
  for (const auto& [key, value] : *settings) {
    bool known = false;
    for (std::string_view name : kModelSettings) known = known || name == key;
    if (!known) {
      std::string names;
      for (std::string_view name : kModelSettings) {
        names += (names.empty() ? "" : ", ") + std::string(name);
      }
      throw SettingFault{"model_kwargs." + key,
                         "is not a setting of openai_compatible models (settings: " + names + ")"};
    }
  }
  const vp::Value* url = settings->find("base_url");
  const vp::Value* env = settings->find("base_url_env");
  if ((url == nullptr) == (env == nullptr)) {
    throw SettingFault{"model_kwargs.base_url", "give base_url or base_url_env, exactly one"};
  }
  if (url != nullptr) {
    if (!url->is_string()) throw SettingFault{"model_kwargs.base_url", "must be a string"};
    try {
      parse_base_url(url->as_string());
    } catch (const vp::ValueError& e) {
      throw SettingFault{"model_kwargs.base_url", e.what()};
    }
    model.base_url = url->as_string();
  } else {
    if (!env->is_string() || !is_variable_name(env->as_string())) {
      throw SettingFault{"model_kwargs.base_url_env", "is not a valid environment variable name"};
    }
    model.base_url_env = env->as_string();
  }
  if (const vp::Value* ca = settings->find("ca_file")) {
    if (!ca->is_string() || ca->as_string().empty()) {
      throw SettingFault{"model_kwargs.ca_file", "must be a file name"};
    }
    model.ca_file = ca->as_string();
  }
  model.connect_timeout =
      milliseconds(integer_in(*settings, "connect_timeout_ms", 1, 60'000, 5'000));
  model.read_timeout = milliseconds(integer_in(*settings, "read_timeout_ms", 1, 600'000, 60'000));
  model.total_timeout =
      milliseconds(integer_in(*settings, "total_timeout_ms", 1, 3'600'000, 600'000));
  model.retry_backoff = milliseconds(integer_in(*settings, "retry_backoff_ms", 0, 10'000, 250));
  model.max_retries = static_cast<int>(integer_in(*settings, "max_retries", 0, 5, 2));
  if (const vp::Value* temperature = settings->find("temperature")) {
    if ((!temperature->is_int() && !temperature->is_float()) || temperature->as_float() < 0 ||
        temperature->as_float() > 2) {
      throw SettingFault{"model_kwargs.temperature", "must be a number from 0 to 2"};
    }
    model.temperature = temperature->as_float();
  }
  if (settings->contains("max_tokens")) {
    model.max_tokens = integer_in(*settings, "max_tokens", 1, 1'000'000, 1);
  }
  return model;
}

// The URL of the model's server now: its base_url, or the value of its
// base_url_env variable. Throws SettingFault; the reason never repeats the value.
std::string current_base_url(const ModelSettings& model) {
  if (model.base_url) return *model.base_url;
  const char* value = std::getenv(model.base_url_env.c_str());
  if (value == nullptr || *value == '\0') {
    throw SettingFault{"model_kwargs.base_url_env",
                       "variable `" + model.base_url_env + "` is not set"};
  }
  try {
    parse_base_url(value);
  } catch (const vp::ValueError& e) {
    throw SettingFault{"model_kwargs.base_url_env",
                       "variable `" + model.base_url_env + "`: " + e.what()};
  }
  return value;
}

std::string ca_file_problem(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return "ca_file " + path.string() + " does not exist or cannot be read";
  }
  return {};
}

// The system prompt template of a chatbot: the "system" text of its catalog
// entry `prompt_name`, or its system_prompt setting. Throws ValueError.
std::string system_template(const PromptCatalogList& catalogs,
                            const OpenAICompatiblePresetConfig& preset) {
  if (preset.prompt_name.empty()) return preset.system_prompt;
  for (const auto& catalog : catalogs) {
    if (const vp::Map* entry = catalog->find(preset.prompt_name)) {
      const vp::Value* system = entry->find("system");
      if (system == nullptr || !system->is_string()) {
        throw vp::ValueError("the prompt `" + preset.prompt_name + "` has no \"system\" text");
      }
      return system->as_string();
    }
  }
  throw vp::ValueError("no prompt `" + preset.prompt_name + "` in the chatbot's prompt catalogs");
}

class OpenAICompatiblePipeline final : public ChatPipeline {
 public:
  VORA_CLASS(OpenAICompatiblePipeline, "chat_host.pipelines", ChatPipeline)

  OpenAICompatiblePipeline(UpstreamSettings upstream, std::string model_name,
                           std::string system_prompt, ModelSettings defaults)
      : upstream_(std::move(upstream)),
        model_name_(std::move(model_name)),
        system_prompt_(std::move(system_prompt)),
        defaults_(std::move(defaults)) {}

  boost::asio::awaitable<ChatReply> run(ChatRequest request) override {
    co_return finish(co_await call_upstream(upstream_, request_for(request), nullptr), request);
  }

  boost::asio::awaitable<ChatReply> stream(ChatRequest request, PieceSink sink) override {
    const ChunkSink* chunks = request.chunk_sink ? &request.chunk_sink : nullptr;
    co_return finish(co_await call_upstream(upstream_, request_for(request), &sink, chunks),
                     request);
  }

  bool passes_requests_on() const noexcept override { return true; }

 private:
  // The request for the server: the client's fields and messages as sent,
  // after the chatbot's system prompt, under the server's model name; the
  // model's defaults for what the client left out.
  vp::Map request_for(const ChatRequest& request) const {
    vp::List messages;
    if (!system_prompt_.empty()) {
      messages.push_back(vp::Map{{"role", "system"}, {"content", system_prompt_}});
    }
    for (const ChatMessage& message : request.messages) {
      if (!message.sent.empty()) {
        messages.push_back(message.sent);
      } else {
        messages.push_back(vp::Map{{"role", message.role}, {"content", message.content}});
      }
    }
    vp::Map body = request.passed_on.shallow_copy(6);
    body.set("model", model_name_);
    body.set("messages", std::move(messages));
    const auto absent = [&body](std::string_view key) {
      const vp::Value* value = body.find(key);
      return value == nullptr || value->is_null();
    };
    if (auto temperature = request.temperature ? request.temperature : defaults_.temperature;
        temperature && absent("temperature")) {
      body.set("temperature", *temperature);
    }
    if (auto max_tokens = request.max_tokens ? request.max_tokens : defaults_.max_tokens;
        max_tokens && absent("max_tokens") && absent("max_completion_tokens")) {
      body.set("max_tokens", *max_tokens);
    }
    if (!request.stop.empty() && absent("stop")) {
      vp::List stop;
      for (const std::string& each : request.stop) stop.push_back(each);
      body.set("stop", std::move(stop));
    }
    if (!request.user.empty() && absent("user")) body.set("user", request.user);
    return body;
  }

  ChatReply finish(ChatReply reply, const ChatRequest& request) const {
    if (reply.usage.prompt_tokens == 0 && reply.usage.completion_tokens == 0) {
      // The server said nothing of its tokens: words stand in for them.
      std::int64_t prompt = count_words(system_prompt_);
      for (const ChatMessage& message : request.messages) prompt += count_words(message.content);
      reply.usage = {prompt, count_words(reply.answer)};
    }
    reply.details = vp::Map{{"pipeline", "openai_compatible"},
                            {"model_name", model_name_},
                            {"upstream", upstream_.endpoint.where()}};
    return reply;
  }

  UpstreamSettings upstream_;
  std::string model_name_;
  std::string system_prompt_;
  ModelSettings defaults_;
};

}  // namespace

void OpenAICompatiblePlugin::define_class_attributes(const vp::Class& cls) {
  cls.set_attr(vp::plugin_attr::name, "openai_compatible");
  cls.set_attr(vp::plugin_attr::description, "Calls a model of an OpenAI-compatible server");
  cls.set_attr(vp::plugin_attr::version, "1.0.0");
  set_settings_check(cls, &check_settings);
}

void OpenAICompatiblePlugin::check_settings(const vp::Map& config,
                                            const PromptCatalogList& catalogs,
                                            const std::filesystem::path& config_dir,
                                            std::vector<ConfigFault>& faults,
                                            std::vector<ConfigFault>& missing) {
  const auto preset = vp::model_validate<OpenAICompatiblePresetConfig>(config);
  try {
    system_template(catalogs, preset);
  } catch (const vp::ValueError& e) {
    faults.push_back({"", "", "pipeline.config.prompt_name", e.what()});
  }
  for (const vp::Value& entry : vp::supported_model_entries(config)) {
    const std::string model_id = vp::to_text(vp::model_id_of(entry));
    const vp::Value* name = entry.as_map().find("name");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) {
      faults.push_back({"", model_id, "name", "must be the server's model name"});
    }
    try {
      const ModelSettings model = read_model_settings(entry.as_map().find("model_kwargs"));
      if (model.ca_file) {
        std::string problem = ca_file_problem(config_dir / *model.ca_file);
        if (!problem.empty()) missing.push_back({"", model_id, "model_kwargs.ca_file", problem});
      }
      try {
        current_base_url(model);
      } catch (const SettingFault& fault) {
        // Unset is "not there now"; set to something that is no URL is a fault.
        const char* value = std::getenv(model.base_url_env.c_str());
        auto& list = value != nullptr && *value != '\0' ? faults : missing;
        list.push_back({"", model_id, fault.field, fault.reason});
      }
    } catch (const SettingFault& fault) {
      faults.push_back({"", model_id, fault.field, fault.reason});
    }
  }
}

vp::Map OpenAICompatiblePlugin::build_initial_state(const vp::Map& request_config,
                                                    const vp::Map& pipeline_config,
                                                    const vp::Map& kwargs) {
  return template_placeholders(request_config, pipeline_config, kwargs);
}

boost::asio::awaitable<std::shared_ptr<vp::host::Pipeline>> OpenAICompatiblePlugin::build(
    vp::Map pipeline_config) {
  const auto preset = vp::model_validate<OpenAICompatiblePresetConfig>(pipeline_config);
  const std::string system_prompt =
      fill_placeholders(system_template(prompt_catalog_list(prompt_builder_catalogs), preset),
                        template_placeholders(vp::Map(), pipeline_config, vp::Map()));

  ModelSettings model;
  UpstreamSettings upstream;
  try {
    model = read_model_settings(pipeline_config.find("model_kwargs"));
    upstream.endpoint = parse_base_url(current_base_url(model));
  } catch (const SettingFault& fault) {
    throw vp::ValueError(fault.field + ": " + fault.reason);
  }
  if (upstream.endpoint.tls) {
    std::optional<std::filesystem::path> ca_file;
    if (model.ca_file) ca_file = plugin_context_of(*this).config_dir / *model.ca_file;
    upstream.tls = make_tls_context(ca_file);
  } else if (model.ca_file) {
    throw vp::ValueError("model_kwargs.ca_file: given for a server that is not https");
  }
  upstream.connect_timeout = model.connect_timeout;
  upstream.read_timeout = model.read_timeout;
  upstream.total_timeout = model.total_timeout;
  upstream.retry_backoff = model.retry_backoff;
  upstream.max_retries = model.max_retries;
  // The handler hands the model's resolved credential over as "api_key".
  if (const vp::Value* key = pipeline_config.find("api_key"); key && key->is_string()) {
    upstream.api_key = key->as_string();
  }

  ++built_;
  std::shared_ptr<vp::host::Pipeline> pipeline = std::make_shared<OpenAICompatiblePipeline>(
      std::move(upstream), vp::to_text(pipeline_config.get("model_name")), system_prompt,
      std::move(model));
  co_return pipeline;
}

boost::asio::awaitable<void> OpenAICompatiblePlugin::cleanup() {
  plugin_logger().info("OpenAI-compatible plugin cleaned up after building " +
                       std::to_string(built_) + " pipelines");
  co_return;
}

VORA_PLUGIN_MODULE("openai_compatible", "1.0.0") { module.add_plugin<OpenAICompatiblePlugin>(); }

}  // namespace chat_host
