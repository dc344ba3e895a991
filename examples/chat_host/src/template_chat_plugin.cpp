#include "template_chat_plugin.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calculator_tool.hpp"
#include "chat_pipeline.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/host/logger.hpp"

namespace chat_host {

namespace vp = vora_plugin;

const vp::Schema<TemplatePresetConfig>& TemplatePresetConfig::schema() {
  // Every base field has a default: the members' own, but for these two.
  static const auto schema =
      vp::Schema<TemplatePresetConfig>("TemplatePresetConfig", "chat_host.plugins")
          .extends<vp::BasePipelinePresetConfig>(
              {.pipeline_preset_id = "template", .search_types = {vp::SearchType::NORMAL}})
          .field("assistant_name", &TemplatePresetConfig::assistant_name, "Vora assistant")
          .field("prompt_name", &TemplatePresetConfig::prompt_name, "default")
          .field("prompt_template", &TemplatePresetConfig::prompt_template, vp::Map());
  return schema;
}

vp::Map template_placeholders(const vp::Map& request_config, const vp::Map& pipeline_config,
                              const vp::Map& extra) {
  vp::Map values;
  values.set("message", request_config.get("message", ""));
  values.set("assistant_name", pipeline_config.get("assistant_name", "Vora assistant"));
  values.set("model_name", pipeline_config.get("model_name"));
  // find() points into the map itself; get() would return a copy that dies here.
  const vp::Value* model_kwargs = pipeline_config.find("model_kwargs");
  if (const vp::Map* settings = model_kwargs ? model_kwargs->if_map() : nullptr) {
    for (const auto& [key, value] : *settings) values.set("model." + key, value);
  }
  for (const auto& [key, value] : extra) values.set(key, value);
  return values;
}

namespace {

const vp::host::Logger& plugin_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host.plugins");
  return logger;
}

// Appends a value's text form; a string as it is, without a copy.
void append_text(std::string& out, const vp::Value& value) {
  if (const std::string* text = value.if_string()) {
    out += *text;
  } else {
    out += vp::to_text(value);
  }
}

// Replaces each {name} for which `put(name, out)` appends a text (and says
// true), in one pass: text that a value brings in is never scanned again, so a
// message that contains "{model_name}" stays as the user wrote it.
template <class Put>
std::string render_with(std::string_view text, const Put& put) {
  std::string out;
  out.reserve(2 * text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (!put(name, out)) out.append(text.substr(open, close - open + 1));
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// The same, with the values of a map.
std::string render(std::string_view text, const vp::Map& values) {
  return render_with(text, [&](std::string_view name, std::string& out) {
    const vp::Value* value = values.find(name);
    if (value != nullptr) append_text(out, *value);
    return value != nullptr;
  });
}

void check_prompt(const vp::Map& prompt) {
  for (const char* key : {"system", "user", "answer"}) {
    const vp::Value* text = prompt.find(key);
    if (key == std::string_view("answer") && text == nullptr) {
      throw vp::ValueError("the prompt template has no \"answer\" text");
    }
    if (text != nullptr && !text->is_string()) {
      throw vp::ValueError(std::string("the prompt template's \"") + key + "\" should be a text");
    }
  }
}

// The chatbot's catalogs in order, as the handler wrote them onto the plugin.
PromptCatalogList catalog_list(const vp::PromptBuilderCatalogs& catalogs) {
  PromptCatalogList list;
  if (!catalogs) return list;
  for (const auto& [catalog_name, catalog_value] : catalogs->map) {
    if (auto catalog = catalog_value.object_as<vp::host::PromptBuilderCatalog>()) {
      list.push_back(std::move(catalog));
    }
  }
  return list;
}

class TemplateChatPipeline final : public ChatPipeline {
 public:
  VORA_CLASS(TemplateChatPipeline, "chat_host.pipelines", ChatPipeline)

  TemplateChatPipeline(vp::Map prompt, vp::Map placeholders,
                       std::shared_ptr<vp::host::BaseTool> calculator, bool has_credentials)
      : prompt_(std::move(prompt)),
        placeholders_(std::move(placeholders)),
        calculator_(std::move(calculator)),
        has_credentials_(has_credentials) {}

  boost::asio::awaitable<ChatReply> run(ChatRequest request) override {
    std::string calculation;
    vp::Value tool;  // what the calculator did, when it was asked
    if (calculator_) {
      if (auto expression = CalculatorTool::find_expression(request.message)) {
        const vp::Value result = calculator_->invoke(vp::Map{{"expression", *expression}});
        const vp::Value number = result.as_map().at("result");
        calculation.reserve(expression->size() + 32);
        calculation.append(*expression).append(" = ");
        append_text(calculation, number);
        calculation += ". ";
        tool =
            vp::Map{{"name", calculator_->name()}, {"expression", *expression}, {"result", number}};
      }
    }
    // The pipeline's placeholders, with this turn's message and calculation.
    const auto put = [&](std::string_view name, std::string& out) {
      if (name == "message") {
        out += request.message;
      } else if (name == "calculation") {
        out += calculation;
      } else if (const vp::Value* value = placeholders_.find(name)) {
        append_text(out, *value);
      } else {
        return false;
      }
      return true;
    };

    ChatReply reply;
    reply.details.reserve(5);
    reply.details.set("pipeline", "template");
    reply.details.set("model_name", placeholders_.get("model_name"));
    if (!tool.is_null()) reply.details.set("tool", std::move(tool));
    // Set one by one: the entries of a Map literal would be copied.
    vp::Map prompt;
    prompt.reserve(2);
    prompt.set("system", render_with(text_of("system"), put));
    prompt.set("user", render_with(text_of("user"), put));
    reply.details.set("prompt", std::move(prompt));
    // Whether the model would be called with a credential; never the credential.
    reply.details.set("credentials", has_credentials_ ? "configured" : "not configured");
    reply.answer = render_with(text_of("answer"), put);
    apply_request_limits(request, reply);
    co_return reply;
  }

 private:
  std::string_view text_of(std::string_view key) const {
    const vp::Value* text = prompt_.find(key);
    return text ? std::string_view(text->as_string()) : std::string_view();
  }

  vp::Map prompt_;
  vp::Map placeholders_;
  std::shared_ptr<vp::host::BaseTool> calculator_;
  bool has_credentials_;
};

}  // namespace

PromptCatalogList prompt_catalog_list(const vp::PromptBuilderCatalogs& catalogs) {
  return catalog_list(catalogs);
}

std::string fill_placeholders(std::string_view text, const vp::Map& values) {
  return render(text, values);
}

vp::Map choose_prompt(const PromptCatalogList& catalogs, const TemplatePresetConfig& preset) {
  for (const auto& catalog : catalogs) {
    if (const vp::Map* entry = catalog->find(preset.prompt_name)) {
      check_prompt(*entry);
      return *entry;
    }
  }
  if (preset.prompt_template.empty()) {
    throw vp::ValueError("no prompt template `" + preset.prompt_name +
                         "` in the chatbot's prompt catalogs and no prompt_template setting");
  }
  check_prompt(preset.prompt_template);
  return preset.prompt_template;
}

std::vector<ConfigFault> TemplateChatPlugin::check_settings(const vp::Map& config,
                                                            const PromptCatalogList& catalogs) {
  const auto preset = vp::model_validate<TemplatePresetConfig>(config);
  // The field to blame is where the prompt came from, or prompt_name when it
  // came from nowhere.
  std::string field = preset.prompt_template.empty() ? "pipeline.config.prompt_name"
                                                     : "pipeline.config.prompt_template";
  for (const auto& catalog : catalogs) {
    if (catalog->find(preset.prompt_name) != nullptr) {
      field = "pipeline.prompt_builder_catalogs";
      break;
    }
  }
  try {
    choose_prompt(catalogs, preset);
  } catch (const vp::ValueError& e) {
    return {{"", "", field, e.what()}};
  }
  return {};
}

void TemplateChatPlugin::define_class_attributes(const vp::Class& cls) {
  cls.set_attr(vp::plugin_attr::name, "template");
  cls.set_attr(vp::plugin_attr::description, "Fills a prompt template with the request");
  cls.set_attr(vp::plugin_attr::version, "1.0.0");
}

TemplateChatPlugin::TemplateChatPlugin(std::shared_ptr<const ToolShelf> tools)
    : tools_(std::move(tools)) {}

vp::Map TemplateChatPlugin::build_initial_state(const vp::Map& request_config,
                                                const vp::Map& pipeline_config,
                                                const vp::Map& kwargs) {
  return template_placeholders(request_config, pipeline_config, kwargs);
}

boost::asio::awaitable<std::shared_ptr<vp::host::Pipeline>> TemplateChatPlugin::build(
    vp::Map pipeline_config) {
  // The per-model configuration is the chatbot's "config" map plus
  // "model_name", "model_kwargs", "model_env_kwargs" and, when the model has a
  // credential, "api_key". Validating it against the preset record gives typed
  // settings with defaults for whatever the chatbot leaves out; other keys are
  // ignored.
  const auto preset = vp::model_validate<TemplatePresetConfig>(pipeline_config);

  // The handler wrote this chatbot's catalogs onto the plugin just before this
  // build. The plugin serves every chatbot of its type and the fields change
  // with the next chatbot, so the pipeline takes its template now.
  vp::Map prompt = choose_prompt(catalog_list(prompt_builder_catalogs), preset);

  std::shared_ptr<vp::host::BaseTool> calculator;
  for (const std::string& agent : preset.supported_agents) {
    auto tool = tools_ ? tools_->find(agent) : nullptr;
    if (!tool) throw vp::ValueError("agent `" + agent + "` is not offered by this host");
    if (agent == "calculator") calculator = std::move(tool);
  }

  // A pipeline that calls a model service would hand "api_key" to its client
  // here. This one only notes whether it has one.
  const bool has_credentials = vp::truthy(pipeline_config.get("api_key"));

  ++built_;
  std::shared_ptr<vp::host::Pipeline> pipeline = std::make_shared<TemplateChatPipeline>(
      std::move(prompt), build_initial_state(vp::Map(), pipeline_config, vp::Map()),
      std::move(calculator), has_credentials);
  co_return pipeline;
}

boost::asio::awaitable<void> TemplateChatPlugin::cleanup() {
  plugin_logger().info("Template plugin cleaned up after building " + std::to_string(built_) +
                       " pipelines");
  co_return;
}

}  // namespace chat_host
