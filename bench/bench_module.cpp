// The module the benchmarks load: one plugin whose build does no work, like
// the benchmarks' own statically linked one.
#include "vora_plugin/host/module.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace bench_module {

using namespace vora_plugin;

struct ModulePipeline final : host::Pipeline {
  VORA_CLASS(ModulePipeline, "bench.module", host::Pipeline)
};

class ModuleBenchPlugin final : public PipelineBuilderPlugin<Map, BasePipelinePresetConfig> {
 public:
  VORA_CLASS(ModuleBenchPlugin, "bench.module",
             PipelineBuilderPlugin<Map, BasePipelinePresetConfig>)
  static void define_class_attributes(const Class& cls) {
    cls.set_attr(plugin_attr::name, "module-bench");
  }
  Map build_initial_state(const Map& request, const Map&, const Map&) override { return request; }
  boost::asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map) override {
    co_return pipeline_;
  }

 private:
  std::shared_ptr<host::Pipeline> pipeline_ = std::make_shared<ModulePipeline>();
};

VORA_PLUGIN_MODULE("bench", "1.0.0") { module.add_plugin<ModuleBenchPlugin>(); }

}  // namespace bench_module
