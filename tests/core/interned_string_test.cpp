// Interned strings: one shared copy per text, and texts nobody holds are freed.
#include "vora_plugin/core/interned_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vora_plugin {
namespace {

// Equality is meant to compare the shared copy, so the test also checks that both views start at
// the same address. Order goes by text: "0f8e..." sorts before "another-id" because '0' comes
// before 'a'.
TEST(InternedString, OneCopyPerTextComparedByIdentity) {
  const std::string text = "0f8e7c9a-2b1d-4c3e-9f0a-1b2c3d4e5f60";
  const InternedString a(text);
  const InternedString b(std::string_view(text).substr(0));
  const InternedString other("another-id");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.view().data(), b.view().data()) << "the same copy";
  EXPECT_NE(a, other);
  EXPECT_EQ(a, std::string_view(text));
  EXPECT_EQ(a.hash(), std::hash<std::string_view>{}(text));
  EXPECT_LT(a, other) << "ordered by text";
  EXPECT_EQ(InternedString(), InternedString(""));
  EXPECT_TRUE(InternedString().empty());
  EXPECT_EQ(InternedString().hash(), std::hash<std::string_view>{}(""));
}

TEST(InternedString, TextsNobodyHoldsAreFreedAsTheTableGrows) {
  // The table outlives a single test and may already hold entries, so the limits below are
  // relative to this count.
  const std::size_t before = InternedString::table_size();
  const InternedString kept("kept-while-others-come-and-go");
  for (int round = 0; round < 8; ++round) {
    // Declared inside the round, so its 2'000 handles are gone before the next round starts.
    std::vector<InternedString> transient;
    for (int i = 0; i < 2'000; ++i) {
      transient.emplace_back("transient-" + std::to_string(round) + "-" + std::to_string(i));
    }
  }
  // Without sweeping the table would hold all 16'000 texts.
  EXPECT_LT(InternedString::table_size(), before + 6'000);
  // Had the held entry been swept, this lookup would make a second copy and the identity
  // comparison would fail.
  EXPECT_EQ(kept, InternedString("kept-while-others-come-and-go"));
  EXPECT_EQ(kept.view(), "kept-while-others-come-and-go");

  InternedString::release_unused();
  EXPECT_LE(InternedString::table_size(), before + 1) << "only what is held stays";
  EXPECT_EQ(kept.view(), "kept-while-others-come-and-go");
}

}  // namespace
}  // namespace vora_plugin
