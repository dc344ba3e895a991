// The replacement that deanonymises a message: which anonymised value wins
// where several could, what is never searched again, and agreement with a
// plain reading of the rule on random texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vora_plugin/storage/storage_records.hpp"

namespace vora_plugin::storage {
namespace {

using namespace std::string_literals;

// Checks deanonymize_text in two ways: against a table of hand-worked cases, and against
// by_the_rule, a direct scan that serves as the reference on random input. Both tests write
// mappings as ordered string pairs, anonymised value first, which mappings_of turns into the
// records the function takes. It must keep their order, because the first of two mappings of one
// value wins.
std::vector<Value> mappings_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Value> out;
  for (const auto& [anonymized, pii] : pairs)
    out.push_back(Map{{"anonymized_value", anonymized}, {"pii_value", pii}});
  return out;
}

TEST(DeanonymizeText, ReplacesByTheRule) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<std::string, std::string>> mappings;
    std::string expected;
  };
  // In "abcab" both "ab" and "abc" match at 0; the longer gives "2" and moves on to 3, where "ab"
  // gives "1", hence "21".
  const Case cases[] = {
      {"no mappings", "Hi <P_1>", {}, "Hi <P_1>"},
      {"each occurrence", "<P_1> and <P_1>.", {{"<P_1>", "Ann"}}, "Ann and Ann."},
      {"the longest at one place",
       "<P_1> <P_10> <P_100>",
       {{"<P_1>", "a"}, {"<P_10>", "b"}},
       "a b <P_100>"},
      {"longest without a closing mark", "abcab", {{"ab", "1"}, {"abc", "2"}}, "21"},
      {"replaced text is not searched again", "<A><B>", {{"<A>", "<B>"}, {"<B>", "x"}}, "<B>x"},
      {"a value split by the text's end",
       "mail <PII_EMAIL_1",
       {{"<PII_EMAIL_1>", "x"}},
       "mail <PII_EMAIL_1"},
      {"the first of two mappings of one value",
       "<P_1>",
       {{"<P_1>", "first"}, {"<P_1>", "second"}},
       "first"},
      {"empty anonymised values are ignored", "abc", {{"", "x"}, {"b", "B"}}, "aBc"},
      {"NUL bytes are bytes", "a\0<P>\0b"s, {{"<P>", "\0v\0"s}}, "a\0\0v\0\0b"s},
      {"a value longer than the rest of the text", "<P", {{"<PP>", "x"}, {"<P", "y"}}, "y"},
      {"adjacent values", "<A><A><B>", {{"<A>", "1"}, {"<B>", "2"}}, "112"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(deanonymize_text(c.text, mappings_of(c.mappings)), c.expected);
  }
  // A mapping that is a number instead of a Map must raise, not be skipped.
  EXPECT_THROW(deanonymize_text("x", {Value(7)}), TypeError);
}

// The rule read plainly: at each place, the longest anonymised value that
// starts there (the first mapping of it), else the byte itself.
std::string by_the_rule(const std::string& text,
                        const std::vector<std::pair<std::string, std::string>>& mappings) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& mapping : mappings) {
      // An empty value would match everywhere and advance by nothing, so the loop would never end.
      // compare clamps to the bytes left, so a value longer than the rest is unequal.
      if (mapping.first.empty() || text.compare(at, mapping.first.size(), mapping.first) != 0)
        continue;
      // Strictly longer, so among equal matches the earlier mapping stays.
      if (best == nullptr || mapping.first.size() > best->first.size()) best = &mapping;
    }
    if (best != nullptr) {
      out += best->second;
      // Only the position in `text` moves; what went into `out` is not read again.
      at += best->first.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

TEST(DeanonymizeText, AgreesWithThePlainRuleOnRandomTexts) {
  std::mt19937 random(20270102);
  // Few letters, so that short words often occur in the text, overlap and repeat.
  const std::string alphabet = "<>P_10a";
  auto word = [&](std::size_t max) {
    // The length may be 0, which also tries empty values and texts.
    std::string out(std::uniform_int_distribution<std::size_t>(0, max)(random), ' ');
    for (char& c : out) c = alphabet[random() % alphabet.size()];
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::pair<std::string, std::string>> mappings;
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) mappings.emplace_back(word(5), word(3));
    const std::string text = word(40);
    ASSERT_EQ(deanonymize_text(text, mappings_of(mappings)), by_the_rule(text, mappings))
        << "text " << text << " round " << round;
  }
}

}  // namespace
}  // namespace vora_plugin::storage
