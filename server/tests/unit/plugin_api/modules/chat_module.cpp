// A module with a pipeline the host can chat with, built twice: against the
// plugin API as it is and against the same headers with the next minor
// version (CHAT_MODULE_NAME tells the builds apart).
#include <memory>
#include <string>
#include <utility>

#include "vora_chat_host/chat_pipeline.hpp"
#include "vora_plugin/host/module.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace skew {

using namespace vora_plugin;

class SkewPipeline : public chat_host::ChatPipeline {
 public:
  VORA_CLASS(SkewPipeline, "skew", chat_host::ChatPipeline)
  boost::asio::awaitable<chat_host::ChatReply> run(chat_host::ChatRequest request) override {
    chat_host::ChatReply reply;
    reply.answer = std::move(request.message);
    co_return reply;
  }
};

class SkewPlugin : public PipelineBuilderPlugin<Map, BasePipelinePresetConfig> {
 public:
  VORA_CLASS(SkewPlugin, "skew", PipelineBuilderPlugin<Map, BasePipelinePresetConfig>)
  static void define_class_attributes(const Class& cls) {
    cls.set_attr(plugin_attr::name, CHAT_MODULE_NAME);
  }
  Map build_initial_state(const Map& request, const Map&, const Map&) override { return request; }
  boost::asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map) override {
    co_return std::make_shared<SkewPipeline>();
  }
};

VORA_PLUGIN_MODULE(CHAT_MODULE_NAME, "1.0.0") { module.add_plugin<SkewPlugin>(); }

}  // namespace skew
