// Test support for the pipeline handler: a configurable test plugin, gates
// that hold a build until the test opens them, and helpers that run
// coroutines to completion on a test's own io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "vora_plugin/config/app_config.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/host/log_capture.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace vora_plugin::testing {

namespace asio = boost::asio;

// A gate that builds wait on until the test opens it.
class Gate {
 public:
  explicit Gate(asio::io_context& io) : timer_(io, std::chrono::hours(24)) {}
  asio::awaitable<void> wait() {
    ++waiting_;
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    --waiting_;
  }
  void open() { timer_.cancel(); }
  int waiting() const { return waiting_; }

 private:
  asio::steady_timer timer_;
  int waiting_ = 0;
};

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

// A plugin of pipeline type "A" whose builds can fail or wait on a gate, per
// model name.
class TestPlugin : public PipelineBuilderPlugin<Map, TestPreset> {
 public:
  VORA_CLASS(TestPlugin, "tests.pipeline", PipelineBuilderPlugin<Map, TestPreset>)
  static void define_class_attributes(const Class& cls) { cls.set_attr(plugin_attr::name, "A"); }

  std::vector<Map> built;                // every configuration `build` received
  std::set<std::string> failing_models;  // model names whose build throws
  std::map<std::string, std::function<void()>>
      raising;                         // model names whose build runs its own throw
  std::map<std::string, Gate*> gates;  // model names whose build waits on a gate
  bool cleanup_fails = false;
  int cleanups = 0;
  int serial = 0;

  Map build_initial_state(const Map& request_config, const Map&, const Map&) override {
    return request_config;
  }

  asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map config) override {
    built.push_back(config);
    const std::string model = to_text(config.get("model_name"));
    if (auto gate = gates.find(model); gate != gates.end()) co_await gate->second->wait();
    if (failing_models.contains(model)) throw std::runtime_error("build failed for " + model);
    if (auto raise = raising.find(model); raise != raising.end()) raise->second();
    co_return std::make_shared<TestPipeline>(config, ++serial);
  }

  asio::awaitable<void> cleanup() override {
    ++cleanups;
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

// Runs `io` until `task` completes (other work, such as builds waiting on a
// gate, may stay pending); returns its result or rethrows its error.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::logic_error("task did not complete");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::logic_error("task did not complete");
  if (error) std::rethrow_exception(error);
}

// Starts `task` without running the loop; the returned flag and error fill in
// when it completes.
struct Started {
  bool done = false;
  std::exception_ptr error;
};
inline std::shared_ptr<Started> start(asio::io_context& io, asio::awaitable<void> task) {
  auto state = std::make_shared<Started>();
  asio::co_spawn(io, std::move(task), [state](std::exception_ptr e) {
    state->done = true;
    state->error = e;
  });
  return state;
}

// Clears the class-wide registries before and after each test.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { PipelineHandler::reset_registries_for_testing(); }
  void TearDown() override { PipelineHandler::reset_registries_for_testing(); }

  static AppConfig config(std::string_view json) { return load_app_config(json); }

  static bool cached(std::string_view chatbot, std::string_view model) {
    return PipelineHandler::_pipeline_cache.contains(PipelineKeyView{chatbot, model});
  }
  static std::set<std::string> keys_of(std::string_view chatbot) {
    std::set<std::string> out;
    auto it = PipelineHandler::_chatbot_pipeline_keys.find(chatbot);
    if (it == PipelineHandler::_chatbot_pipeline_keys.end()) return out;
    for (const auto& key : it->second) out.insert(key.model_id);
    return out;
  }
  static std::shared_ptr<TestPipeline> pipeline(std::string_view chatbot, std::string_view model) {
    auto it = PipelineHandler::_pipeline_cache.find(PipelineKeyView{chatbot, model});
    if (it == PipelineHandler::_pipeline_cache.end()) return nullptr;
    return std::dynamic_pointer_cast<TestPipeline>(it->second);
  }

  asio::io_context io;
};

// A chatbot definition in JSON with the given type and model entries (a JSON
// object text), and explicit null catalogs.
inline std::string chatbot_json(std::string_view type, std::string_view models,
                                std::string_view extra_config = "") {
  std::string out = R"({"pipeline": {"type": ")";
  out += type;
  out += R"(", "config": {"pipeline_preset_id": "p")";
  if (!extra_config.empty()) {
    out += ", ";
    out += extra_config;
  }
  out += R"(, "supported_models": )";
  out += models;
  out += R"(}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}})";
  return out;
}

}  // namespace vora_plugin::testing

// ---- Helpers for retrieval, lifecycle and cancellation tests ----

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <initializer_list>
#include <utility>

namespace vora_plugin::testing {

// An AppConfig text holding the given (chatbot id, definition JSON) pairs, in
// order, and no user chatbots.
inline std::string app_json(
    std::initializer_list<std::pair<std::string_view, std::string_view>> chatbots) {
  std::string out = R"({"chatbots": {)";
  bool first = true;
  for (const auto& [id, definition] : chatbots) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += id;
    out += R"(": )";
    out += definition;
  }
  out += R"(}, "user_chatbots": {}})";
  return out;
}

// A gate whose waiters end with the error of their wait: opening it is an
// ordinary error (operation_aborted), and cancelling the awaiting operation
// reaches the build, as it does in a plugin that honours cancellation.
class CancellableGate {
 public:
  explicit CancellableGate(asio::io_context& io) : timer_(io, std::chrono::hours(24)) {}
  asio::awaitable<void> wait() {
    ++waiting_;
    struct Leave {
      int& waiting;
      ~Leave() { --waiting; }
    } leave{waiting_};
    co_await timer_.async_wait(asio::use_awaitable);
  }
  int waiting() const { return waiting_; }

 private:
  asio::steady_timer timer_;
  int waiting_ = 0;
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

// Starts `task` with its cancellation slot bound to `signal`; emitting on the
// signal cancels the task.
inline std::shared_ptr<Started> start(asio::io_context& io, asio::awaitable<void> task,
                                      asio::cancellation_signal& signal) {
  auto state = std::make_shared<Started>();
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [state](std::exception_ptr e) {
                   state->done = true;
                   state->error = e;
                 }));
  return state;
}

// Awaits aget_pipeline and stores its result in `out`, for tests that start
// the call and step the loop themselves. Takes the ids by value so that they
// outlive the call.
inline asio::awaitable<void> fetch_pipeline(PipelineHandler& handler, std::string chatbot_id,
                                            std::string model_id,
                                            std::shared_ptr<host::Pipeline>& out) {
  out = co_await handler.aget_pipeline(chatbot_id, model_id);
}

// The message of the error of kind E that `f` throws; a test failure and an
// empty text when it throws nothing or another kind.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error was thrown";
  return {};
}

// Expects `error` to be the operation_aborted error of a cancelled operation.
inline void expect_operation_aborted(const std::exception_ptr& error) {
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "the operation should end with operation_aborted";
  }
}

}  // namespace vora_plugin::testing
