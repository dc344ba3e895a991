// Scripted pipeline-builder plugins: per model, a build can wait on a gate,
// fail, throw what the test gives, or build nothing; with a BuildScheduler,
// every build and cleanup is held until the scheduler resumes it and ends as
// it says. Every build is recorded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/build_scheduler.hpp"
#include "support/gates.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace vora_plugin::testing {

namespace asio = boost::asio;

// The preset record of the test plugins: every field has a default.
struct TestPreset : BasePipelinePresetConfig {
  std::optional<std::string> temperature_hint;
  static const Schema<TestPreset>& schema() {
    static const auto s =
        Schema<TestPreset>("TestPreset", "tests.pipeline")
            .extends<BasePipelinePresetConfig>({.pipeline_preset_id = "test",
                                                .use_docproc = true,
                                                .search_types = {SearchType::NORMAL}})
            .field("temperature_hint", &TestPreset::temperature_hint, std::nullopt);
    return s;
  }
};

// What a test plugin builds: the configuration it was given and a serial number.
struct TestPipeline : host::Pipeline {
  VORA_CLASS(TestPipeline, "tests.pipeline", host::Pipeline)
  TestPipeline(Map config, int serial) : config(std::move(config)), serial(serial) {}
  Map config;
  int serial;
};

// A plugin of pipeline type "A" whose builds can wait on a gate, fail, throw
// what the test gives or build nothing, per model name.
class TestPlugin : public PipelineBuilderPlugin<Map, TestPreset> {
 public:
  VORA_CLASS(TestPlugin, "tests.pipeline", PipelineBuilderPlugin<Map, TestPreset>)
  static void define_class_attributes(const Class& cls) { cls.set_attr(plugin_attr::name, "A"); }

  std::vector<Map> built;                // every configuration `build` received
  std::set<std::string> failing_models;  // model names whose build throws
  std::map<std::string, std::function<void()>>
      raising;                         // model names whose build runs its own throw
  std::map<std::string, Gate*> gates;  // model names whose build waits on a gate
  std::set<std::string> null_models;   // model names whose build yields no pipeline
  bool cleanup_fails = false;
  int cleanups = 0;
  int serial = 0;
  // When set, every build is held on the gate "<chatbot>/<model name>" (the
  // chatbot from the "chatbot" key of the configuration, when it has one)
  // and every cleanup on "cleanup/<name>", until the scheduler resumes them.
  BuildScheduler* scheduler = nullptr;

  Map build_initial_state(const Map& request_config, const Map&, const Map&) override {
    return request_config;
  }

  asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map config) override {
    built.push_back(config);
    const std::string model = to_text(config.get("model_name"));
    if (scheduler != nullptr) {
      const Resumption how =
          co_await scheduler->hold(to_text(config.get("chatbot", "")) + "/" + model);
      switch (how) {
        case Resumption::succeed:
          break;
        case Resumption::fail:
          throw std::runtime_error("build failed for " + model);
        case Resumption::throw_foreign:
          throw ForeignBuildError{};
        case Resumption::yield_null:
          co_return nullptr;
      }
      co_return std::make_shared<TestPipeline>(config, ++serial);
    }
    if (auto gate = gates.find(model); gate != gates.end()) co_await gate->second->wait();
    if (failing_models.contains(model)) throw std::runtime_error("build failed for " + model);
    if (auto raise = raising.find(model); raise != raising.end()) raise->second();
    if (null_models.contains(model)) co_return nullptr;
    co_return std::make_shared<TestPipeline>(config, ++serial);
  }

  asio::awaitable<void> cleanup() override {
    ++cleanups;
    if (scheduler != nullptr) {
      // Awaited in a statement of its own: g++ 12 mishandles a co_await
      // inside a short-circuiting condition.
      const Resumption how = co_await scheduler->hold("cleanup/" + name());
      if (how != Resumption::succeed) throw std::runtime_error("cleanup failed");
    }
    if (cleanup_fails) throw std::runtime_error("cleanup failed");
    co_return;
  }
};

// The same plugin serving pipeline type "B".
class TestPluginB : public TestPlugin {
 public:
  VORA_CLASS(TestPluginB, "tests.pipeline", TestPlugin)
  static void define_class_attributes(const Class& cls) { cls.set_attr(plugin_attr::name, "B"); }
};

// TestPlugin whose builds of the listed models wait on a CancellableGate.
class CancellablePlugin : public TestPlugin {
 public:
  std::map<std::string, CancellableGate*> cancellable_gates;

  asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map config) override {
    const std::string model = to_text(config.get("model_name"));
    if (auto gate = cancellable_gates.find(model); gate != cancellable_gates.end()) {
      built.push_back(config);
      co_await gate->second->wait();
      co_return std::make_shared<TestPipeline>(config, ++serial);
    }
    auto pipeline = co_await TestPlugin::build(std::move(config));
    co_return pipeline;
  }
};

}  // namespace vora_plugin::testing
