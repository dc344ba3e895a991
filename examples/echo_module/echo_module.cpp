// A module for vora_chat_host: a pipeline type `echo` and an agent tool `reverse`.
#include <algorithm>
#include <vora_chat_host/chat_pipeline.hpp>
#include <vora_chat_host/plugin_context.hpp>
#include <vora_chat_host/tool_shelf.hpp>
#include <vora_plugin/host/module.hpp>
#include <vora_plugin/pipeline/pipeline_plugin.hpp>
#include <vora_plugin/tools/decorators.hpp>

namespace echo {
using namespace vora_plugin;

// The tool: {"text": "abc"} gives {"text": "cba"}.
class ReverseTool : public host::BaseTool {
 public:
  VORA_CLASS(ReverseTool, "echo", host::BaseTool)
  std::string name() const override { return "reverse"; }
  std::string description() const override { return "Reverses {\"text\": string}."; }
  Value invoke(const Map& input) override {
    const std::string text = to_text(input.get("text"));
    // Building from the reverse iterators copies the bytes last to first, so "abc" gives "cba" and
    // an empty text stays empty.
    return Map{{"text", std::string(text.rbegin(), text.rend())}};
  }
};
VORA_TOOL_PLUGIN(ReverseTool, "1.0.0");

// What the server chats with: a pipeline derived from chat_host::ChatPipeline.
class EchoPipeline : public chat_host::ChatPipeline {
 public:
  VORA_CLASS(EchoPipeline, "echo", chat_host::ChatPipeline)
  EchoPipeline(std::string model, std::shared_ptr<host::BaseTool> reverse)
      : model_(std::move(model)), reverse_(std::move(reverse)) {}

  // The request is taken by value, so the coroutine frame owns its copy for as long as the reply
  // is being produced.
  boost::asio::awaitable<chat_host::ChatReply> run(chat_host::ChatRequest request) override {
    std::string text = request.message;
    // The tool is invoked directly and its result read back as a map. With model "m0" and message
    // "abc" the answer is "m0 says: cba", or "m0 says: abc" when there is no tool.
    if (reverse_) text = to_text(reverse_->invoke(Map{{"text", text}}).as_map().get("text"));
    chat_host::ChatReply reply;
    reply.answer = model_ + " says: " + text;
    // Comes after the answer is set, because the call receives the reply together with the
    // request.
    chat_host::apply_request_limits(request, reply);
    co_return reply;
  }

 private:
  std::string model_;
  // Null when the preset does not list the tool; run() then echoes the message unchanged.
  std::shared_ptr<host::BaseTool> reverse_;
};

class EchoPlugin : public PipelineBuilderPlugin<Map, BasePipelinePresetConfig> {
 public:
  VORA_CLASS(EchoPlugin, "echo", PipelineBuilderPlugin<Map, BasePipelinePresetConfig>)
  static void define_class_attributes(const Class& cls) { cls.set_attr(plugin_attr::name, "echo"); }
  Map build_initial_state(const Map& request, const Map&, const Map&) override { return request; }
  boost::asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map config) override {
    const auto preset = model_validate<BasePipelinePresetConfig>(config);
    const auto& agents = preset.supported_agents;
    std::shared_ptr<host::BaseTool> reverse;
    // The tool is opt-in: only an exact "reverse" entry in supported_agents triggers the lookup,
    // otherwise the pointer stays null.
    if (std::find(agents.begin(), agents.end(), "reverse") != agents.end()) {
      reverse = chat_host::plugin_context_of(*this).tools->find("reverse");
    }
    // The model name is read from the raw config map, not from the validated preset.
    co_return std::make_shared<EchoPipeline>(to_text(config.get("model_name")), reverse);
  }
};

VORA_PLUGIN_MODULE("echo", "1.0.0") {
  module.add_plugin<EchoPlugin>();
  module.add_tool<ReverseTool>();
}
}  // namespace echo
