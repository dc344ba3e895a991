/*
 * Tests how the application config is validated from maps, JSON text and files, and how a
 * chatbot's pipeline is read from its definition. Validation checks the outer shape and reports
 * each problem with a dotted path, while chatbot definitions pass through unchecked. Their form
 * matters only once chatbot_pipeline() is called on one.
 */
#include "vora_plugin/config/app_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vora_plugin/config/constant.hpp"

namespace vora_plugin {
namespace {

// A definition given as an object, whose pipeline comes from a virtual method instead of a map
// entry.
struct Definition : ChatbotDefinition {
  VORA_CLASS(Definition, "tests.config", ChatbotDefinition)
  Value pipeline() const override { return Map{{"type", "A"}}; }
};

TEST(AppConfig, EmptyMapsAreValidAndDefinitionsAreKeptAsGiven) {
  auto empty = model_validate<AppConfig>(Map{{"chatbots", Map()}, {"user_chatbots", Map()}});
  EXPECT_TRUE(empty.chatbots.map.empty());

  Map definition{{"pipeline", Value()}};
  auto object = std::make_shared<Definition>();
  // Even 42 is accepted as a definition, because validation does not look inside the chatbots map.
  Map chatbots{{"map", definition}, {"object", object}, {"other", 42}};
  auto config = model_validate<AppConfig>(
      Map{{"chatbots", chatbots}, {"user_chatbots", Map{{"u1", List()}, {"u2", List{"map"}}}}});
  // Compares identity, not content: the config must hold the very map it was given.
  EXPECT_TRUE(config.chatbots.map.at("map").as_map().same_as(definition));
  EXPECT_EQ(config.chatbots.map.at("object").object_as<Definition>(), object);
  EXPECT_EQ(config.chatbots.map.at("other"), 42);
  EXPECT_EQ(chatbot_pipeline(Value(object)).as_map().at("type"), "A");
}

TEST(AppConfig, WrongShapesFailValidation) {
  struct Case {
    const char* name;
    Map input;
    std::vector<FieldIssue> issues;
  };
  // Paths join keys and zero-based list positions with dots: in List{"c1", 7} the number is at
  // position 1, hence "user_chatbots.u1.1". The first case shows that validation goes on after the
  // first missing field.
  const Case cases[] = {
      {"both missing",
       Map(),
       {{"chatbots", "Field required"}, {"user_chatbots", "Field required"}}},
      {"chatbots a list",
       Map{{"chatbots", List()}, {"user_chatbots", Map()}},
       {{"chatbots", "Input should be a valid dictionary, got list"}}},
      {"user list holds a number",
       Map{{"chatbots", Map()}, {"user_chatbots", Map{{"u1", List{"c1", 7}}}}},
       {{"user_chatbots.u1.1", "Input should be a valid string, got int"}}},
      {"user value a string",
       Map{{"chatbots", Map()}, {"user_chatbots", Map{{"u1", "c1"}}}},
       {{"user_chatbots.u1", "Input should be a valid list, got str"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)model_validate<AppConfig>(c.input);
      // Unlike FAIL(), this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "no ValidationError";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.issues(), c.issues);
    }
  }
}

TEST(AppConfig, LoadsFromJsonKeepingChatbotOrder) {
  auto config = load_app_config(
      R"({"chatbots": {"z": {"pipeline": null}, "a": {"pipeline": {"type": "A"}}},
          "user_chatbots": {"u": ["z"]}})");
  // "z" comes before "a" as in the text, so sorted keys would fail here.
  EXPECT_EQ(config.chatbots.map.keys(), (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(chatbot_pipeline(config.chatbots.map.at("a")).as_map().at("type"), "A");
  // Well-formed JSON of the wrong shape is a validation error; text that does not parse is a
  // ValueError.
  EXPECT_THROW((void)load_app_config("[1, 2]"), ValidationError);
  EXPECT_THROW((void)load_app_config("{"), ValueError);
}

TEST(AppConfig, FileErrorsNameTheFile) {
  // The stream lives in a block of its own, so the file is flushed and closed before it is loaded.
  auto path = std::filesystem::temp_directory_path() / "vora_app_config_test.json";
  { std::ofstream(path) << R"({"chatbots": {}})"; }
  try {
    (void)load_app_config_file(path);
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_NE(std::string(e.what()).find("vora_app_config_test.json"), std::string::npos);
    EXPECT_EQ(e.issues(), (std::vector<FieldIssue>{{"user_chatbots", "Field required"}}));
  }
  std::filesystem::remove(path);
  // The file is gone by now, and a missing file must surface as ValueError too.
  EXPECT_THROW((void)load_app_config_file(path), ValueError);
}

TEST(ChatbotPipeline, DefinitionsWithoutAPipelineMemberFail) {
  EXPECT_THROW((void)chatbot_pipeline(Map{{"name", "x"}}), KeyError);
  EXPECT_THROW((void)chatbot_pipeline(Value("text")), TypeError);
}

TEST(SearchType, ConvertsFromExactValuesAndPrintsAsThem) {
  EXPECT_EQ(enum_from_value<SearchType>("web"), SearchType::WEB);
  // Matching is case-sensitive and uses the value, so the enumerator's name "WEB" is refused.
  EXPECT_THROW((void)enum_from_value<SearchType>("WEB"), ValueError);
  EXPECT_THROW((void)enum_from_value<SearchType>("Normal"), ValueError);
  EXPECT_EQ(to_string(SearchType::SMART), "smart");
  EXPECT_TRUE(SearchType::SMART == "smart");
  EXPECT_EQ(StrEnumTraits<SearchType>::members.size(), 3u);
}

}  // namespace
}  // namespace vora_plugin
