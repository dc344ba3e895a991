// A test module whose pipelines fail in the ways foreign code can, so that the
// end-to-end tests can show what the host does then. Pipeline type "faulty":
//
//   "fault": ""                        answers "ok: MESSAGE"
//            "abort_at_build"          the process aborts while the pipeline is built
//            "bad_alloc_in_handler"    answering, the completion handler of an
//                                      operation it awaits throws std::bad_alloc,
//                                      as a read that cannot grow its buffer does
//            "bad_alloc_while_answering"  the answering coroutine throws std::bad_alloc
//   "fault_when_env": "NAME"           the fault happens only in a process that
//                                      has the variable NAME set; else "ok"
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "vora_chat_host/chat_pipeline.hpp"
#include "vora_plugin/core/record.hpp"
#include "vora_plugin/host/module.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace faulty_chat {

namespace asio = boost::asio;
namespace vp = vora_plugin;

struct FaultyPresetConfig : vp::BasePipelinePresetConfig {
  std::string fault;
  std::string fault_when_env;

  static const vp::Schema<FaultyPresetConfig>& schema() {
    static const auto schema =
        vp::Schema<FaultyPresetConfig>("FaultyPresetConfig", "faulty_chat")
            .extends<vp::BasePipelinePresetConfig>(
                {.pipeline_preset_id = "faulty", .search_types = {vp::SearchType::NORMAL}})
            .field("fault", &FaultyPresetConfig::fault, std::string())
            .field("fault_when_env", &FaultyPresetConfig::fault_when_env, std::string());
    return schema;
  }
};

// Completes never: the handler it is given is destroyed by an exception
// thrown where it would have been invoked.
auto throw_in_handler() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler) {
        const auto executor = asio::get_associated_executor(handler);
        // The handler goes with the lambda, unrun, as the exception unwinds.
        asio::post(executor, [handler = std::move(handler)]() mutable {
          (void)handler;
          throw std::bad_alloc();
        });
      },
      asio::use_awaitable);
}

class FaultyPipeline final : public chat_host::ChatPipeline {
 public:
  VORA_CLASS(FaultyPipeline, "faulty_chat", chat_host::ChatPipeline)
  explicit FaultyPipeline(std::string fault) : fault_(std::move(fault)) {}

  asio::awaitable<chat_host::ChatReply> run(chat_host::ChatRequest request) override {
    if (fault_ == "bad_alloc_in_handler") co_await throw_in_handler();
    if (fault_ == "bad_alloc_while_answering") throw std::bad_alloc();
    chat_host::ChatReply reply;
    reply.answer = "ok: " + request.message;
    co_return reply;
  }

 private:
  std::string fault_;
};

class FaultyChatPlugin : public vp::PipelineBuilderPlugin<vp::Map, FaultyPresetConfig> {
 public:
  using Base = vp::PipelineBuilderPlugin<vp::Map, FaultyPresetConfig>;
  VORA_CLASS(FaultyChatPlugin, "faulty_chat", Base)
  static void define_class_attributes(const vp::Class& cls) {
    cls.set_attr(vp::plugin_attr::name, "faulty");
    cls.set_attr(vp::plugin_attr::version, "1.0.0");
  }

  vp::Map build_initial_state(const vp::Map& request, const vp::Map&, const vp::Map&) override {
    return request;
  }

  asio::awaitable<std::shared_ptr<vp::host::Pipeline>> build(vp::Map pipeline_config) override {
    const auto preset = vp::model_validate<FaultyPresetConfig>(pipeline_config);
    std::string fault = preset.fault;
    if (!preset.fault_when_env.empty() && std::getenv(preset.fault_when_env.c_str()) == nullptr) {
      fault.clear();
    }
    if (fault == "abort_at_build") std::abort();
    std::shared_ptr<vp::host::Pipeline> pipeline = std::make_shared<FaultyPipeline>(fault);
    co_return pipeline;
  }
};

VORA_PLUGIN_MODULE("faulty_chat", "1.0.0") { module.add_plugin<FaultyChatPlugin>(); }

}  // namespace faulty_chat
