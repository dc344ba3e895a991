// A module as a plugin author writes one: a pipeline-builder plugin and an
// agent tool, offered with VORA_PLUGIN_MODULE.
#include "vora_plugin/host/module.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"
#include "vora_plugin/tools.hpp"

namespace greeting {

using namespace vora_plugin;

struct GreetingPreset : BasePipelinePresetConfig {
  std::string salutation;
  static const Schema<GreetingPreset>& schema() {
    // A local static is built on the first call, once even with several threads, and the returned
    // reference stays valid between calls.
    static const auto s = Schema<GreetingPreset>("GreetingPreset", "greeting")
                              .extends<BasePipelinePresetConfig>({.pipeline_preset_id = "greet"})
                              .field("salutation", &GreetingPreset::salutation, "Hello");
    return s;
  }
};

// What the plugin builds: the greeting for its model.
struct GreetingPipeline : host::Pipeline {
  VORA_CLASS(GreetingPipeline, "greeting", host::Pipeline)
  explicit GreetingPipeline(std::string text_) : text(std::move(text_)) {}
  std::string text;
};

class GreetingPlugin : public PipelineBuilderPlugin<Map, GreetingPreset> {
 public:
  VORA_CLASS(GreetingPlugin, "greeting", PipelineBuilderPlugin<Map, GreetingPreset>)
  static void define_class_attributes(const Class& cls) {
    // A chatbot is matched to its plugin by this name, and the loader refuses a second module that
    // offers the same one.
    cls.set_attr(plugin_attr::name, "greeting");
    cls.set_attr(plugin_attr::version, "1.2.0");
  }
  Map build_initial_state(const Map& request, const Map&, const Map&) override { return request; }
  boost::asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map config) override {
    // A config whose `model_name` is `m` gives the text `Hello from m`.
    co_return std::make_shared<GreetingPipeline>("Hello from " + to_text(config.get("model_name")));
  }
};

class ShoutTool : public host::BaseTool {
 public:
  VORA_CLASS(ShoutTool, "greeting", host::BaseTool)
  std::string name() const override { return "shout"; }
  std::string description() const override { return "Upper-cases its text"; }
  Value invoke(const Map& input) override {
    std::string text = to_text(input.get("text"));
    // std::toupper is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the cast to unsigned char first. The text `hi` becomes `HI`.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }
};
// This marks the tool class and gives it a version of its own, apart from the module's.
VORA_TOOL_PLUGIN(ShoutTool, "0.3.0");

// The macro supplies the `module` that the body registers its classes with.
VORA_PLUGIN_MODULE("greeting", "1.2.0") {
  module.add_plugin<GreetingPlugin>();
  module.add_tool<ShoutTool>();
}

}  // namespace greeting
