// The one insertion-ordered map, below and above the size from which it keeps
// a hash index, with string keys and with other keys.
#include "vora_plugin/core/detail/insertion_ordered_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <vector>

namespace vora_plugin::detail {
namespace {

using Map = InsertionOrderedMap<std::string, int>;

std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

TEST(InsertionOrderedMap, KeepsOrderAcrossTheIndexThresholdThroughSetsAndErases) {
  // Sizes just below, exactly at and well above the threshold, so lookups are tested without the
  // index, where it begins, and with it in use.
  for (const std::size_t size :
       {Map::kIndexThreshold - 1, Map::kIndexThreshold, Map::kIndexThreshold * 3}) {
    SCOPED_TRACE(size);
    Map map;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < size; ++i) {
      EXPECT_TRUE(map.set("k" + std::to_string(i), static_cast<int>(i)));
      expected.push_back("k" + std::to_string(i));
    }
    // set() returns true for a new key and false for a replaced one, which keeps its position.
    EXPECT_FALSE(map.set("k0", 100)) << "a present key is replaced in place";
    EXPECT_EQ(*map.find(std::string_view("k0")), 100);
    EXPECT_EQ(keys_of(map), expected);

    EXPECT_TRUE(map.erase(std::string_view("k1")));
    EXPECT_FALSE(map.erase(std::string_view("k1")));
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(keys_of(map), expected);
    // Erasing "k1" moves each later key one place forward, so "k2" goes from position 2 to 1. An
    // index still holding the old positions would fail here.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(map.position(std::string_view(expected[i])), static_cast<std::ptrdiff_t>(i));
    }
    EXPECT_EQ(map.find(std::string_view("absent")), nullptr);
  }
}

TEST(InsertionOrderedMap, TakesKeysOtherThanStrings) {
  // A key type other than a string brings its own hash as the third argument.
  InsertionOrderedMap<std::type_index, int, std::hash<std::type_index>> map;
  map.set(typeid(int), 1);
  map.set(typeid(double), 2);
  // Setting int again replaces 1 with 3 but adds no entry, so the size stays 2 and int remains
  // first.
  map.set(typeid(int), 3);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.entries()[0].first, std::type_index(typeid(int)));
  EXPECT_EQ(*map.find(std::type_index(typeid(int))), 3);
  EXPECT_FALSE(map.contains(std::type_index(typeid(char))));
}

}  // namespace
}  // namespace vora_plugin::detail
