/*
 * Checks that an enum described by StrEnumTraits behaves like its text: it compares with and
 * prints as the value in the traits, and enum_from_value turns such a text back into the member or
 * throws ValueError.
 */
#include "vora_plugin/core/str_enum.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>

namespace vora_plugin {
namespace {
enum class Mode { FAST, SLOW };
}
template <>
struct StrEnumTraits<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array members{std::pair{Mode::FAST, std::string_view("fast")},
                                      std::pair{Mode::SLOW, std::string_view("slow")}};
};
namespace {

TEST(StrEnum, MemberEqualsAndPrintsAsItsValue) {
  EXPECT_TRUE(Mode::FAST == "fast");
  EXPECT_TRUE("slow" == Mode::SLOW);
  EXPECT_FALSE(Mode::FAST == "FAST");
  std::ostringstream out;
  out << Mode::SLOW;
  EXPECT_EQ(out.str(), "slow");
  EXPECT_EQ(to_string(Mode::FAST), "fast");
}

TEST(StrEnum, ConvertsFromTheExactValueOnly) {
  EXPECT_EQ(enum_from_value<Mode>("fast"), Mode::FAST);
  // Neither case nor surrounding space is forgiven, and the empty string is no member either.
  for (const char* bad : {"FAST", "Fast", " fast", ""}) {
    EXPECT_THROW((void)enum_from_value<Mode>(bad), ValueError) << bad;
  }
  try {
    (void)enum_from_value<Mode>("warp");
  } catch (const ValueError& e) {
    // The message lists the accepted values in the order of the traits but leaves out the rejected
    // text.
    EXPECT_STREQ(e.what(), "not a valid Mode: expected 'fast' or 'slow'");
  }
}

}  // namespace
}  // namespace vora_plugin
