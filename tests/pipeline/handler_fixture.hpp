// Test support for the pipeline handler: the fixture that clears the
// class-wide registries, look-ups into them, and helpers for retrieval,
// lifecycle and cancellation tests. The scripted plugins, gates, run helpers
// and configuration texts come from the shared test-support library.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <set>
#include <string>
#include <string_view>

#include "support/config_json.hpp"
#include "support/gates.hpp"
#include "support/run.hpp"
#include "support/scripted_plugin.hpp"
#include "vora_plugin/config/app_config.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/host/log_capture.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace vora_plugin::testing {

namespace asio = boost::asio;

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
    for (const auto& key : it->second) out.insert(key.model_id.str());
    return out;
  }
  static std::shared_ptr<TestPipeline> pipeline(std::string_view chatbot, std::string_view model) {
    auto it = PipelineHandler::_pipeline_cache.find(PipelineKeyView{chatbot, model});
    if (it == PipelineHandler::_pipeline_cache.end()) return nullptr;
    return std::dynamic_pointer_cast<TestPipeline>(it->second);
  }

  asio::io_context io;
};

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
