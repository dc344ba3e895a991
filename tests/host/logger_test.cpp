#include "vora_plugin/host/logger.hpp"

#include <gtest/gtest.h>

#include "vora_plugin/host/log_capture.hpp"

namespace vora_plugin::host {
namespace {

TEST(Logger, CaptureRecordsExactLinesFromEveryLogger) {
  LogCapture capture;
  LoggerManager().get_logger("a.b").info("Storing `x`");
  LoggerManager().get_logger().warning("w {not a format}");
  const std::vector<LogRecord> expected = {{"a.b", LogLevel::info, "Storing `x`"},
                                           {"root", LogLevel::warning, "w {not a format}"}};
  EXPECT_EQ(capture.records(), expected);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"INFO Storing `x`", "WARNING w {not a format}"}));
}

TEST(Logger, CapturesNestAndRestore) {
  LogCapture outer;
  {
    LogCapture inner;
    LoggerManager().get_logger("n").info("inner");
    EXPECT_EQ(inner.texts(), std::vector<std::string>{"inner"});
  }
  LoggerManager().get_logger("n").info("outer");
  EXPECT_EQ(outer.texts(), std::vector<std::string>{"outer"});
}

TEST(Logger, FailingSinkMakesLogCallsThrow) {
  Logger logger = LoggerManager().get_logger("f");
  {
    FailingLogSink failing;
    EXPECT_THROW(logger.info("x"), std::runtime_error);
  }
  LogCapture capture;
  EXPECT_NO_THROW(logger.info("back"));
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"back"});
}

}  // namespace
}  // namespace vora_plugin::host
