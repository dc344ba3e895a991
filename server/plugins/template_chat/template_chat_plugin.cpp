#include "template_chat_plugin.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vora_chat_host/chat_pipeline.hpp"
#include "vora_chat_host/tool_shelf.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/host/module.hpp"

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

namespace {

const vp::host::Logger& plugin_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host.plugins");
  return logger;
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

bool is_expression_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == '*' || c == '/' ||
         c == '(' || c == ')' || c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The calculation in free text ("what is 6*7?"): the longest run of
// arithmetic characters that the calculator evaluates, with its result.
// The calculator is whichever tool a module offers under that name, so it is
// asked rather than second-guessed; it throws ValueError for what it cannot
// evaluate ("(see page 3-4").
struct Calculation {
  std::string expression;
  vp::Value result;
};

std::optional<Calculation> find_calculation(std::string_view text, vp::host::BaseTool& calculator) {
  std::optional<Calculation> best;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_expression_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_expression_char(text[end])) ++end;
    const std::string_view candidate = trim(text.substr(i, end - i));
    i = end;
    // An expression needs an operator after its first character ("-5" alone is a number).
    if (candidate.size() < 3 || candidate.find_first_of("+-*/", 1) == std::string_view::npos) {
      continue;
    }
    if (best && best->expression.size() >= candidate.size()) continue;
    try {
      const vp::Value result = calculator.invoke(vp::Map{{"expression", std::string(candidate)}});
      best = Calculation{std::string(candidate), result.as_map().at("result")};
    } catch (const vp::ValueError&) {
      // Not an expression after all; keep looking.
    }
  }
  return best;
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

  // Nothing here is awaited: the answer is made in a plain function, so that
  // the coroutine's frame stays small enough for Asio to recycle.
  boost::asio::awaitable<ChatReply> run(ChatRequest request) override { co_return answer(request); }

 private:
  ChatReply answer(const ChatRequest& request) const {
    ChatReply reply(5);
    reply.details.set("pipeline", "template");
    reply.details.set("model_name", placeholders_.get("model_name"));

    // {calculation} is written from the tool's details where it stands, never
    // kept as a text of its own. The reply holds those details, unchanged, for
    // as long as the texts are filled.
    const vp::Value* expression = nullptr;
    const vp::Value* result = nullptr;
    if (calculator_) {
      if (auto found = find_calculation(request.message, *calculator_)) {
        auto tool = vp::Map::with_room(3);
        tool.set("name", calculator_->name());
        tool.set("expression", std::move(found->expression));
        tool.set("result", std::move(found->result));
        expression = tool.find("expression");
        result = tool.find("result");
        reply.details.set("tool", std::move(tool));
      }
    }
    // The turn's own values first; the rest are the chatbot's, read in place.
    const auto put = [&](std::string_view name, std::string& out) {
      if (name == "message") {
        out += request.message;
      } else if (name == "calculation") {
        if (expression != nullptr) {
          append_text(out, *expression);
          out += " = ";
          append_text(out, *result);
          out += ". ";
        }
      } else if (const vp::Value* value = placeholders_.find(name)) {
        append_text(out, *value);
      } else {
        return false;
      }
      return true;
    };

    // Each text gets room for the message as well, so that filling it in
    // never grows the text again.
    const auto fill = [&](std::string_view key) {
      const std::string_view text = text_of(key);
      std::string out;
      out.reserve(text.size() + text.size() / 2 + request.message.size());
      append_placeholders_with(out, text, put);
      return out;
    };
    auto prompt = vp::Map::with_room(2);
    prompt.set("system", fill("system"));
    prompt.set("user", fill("user"));
    reply.details.set("prompt", std::move(prompt));
    // Whether the model would be called with a credential; never the credential.
    reply.details.set("credentials", has_credentials_ ? "configured" : "not configured");
    reply.answer = fill("answer");
    apply_request_limits(request, reply);
    return reply;
  }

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

void TemplateChatPlugin::check_settings(const vp::Map& config, const PromptCatalogList& catalogs,
                                        const std::filesystem::path&,
                                        std::vector<ConfigFault>& faults,
                                        std::vector<ConfigFault>&) {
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
  vp::Map prompt;
  try {
    prompt = choose_prompt(catalogs, preset);
  } catch (const vp::ValueError& e) {
    faults.push_back({"", "", field, e.what()});
    return;
  }
  // A model's settings only fill the prompt's {model.KEY} placeholders, so a
  // setting the prompt never names is a typo or a leftover, not a choice.
  std::vector<std::string> named;
  const auto note = [&](std::string_view name, std::string&) {
    if (name.starts_with("model.") && std::find(named.begin(), named.end(), name) == named.end()) {
      named.emplace_back(name);
    }
    return false;
  };
  for (const auto& [part, text] : prompt) {
    if (text.is_string()) fill_placeholders_with(text.as_string(), note);
  }
  std::string known;
  for (const std::string& name : named) known += (known.empty() ? "{" : ", {") + name + "}";
  for (const vp::Value& entry : vp::supported_model_entries(config)) {
    const vp::Value* kwargs = entry.as_map().find("model_kwargs");
    const vp::Map* settings = kwargs ? kwargs->if_map() : nullptr;
    if (settings == nullptr) continue;
    for (const auto& [key, value] : *settings) {
      if (std::find(named.begin(), named.end(), "model." + key) != named.end()) continue;
      faults.push_back({"", vp::to_text(vp::model_id_of(entry)), "model_kwargs." + key,
                        "is not used: a template model's settings fill the prompt's {model.KEY} "
                        "placeholders, and this chatbot's prompt has " +
                            (known.empty() ? std::string("none") : known)});
    }
  }
}

void TemplateChatPlugin::define_class_attributes(const vp::Class& cls) {
  cls.set_attr(vp::plugin_attr::name, "template");
  cls.set_attr(vp::plugin_attr::description, "Fills a prompt template with the request");
  cls.set_attr(vp::plugin_attr::version, "1.0.0");
  set_settings_check(cls, &check_settings);
}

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
  vp::Map prompt = choose_prompt(prompt_catalog_list(prompt_builder_catalogs), preset);

  std::shared_ptr<vp::host::BaseTool> calculator;
  for (const std::string& agent : preset.supported_agents) {
    const auto& tools = plugin_context_of(*this).tools;
    auto tool = tools ? tools->find(agent) : nullptr;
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

VORA_PLUGIN_MODULE("template", "1.0.0") { module.add_plugin<TemplateChatPlugin>(); }

}  // namespace chat_host
