/*
 * Covers Value, the variant type that the JSON and record code passes around, and its containers
 * Map and List. Both containers are handles: a plain copy refers to the same contents, and only
 * shallow_copy makes a separate container, whose elements are still shared. The Map tests insert,
 * replace, erase and copy at sizes on both sides of the point where an index is used. The Value
 * tests fix truthiness, text form, equality and the errors of typed access.
 */
#include "vora_plugin/core/value.hpp"

#include <gtest/gtest.h>

namespace vora_plugin {
namespace {

struct Widget : HostObject {
  VORA_CLASS(Widget, "tests.core", HostObject)
};

// Setting an existing key keeps its place, so a stays second, while a new key goes to the end. The
// result of erase tells whether the key was there.
TEST(Map, KeepsInsertionOrderAndReplacesInPlace) {
  Map m{{"b", 1}, {"a", 2}, {"c", 3}};
  m.set("a", "two");
  m.set("d", 4);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(m.at("a"), "two");
  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "c", "d"}));
}

// "k<i>", appended rather than `"k" + std::to_string(i)`: g++ 12 warns falsely
// (-Wrestrict) about the insert that operator+ does in an optimised build.
std::string key(int i) {
  std::string out = "k";
  out += std::to_string(i);
  return out;
}

TEST(Map, LargeMapsStayOrderedAcrossTheIndexThreshold) {
  Map m;
  for (int i = 0; i < 40; ++i) m.set(key(i), i);
  m.set("k5", "five");
  // Erasing the first entry moves every later one up by one place, so an index that was not
  // adjusted would fail the lookups below.
  ASSERT_TRUE(m.erase("k0"));
  ASSERT_EQ(m.size(), 39u);
  EXPECT_EQ(m.begin()->first, "k1");
  EXPECT_EQ(m.at("k5"), "five");
  EXPECT_EQ(m.at("k39"), 39);
  EXPECT_FALSE(m.contains("k0"));
  for (int i = 1; i < 40; ++i) EXPECT_TRUE(m.contains(key(i))) << i;
}

// A map made with room keeps its first entries inside its own allocation;
// growing past the room, erasing, clearing, refilling and copying must all
// keep the entries whole (AddressSanitizer checks the buffers).
TEST(Map, MapsMadeWithRoomGrowPastItAndKeepTheirEntries) {
  for (const std::size_t room : {0u, 1u, 3u, 8u, 9u}) {
    SCOPED_TRACE(room);
    Map m = Map::with_room(room);
    // Gives 13 entries for no room and 31 for a room of 9, so each map outgrows what it was made
    // with.
    const int count = static_cast<int>(2 * room) + 13;  // past the index threshold too
    // Forty characters exceed the small-string buffer of the common standard libraries, so each
    // value owns heap memory and a botched move or double free can be noticed.
    for (int i = 0; i < count; ++i) m.set(key(i), std::string(40, static_cast<char>('a' + i % 26)));
    ASSERT_EQ(m.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(m.at(key(count - 1)).as_string().size(), 40u);
    // Taken before the erase and clear, it must keep its entries while the map it came from is
    // emptied and refilled.
    const Map copy = m.shallow_copy();
    ASSERT_TRUE(m.erase(key(0)));
    m.clear();
    for (int i = 0; i < 2; ++i) m.set(key(i), i);
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"k0", "k1"}));
    EXPECT_EQ(copy.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(copy.at("k0"), std::string(40, 'a'));

    Map small = Map::with_room(room);
    small.set("only", 1);
    // The copy asks for more room than its source had, then outgrows that as well with 13 entries,
    // and the source must still hold one.
    Map grown = small.shallow_copy(room + 2);
    for (int i = 0; i < 12; ++i) grown.set(key(i), i);
    EXPECT_EQ(small.size(), 1u);
    EXPECT_EQ(grown.begin()->first, "only");
    EXPECT_EQ(grown.at("k11"), 11);
  }
}

TEST(Map, AbsentKeyThrowsKeyErrorUnlessDefaultGiven) {
  const Map m{{"present", Value()}};
  try {
    (void)m.at("missing");
    FAIL() << "no KeyError";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "missing");
    EXPECT_STREQ(e.what(), "'missing'");
  }
  // A missing key gives the default, or null if none is passed, so get alone cannot tell a missing
  // key from a stored null.
  EXPECT_EQ(m.get("missing", 7), 7);
  EXPECT_TRUE(m.get("missing").is_null());
  EXPECT_TRUE(m.get("present", 7).is_null()) << "a stored null is a value, not absence";
}

TEST(Map, CopiesShareContentsAndShallowCopyDoesNot) {
  Map inner{{"x", 1}};
  Map original{{"inner", inner}, {"n", 1}};
  Map alias = original;
  alias.set("n", 2);
  EXPECT_EQ(original.at("n"), 2);
  EXPECT_TRUE(alias.same_as(original));

  // Asking for extra room must change only the allocation, so the copy is checked the same way
  // with and without it.
  for (const std::size_t room : {0u, 5u}) {
    SCOPED_TRACE(room);
    Map copy = original.shallow_copy(room);
    copy.set("n", 3);
    copy.set("added", 4);
    EXPECT_EQ(original.at("n"), 2);
    EXPECT_FALSE(original.contains("added"));
    EXPECT_FALSE(copy.same_as(original));
    EXPECT_EQ(copy.keys(), (std::vector<std::string>{"inner", "n", "added"}));
    // Only the outer map is duplicated, so a change made to inner through the copy would show in
    // the original.
    EXPECT_TRUE(copy.at("inner").as_map().same_as(inner)) << "values are shared";
  }
}

TEST(Value, TestsFalse) {
  // Null, false, zero and empty text or containers are false. Host objects and classes are true,
  // as is a negative number.
  const Value falsy[] = {Value(), false, 0, 0.0, "", List(), Map()};
  for (const auto& v : falsy) EXPECT_FALSE(truthy(v)) << to_text(v);
  const Value truthy_values[] = {true,
                                 7,
                                 -1,
                                 0.5,
                                 "x",
                                 List{1},
                                 Map{{"k", 1}},
                                 Value(std::make_shared<Widget>()),
                                 Value(Widget::static_class())};
  for (const auto& v : truthy_values) EXPECT_TRUE(truthy(v)) << to_text(v);
}

TEST(Value, TextForm) {
  struct Case {
    Value value;
    const char* text;
  };
  // A string is bare on its own but quoted inside a list or map. A whole double keeps its .0,
  // which tells it from an integer, and separators are followed by a space, unlike in compact
  // JSON.
  const Case cases[] = {
      {"plain", "plain"},
      {7, "7"},
      {-12, "-12"},
      {1.5, "1.5"},
      {7.0, "7.0"},
      {Value(), "null"},
      {true, "true"},
      {List{1, "a"}, "[1, \"a\"]"},
      {Map{{"k", "v"}}, "{\"k\": \"v\"}"},
      {Value(std::make_shared<Widget>()), "<Widget object>"},
      {Value(Widget::static_class()), "<class Widget>"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.value), c.text);
}

// A boolean never equals an integer, yet 7 equals 7.0. Maps compare without regard to key order,
// and host objects are equal only if they are the same object. Asking a string for an object gives
// a null pointer, not an error.
TEST(Value, EqualityIsStrictAboutKindsAndKeepsIdentityOfObjects) {
  EXPECT_NE(Value(7), Value("7"));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_EQ(Value(7), Value(7.0));
  EXPECT_EQ(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));
  auto w = std::make_shared<Widget>();
  EXPECT_EQ(Value(w), Value(w));
  EXPECT_NE(Value(w), Value(std::make_shared<Widget>()));
  EXPECT_EQ(Value(w).object_as<Widget>(), w);
  EXPECT_EQ(Value("w").object_as<Widget>(), nullptr);
}

TEST(Value, TypedAccessNamesBothKinds) {
  try {
    (void)Value(3).as_string();
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "expected str, got int");
  }
  EXPECT_THROW((void)Value("x").as_map(), TypeError);
  // Reading an integer as a float is the one widening shown here; the other mismatches throw.
  EXPECT_DOUBLE_EQ(Value(3).as_float(), 3.0);
}

TEST(List, ReferenceSemanticsAndBounds) {
  List l{1, 2};
  List alias = l;
  alias.push_back(3);
  EXPECT_EQ(l.size(), 3u);
  // The push through alias made the size 3, so index 3 is the first one out of range.
  EXPECT_THROW((void)l.at(3), IndexError);
  List copy = l.shallow_copy();
  copy.push_back(4);
  EXPECT_EQ(l.size(), 3u);
}

}  // namespace
}  // namespace vora_plugin
