// The window arithmetic the limits count by, and the texts of their headers.
#include "common/limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using chat_host::LimitSettings;
using chat_host::reset_text;
using chat_host::retry_after_s;
using chat_host::Window;
using chat_host::window_at;

TEST(LimitWindows, EachTimeFallsInOneWindowThatEndsWhereTheNextBegins) {
  struct Case {
    std::int64_t now_ms;
    std::int64_t length_s;
    Window expected;
  };
  const Case cases[] = {
      {0, 60, {0, 60'000}},
      {59'999, 60, {0, 60'000}},                               // the last millisecond of a minute
      {60'000, 60, {1, 120'000}},                              // the first of the next
      {1'767'225'599'999, 86400, {20453, 1'767'225'600'000}},  // the last of a UTC day
      {1'767'225'600'000, 86400, {20454, 1'767'312'000'000}},
      {-1, 60, {-1, 0}},  // before 1970: the window below, not window 0
      {-60'000, 60, {-1, 0}},
      {-60'001, 60, {-2, -60'000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_at(c.now_ms, c.length_s), c.expected) << c.now_ms << " / " << c.length_s;
  }
}

TEST(LimitWindows, ResetsAreWrittenAsOpenAIWritesThem) {
  struct Case {
    std::int64_t span_ms;
    std::string text;
    std::int64_t retry_after;
  };
  const Case cases[] = {
      {-5, "0s", 1},
      {0, "0s", 1},
      {1, "1ms", 1},
      {250, "250ms", 1},
      {999, "999ms", 1},
      {1000, "1s", 1},
      {1001, "2s", 2},
      {59'000, "59s", 59},
      {60'000, "1m0s", 60},
      {360'000, "6m0s", 360},
      {3'605'000, "1h0m5s", 3605},
      {86'400'000, "24h0m0s", 86400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reset_text(c.span_ms), c.text) << c.span_ms;
    EXPECT_EQ(retry_after_s(c.span_ms), c.retry_after) << c.span_ms;
  }
}

TEST(LimitSettings, AnOverrideReplacesOnlyWhatItSets) {
  const LimitSettings host{60, 1000, std::nullopt, 5};
  const LimitSettings own{std::nullopt, 10, 100, std::nullopt};
  EXPECT_EQ(host.overridden_by(own), (LimitSettings{60, 10, 100, 5}));
  EXPECT_EQ(host.overridden_by({}), host);
  EXPECT_FALSE(LimitSettings{}.any());
  EXPECT_TRUE((LimitSettings{std::nullopt, std::nullopt, std::nullopt, 0}.any()));
}

}  // namespace
