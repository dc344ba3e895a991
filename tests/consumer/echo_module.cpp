// An out-of-tree module, built against the installed package only: the path a
// plugin author takes. Its plugin builds pipelines that echo the model name.
#include <vora_plugin/host/module.hpp>
#include <vora_plugin/pipeline/pipeline_plugin.hpp>

namespace echo {

using namespace vora_plugin;

struct EchoPipeline : host::Pipeline {
  VORA_CLASS(EchoPipeline, "echo", host::Pipeline)
  explicit EchoPipeline(std::string model_) : model(std::move(model_)) {}
  std::string model;
};

class EchoPlugin : public PipelineBuilderPlugin<Map, BasePipelinePresetConfig> {
 public:
  VORA_CLASS(EchoPlugin, "echo", PipelineBuilderPlugin<Map, BasePipelinePresetConfig>)
  static void define_class_attributes(const Class& cls) { cls.set_attr(plugin_attr::name, "echo"); }
  Map build_initial_state(const Map& request, const Map&, const Map&) override { return request; }
  boost::asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map config) override {
    co_return std::make_shared<EchoPipeline>(to_text(config.get("model_name")));
  }
};

VORA_PLUGIN_MODULE("echo", "1.0.0") { module.add_plugin<EchoPlugin>(); }

}  // namespace echo
