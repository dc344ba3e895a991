/*
 * Pins down how JSON text becomes a Value and how a Value becomes text again, with nlohmann as the
 * yardstick for both directions. The reading tests compare parse_json with expected values, or
 * with the exact ValueError message, which gives a position and a kind of fault but no input text.
 * The writing tests send the same data through dump_json and through reference_dump, which calls
 * nlohmann directly, and require identical bytes. JsonWriter is held to the output of dump_json,
 * and a parse limited to wanted keys is held to the faults of a full parse.
 */
#include "vora_plugin/core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

namespace vora_plugin {
namespace {

TEST(Json, ObjectsKeepKeyOrderAndNumbersTheirKind) {
  // The last number is 2^64 - 1, which is above the largest signed 64-bit integer, so it is stored
  // as a double although it would fit an unsigned one.
  Value v = parse_json(
      R"({"z": 1, "a": [true, null, 2.5, "s"], "m": {"y": 1, "b": 2}, "big": 18446744073709551615})");
  const Map& m = v.as_map();
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"z", "a", "m", "big"}));
  EXPECT_TRUE(m.at("z").is_int());
  const List& a = m.at("a").as_list();
  EXPECT_TRUE(a[0].as_bool());
  EXPECT_TRUE(a[1].is_null());
  EXPECT_TRUE(a[2].is_float());
  EXPECT_EQ(m.at("m").as_map().keys(), (std::vector<std::string>{"y", "b"}));
  EXPECT_TRUE(m.at("big").is_float()) << "beyond 64 bits becomes a double";
}

// Texts that the quick reader and nlohmann might take differently: each is
// read as nlohmann reads it, and the last column says what nlohmann refuses.
TEST(Json, EdgesOfNumbersStringsAndEncodingAreReadAsNlohmannReadsThem) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    Value expected;  // null for a text that is refused
  };
  // The integer cases sit on both sides of the signed 64-bit range: -9223372036854775808 stays an
  // integer, and one less becomes a double. A subnormal such as 4e-320 is accepted while 1e400
  // overflows and is refused. A leading UTF-8 byte order mark is skipped. The refused strings hold
  // a lone surrogate escape, a surrogate encoded directly in UTF-8 and an overlong encoding.
  const Case cases[] = {
      {"-0", Value(std::int64_t{0})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"1.5E3", Value(1500.0)},
      {"4e-320", Value(4e-320)},
      {"0.1", Value(0.1)},
      {"\"\\ud83d\\ude00 \\u00e9\\n\"", Value("\xf0\x9f\x98\x80 \xc3\xa9\n"s)},
      {"\xef\xbb\xbf[1]", Value(List{Value(std::int64_t{1})})},
      {"1e400", Value()},
      {"\"\\ud800\"", Value()},
      {"\"\xed\xa0\x80\"", Value()},
      {"\"\xc0\xaf\"", Value()},
      {"[1] x", Value()},
  };
  for (const Case& c : cases) {
    // Null can mark a refusal because no text in the table is itself the JSON literal null.
    if (c.expected.is_null()) {
      EXPECT_THROW((void)parse_json(c.text), ValueError) << testing::PrintToString(c.text);
    } else {
      EXPECT_EQ(parse_json(c.text), c.expected) << testing::PrintToString(c.text);
    }
  }
}

TEST(Json, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  Value v = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(v.as_map().keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.as_map().at("a"), 3);
}

TEST(Json, MalformedTextNamesThePositionButNotTheText) {
  try {
    (void)parse_json("{\n  \"api_key\": sk-secret-123\n}");
    FAIL();
  } catch (const ValueError& e) {
    const std::string what = e.what();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(what.rfind("invalid JSON at line 2, column 14", 0), 0u) << what;
    EXPECT_EQ(what.find("secret"), std::string::npos) << what;
  }
  EXPECT_THROW((void)parse_json(""), ValueError);
  EXPECT_THROW((void)parse_json("[1,]"), ValueError);
}

// A NUL byte ends nothing: the text after it is parsed too, and a raw NUL is a
// fault wherever it is.
TEST(Json, NulByteIsAFaultAtItsPosition) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::string message;
  };
  // The sv suffix keeps the full length of each literal; a conversion from a plain char pointer
  // would stop at the NUL. The first object is 16 bytes long, so the NUL after it is at column 17.
  // Inside a string the NUL is reported as an unescaped control character instead, and in the last
  // case the earlier fault at column 5 wins over the NUL at the end.
  const Case cases[] = {
      {"{\"message\":\"hi\"}\0{\"admin\":true}"sv,
       "invalid JSON at line 1, column 17: syntax error - unexpected NUL byte"},
      {"{\"message\":\"hi\"}\n\0"sv,
       "invalid JSON at line 2, column 1: syntax error - unexpected NUL byte"},
      {"\0"sv, "invalid JSON at line 1, column 1: syntax error - unexpected NUL byte"},
      {"[1\0]"sv, "invalid JSON at line 1, column 3: syntax error - unexpected NUL byte"},
      {"{\"a\": \0}"sv, "invalid JSON at line 1, column 7: syntax error - unexpected NUL byte"},
      {"\"a\0b\""sv,
       "invalid JSON at line 1, column 3: syntax error while parsing value - invalid string: "
       "control character U+0000 must be escaped"},
      {"[1, x]\0"sv,
       "invalid JSON at line 1, column 5: syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    try {
      (void)parse_json(c.text);
      // Records the failure and goes on to the next case, where FAIL() would leave the whole test.
      ADD_FAILURE() << "parsed";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }

  const Value escaped = parse_json(R"({"k": "a\u0000b"})");
  EXPECT_EQ(escaped.as_map().at("k").as_string(), std::string("a\0b", 3));
}

// Every message is made of the position and the kind of fault; none quotes
// the token at fault.
TEST(Json, MessagesQuoteNoPartOfTheText) {
  struct Case {
    std::string text;
    // Choose a token that does not occur in the fixed wording or the position of the message, or
    // the search below fails without a leak.
    std::string token;  // the part of the text at fault
    std::string message;
  };
  // The column is that of the last character read when the fault is found. For an overflowing
  // number or an unexpected token this is its final character: 1e999 starts at column 7 and is
  // reported at 11. For a bad literal it is the first character that departs from the keyword, so
  // trusecret, starting at column 7, fails at the s in column 10. An unterminated string is
  // reported one column past the end of the text. One case puts "; expected" into the input, a
  // phrase the messages use too, and still nothing of it may show.
  const Case cases[] = {
      {R"({"n": 1e999})", "1e999", "invalid JSON at line 1, column 11: number out of range"},
      {"[\n -7e4000]", "7e4000", "invalid JSON at line 2, column 8: number out of range"},
      {R"({"k": trusecret})", "trus",
       "invalid JSON at line 1, column 10: syntax error while parsing value - invalid literal"},
      {R"({"k": "sec\ret\q"})", "\\q",
       "invalid JSON at line 1, column 16: syntax error while parsing value - invalid string: "
       "forbidden character after backslash"},
      {R"({"k": "sec\u12zz"})", "12z",
       "invalid JSON at line 1, column 15: syntax error while parsing value - invalid string: "
       "'\\u' must be followed by 4 hex digits"},
      {R"({"k": "secret\ud800x"})", "secret",
       "invalid JSON at line 1, column 20: syntax error while parsing value - invalid string: "
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"{\"k\": \"secret\xff\"}", "secret",
       "invalid JSON at line 1, column 14: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte"},
      {"{\"k\": \"secret\x01\"}", "secret",
       "invalid JSON at line 1, column 14: syntax error while parsing value - invalid string: "
       "control character U+0001 must be escaped"},
      {"{\"k\": \"x'; expected secret\x01\"}", "secret",
       "invalid JSON at line 1, column 27: syntax error while parsing value - invalid string: "
       "control character U+0001 must be escaped"},
      {R"({"k": "unterminated secret)", "secret",
       "invalid JSON at line 1, column 27: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {R"({"k": -secret})", "-s",
       "invalid JSON at line 1, column 8: syntax error while parsing value - invalid number; "
       "expected digit after '-'"},
      {R"({"k": 1.secret})", "1.s",
       "invalid JSON at line 1, column 9: syntax error while parsing value - invalid number; "
       "expected digit after '.'"},
      {R"({"k": 1e+secret})", "1e+s",
       "invalid JSON at line 1, column 10: syntax error while parsing value - invalid number; "
       "expected digit after exponent sign"},
      {R"({tsecret: 1})", "ts",
       "invalid JSON at line 1, column 3: syntax error while parsing object key - invalid "
       "literal"},
      {R"({"k" 17})", "17",
       "invalid JSON at line 1, column 7: syntax error while parsing object separator - "
       "unexpected number literal; expected ':'"},
      {R"(["secret" "x"])", "secret",
       "invalid JSON at line 1, column 13: syntax error while parsing array - unexpected "
       "string literal; expected ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)parse_json(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const ValueError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what, c.message);
      // Checked apart from the full comparison, so a message that is later reworded in the table
      // still may not quote the input.
      EXPECT_EQ(what.find(c.token), std::string::npos) << what;
    }
  }
}

// The limit is inclusive: kMaxJsonDepth nested arrays parse and one more is refused. Both texts
// are balanced, so depth is the only possible fault.
TEST(Json, NestingIsBounded) {
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_THROW((void)parse_json(deep), ValueError);
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_NO_THROW((void)parse_json(ok));
}

TEST(Json, FilesAndDumps) {
  auto path = std::filesystem::temp_directory_path() / "vora_json_test.json";
  {
    // The inner scope closes the stream, so the text is on disk before it is loaded.
    std::ofstream out(path);
    out << R"({"b": [1, "x"], "a": null})";
  }
  Value v = load_json_file(path);
  EXPECT_EQ(dump_json(v), R"({"b":[1,"x"],"a":null})");
  {
    std::ofstream out(path, std::ios::binary);
    // The length 17 is 8 bytes for the first object, 1 for the NUL and 8 for the second object.
    // Without it the view would end at the NUL and the file would hold valid JSON. The NUL is
    // therefore at column 9.
    out << std::string_view("{\"a\": 1}\0{\"b\": 2}", 17);
  }
  try {
    (void)load_json_file(path);
    FAIL() << "a file with a NUL byte parsed";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("line 1, column 9: syntax error - unexpected NUL byte"),
              std::string::npos)
        << e.what();
  }
  // The file is removed first so that the next load fails to open it; that error must be a
  // ValueError too and name the file.
  std::filesystem::remove(path);
  try {
    (void)load_json_file(path);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("vora_json_test.json"), std::string::npos);
  }
}

// dump_json writes what nlohmann's serializer wrote before it: the text of
// stored records and of every answer stays the same byte for byte.
std::string reference_dump(const nlohmann::ordered_json& json, int indent = -1) {
  // An indent of -1 gives the compact form. The false leaves non-ASCII characters unescaped, and
  // the replace handler writes U+FFFD for ill-formed UTF-8, where the default handler would throw.
  return json.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(Json, StringsAreWrittenAsNlohmannWritesThem) {
  using namespace std::string_literals;
  // Beside escapes and valid text of two to four bytes per character, the cases cover sequences
  // cut short in the middle and at the end, overlong forms, encoded surrogates, code points past
  // the Unicode range and stray bytes. They also fix how many replacement characters a bad
  // sequence produces.
  const std::string cases[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      "\x01\x1f\x7f"s,
      "nul \0 in"s,
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
      "\xe2\x80\xa8 line separator",
      "lone \xff byte",
      "cut \xe2\x82",
      "cut at end \xf0\x9f\x98",
      "\xc3 followed by ascii",
      "overlong \xc0\xaf and \xe0\x80\xaf",
      "surrogate \xed\xa0\x80 half",
      "past U+10FFFF \xf4\x90\x80\x80",
      "continuation \x80\xbf alone",
      "\xf5\xf8\xfc\xfe",
      "mixed \xe2\x82\xac \x80 \"q\" \x01",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(dump_json(Value(text)), reference_dump(text)) << testing::PrintToString(text);
  }
  // Each byte that needs care, at every place in and around eight-byte runs.
  for (const std::string& special :
       {"\x00"s, "\x1f"s, " "s, "\""s, "\\"s, "\x7f"s, "\xc3\xa9"s, "\xff"s}) {
    // Seventeen plain bytes make two runs of eight and one byte over. Inserting at 0 to 17 puts
    // the special byte at each place in both runs, in the remainder and at the very end.
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text(17, 'a');
      text.insert(at, special);
      EXPECT_EQ(dump_json(Value(text)), reference_dump(text)) << testing::PrintToString(text);
    }
  }
}

TEST(Json, NumbersAreWrittenAsNlohmannWritesThem) {
  // The values lie around the points where the notation changes between plain and exponent form,
  // and at the limits of the type. NaN and the infinities have no JSON form and nlohmann writes
  // them as null.
  const double doubles[] = {0.0,
                            -0.0,
                            1.0,
                            -1.5,
                            0.1,
                            0.2 + 0.1,
                            1e15,
                            1e16,
                            1e17,
                            123456789012345678.0,
                            1e-4,
                            1e-5,
                            1.5e-7,
                            1e20,
                            1e100,
                            5e-324,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (const double d : doubles) EXPECT_EQ(dump_json(Value(d)), reference_dump(d)) << d;
  // The seed is fixed, so each run tests the same 20000 bit patterns and a failure can be
  // repeated.
  std::mt19937_64 bits(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t pattern = bits();
    double d;
    // Copying the bytes reinterprets the pattern as a double without breaking the aliasing rules.
    // The patterns can also give subnormals, infinities and NaNs.
    std::memcpy(&d, &pattern, sizeof d);
    // Stops at the first mismatch and prints the pattern, from which the exact double can be
    // rebuilt.
    ASSERT_EQ(dump_json(Value(d)), reference_dump(d)) << pattern;
  }
  for (const std::int64_t n :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(dump_json(Value(n)), reference_dump(n));
  }
}

TEST(Json, StructuresKeepTheirOrderInBothForms) {
  const std::string text =
      R"({"z": [], "a": {}, "m": [1, [2, {"k": "v"}], {"x": null, "y": true}], "e": "\u00e9"})";
  const Value value = parse_json(text);
  const auto reference = nlohmann::ordered_json::parse(text);
  // An indent of 0 is not the compact form: it still breaks lines but adds no spaces, so it is
  // tested apart from -1.
  for (const int indent : {-1, 0, 2, 4}) {
    EXPECT_EQ(dump_json(value, indent), reference_dump(reference, indent)) << indent;
  }
}

TEST(Json, WriterWritesWhatDumpWrites) {
  std::string out;
  // The writer appends to the string it is given, which must outlive it. The calls below pass no
  // commas or colons; the writer places them from the order of the calls.
  JsonWriter json(out);
  json.begin_object().key("id").string("a\"b").key("n").integer(-3).key("x").number(2.0);
  json.key("list").begin_array().boolean(true).null().begin_object().end_object();
  // A finished Value can be written in the middle of a streamed array or object, and takes its
  // comma like any other element.
  json.begin_array().end_array().value(Value(List{1, "two"})).end_array();
  json.key("map").value(Value(Map{{"k", 0.5}})).end_object();
  const Value same = Map{{"id", "a\"b"},
                         {"n", -3},
                         {"x", 2.0},
                         {"list", List{true, nullptr, Map(), List(), List{1, "two"}}},
                         {"map", Map{{"k", 0.5}}}};
  EXPECT_EQ(out, dump_json(same));
  // The literal text guards against a fault that JsonWriter and dump_json might share.
  EXPECT_EQ(out,
            R"({"id":"a\"b","n":-3,"x":2.0,"list":[true,null,{},[],[1,"two"]],"map":{"k":0.5}})");
}

TEST(Json, ParseOfSomeMembersBuildsOnlyThoseWithTheSameFaults) {
  constexpr std::string_view wanted[] = {"message", "n"};
  // The key n appears twice, and the filter must not change the rule that the last value wins. The
  // members skip and other are read past but leave no entry.
  const Value v = parse_json(
      R"({"skip": {"deep": [1, {"x": "y"}]}, "message": "hi", "n": 1, "other": [], "n": 2})",
      wanted);
  EXPECT_EQ(v.as_map().keys(), (std::vector<std::string>{"message", "n"}));
  EXPECT_EQ(v.as_map().at("n"), 2);
  EXPECT_EQ(dump_json(parse_json(R"([{"a": 1}])", wanted)), R"([{"a":1}])")
      << "a top-level value other than an object is built whole";
  EXPECT_TRUE(parse_json(R"({"a": {"message": 1}})", wanted).as_map().empty())
      << "only members of the top-level object are picked";

  // The outer object counts as one level, so kMaxJsonDepth arrays inside it exceed the limit by
  // one, and they do so within a member that is not wanted.
  std::string deep = R"({"skip": )" + std::string(kMaxJsonDepth, '[');
  deep += std::string(kMaxJsonDepth, ']') + "}";
  const std::string faulty[] = {deep, R"({"skip": [1, }, "message": "x"})", "{\"skip\": \"a\0\"}",
                                R"({"skip": 1e999})", "{\"skip\": tru}"};
  for (const std::string& text : faulty) {
    std::string all, some;
    try {
      (void)parse_json(text);
    } catch (const ValueError& e) {
      all = e.what();
    }
    try {
      (void)parse_json(text, wanted);
    } catch (const ValueError& e) {
      some = e.what();
    }
    // Makes sure the full parse did fail; otherwise two empty messages would compare equal and
    // prove nothing.
    EXPECT_FALSE(all.empty()) << text;
    EXPECT_EQ(some, all) << text;
  }
}

}  // namespace
}  // namespace vora_plugin
