#include "vora_plugin/core/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vora_plugin {
namespace {

TEST(Json, ObjectsKeepKeyOrderAndNumbersTheirKind) {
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
    EXPECT_EQ(what.rfind("invalid JSON at line 2, column 14", 0), 0u) << what;
    EXPECT_EQ(what.find("secret"), std::string::npos) << what;
  }
  EXPECT_THROW((void)parse_json(""), ValueError);
  EXPECT_THROW((void)parse_json("[1,]"), ValueError);
}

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
    std::ofstream out(path);
    out << R"({"b": [1, "x"], "a": null})";
  }
  Value v = load_json_file(path);
  EXPECT_EQ(dump_json(v), R"({"b":[1,"x"],"a":null})");
  std::filesystem::remove(path);
  try {
    (void)load_json_file(path);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("vora_json_test.json"), std::string::npos);
  }
}

}  // namespace
}  // namespace vora_plugin
