// The tool shelf offers a model only tools whose parameters it can check, and
// checks a model's arguments against them exactly: the schema subset, the
// argument faults it names, and the calculator module as the shelf offers it.
#include "vora_chat_host/tool_shelf.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vora_chat_host/version.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/host/module_loader.hpp"

namespace {

namespace vp = vora_plugin;
namespace vh = vora_plugin::host;
using vp::List;
using vp::Map;
using vp::Value;

// Builds an object schema with all four keywords always present. With only `properties` given,
// nothing is required and undeclared names are refused. Cases that need a keyword absent or
// malformed write their Map by hand instead.
Map object_of(Map properties, List required = List(), bool extra = false) {
  return Map{{"type", "object"},
             {"properties", std::move(properties)},
             {"required", std::move(required)},
             {"additionalProperties", extra}};
}

// One row of the schema table. An empty `fault` means the schema must be accepted; otherwise the
// text only has to occur somewhere in the reported fault.
struct SchemaCase {
  const char* what;
  Map schema;
  std::optional<std::string> fault;  // a piece of the fault, or none
};

// Each refused row breaks a single rule, so the fault it gets can only come from that rule. Keep
// new rows that way, or a row may pass for the wrong reason.
TEST(ToolSchema, AcceptsTheSubsetItChecksAndRefusesEveryOtherKeyword) {
  // Shared by several rows. Its `description` also shows that this keyword is accepted although it
  // constrains no value.
  const Map text{{"type", "string"}, {"description", "some text"}};
  const std::vector<SchemaCase> cases = {
      {"strings, numbers, integers, booleans and enums",
       object_of(Map{{"text", text},
                     {"count", Map{{"type", "integer"}}},
                     {"ratio", Map{{"type", "number"}}},
                     {"loud", Map{{"type", "boolean"}}},
                     {"unit", Map{{"type", "string"}, {"enum", List{"c", "f"}}}}},
                 List{"text"}),
       std::nullopt},
      {"a nested object", object_of(Map{{"where", object_of(Map{{"city", text}}, List{"city"})}}),
       std::nullopt},
      {"no properties at all", Map{{"type", "object"}}, std::nullopt},
      {"a keyword it does not check",
       object_of(Map{{"text", Map{{"type", "string"}, {"maxLength", 4}}}}),
       "`text` uses the keyword `maxLength`"},
      {"a reference", Map{{"type", "object"}, {"$ref", "#/defs/a"}}, "keyword `$ref`"},
      {"no type", object_of(Map{{"text", Map{{"description", "x"}}}}), "`text` needs a \"type\""},
      {"an unknown type", object_of(Map{{"list", Map{{"type", "array"}}}}),
       "`list` needs a \"type\""},
      {"a root that is not an object", Map{{"type", "string"}}, "must be of type object"},
      {"required names a missing property", object_of(Map{{"text", text}}, List{"other"}),
       "`required` names `other`"},
      {"an enum of the wrong type",
       object_of(Map{{"unit", Map{{"type", "string"}, {"enum", List{1, 2}}}}}),
       "every `enum` value must be of type string"},
      {"an empty enum", object_of(Map{{"unit", Map{{"type", "string"}, {"enum", List()}}}}),
       "`enum` must be a non-empty list"},
      {"additionalProperties as a schema",
       Map{{"type", "object"}, {"additionalProperties", Map{{"type", "string"}}}},
       "`additionalProperties` must be true or false"},
      {"properties on a string",
       object_of(Map{{"text", Map{{"type", "string"}, {"properties", Map()}}}}),
       "`properties` applies to objects only"},
  };
  for (const SchemaCase& c : cases) {
    const auto fault = chat_host::check_tool_schema(c.schema);
    if (!c.fault) {
      EXPECT_FALSE(fault) << c.what << ": " << fault.value_or("");
    } else {
      // The assertion guards the dereference below and ends the whole test, so later rows do not
      // run after an unexpected acceptance. The other checks let the loop go on.
      ASSERT_TRUE(fault) << c.what;
      EXPECT_NE(fault->find(*c.fault), std::string::npos) << c.what << ": " << *fault;
    }
  }
}

// One row of the argument table. `arguments` is a Value and not a Map because one row passes a
// bare string where an object is due.
struct ArgumentCase {
  const char* what;
  Value arguments;
  std::optional<std::string> fault;  // the whole fault, or none
};

// Each refused row holds one misfit, so the table fixes the wording of each fault but not which of
// two faults would be named first.
TEST(ToolArguments, NameTheFirstArgumentThatDoesNotFit) {
  // The outer object is closed and `where` is open: the extra `zip` inside `where` passes, while
  // `colour` at the top is refused. `city` is required only once `where` is given, so the first
  // row passes with `text` alone.
  const Map schema = object_of(
      Map{{"text", Map{{"type", "string"}}},
          {"count", Map{{"type", "integer"}}},
          {"ratio", Map{{"type", "number"}}},
          {"loud", Map{{"type", "boolean"}}},
          {"unit", Map{{"type", "string"}, {"enum", List{"c", "f"}}}},
          {"where", object_of(Map{{"city", Map{{"type", "string"}}}}, List{"city"}, true)}},
      List{"text"});
  // Numbers are judged by value: 2 fits a number and 4.0 fits an integer, but 2.5 does not.
  // Nothing is converted between kinds, so "3" is no integer and 1 is no boolean.
  const std::vector<ArgumentCase> cases = {
      {"only what is required", Map{{"text", "hi"}}, std::nullopt},
      {"every kind",
       Map{{"text", "hi"},
           {"count", 3},
           {"ratio", 0.5},
           {"loud", true},
           {"unit", "f"},
           {"where", Map{{"city", "Oslo"}, {"zip", "0150"}}}},
       std::nullopt},
      {"an integer as a number and a whole float as an integer",
       Map{{"text", "hi"}, {"ratio", 2}, {"count", 4.0}}, std::nullopt},
      {"not an object", Value("text"), "the arguments must be an object"},
      {"a required argument missing", Map{{"count", 1}}, "`text` is required"},
      {"a string for an integer", Map{{"text", "hi"}, {"count", "3"}},
       "`count` must be an integer"},
      {"a fraction for an integer", Map{{"text", "hi"}, {"count", 2.5}},
       "`count` must be an integer"},
      {"a string for a number", Map{{"text", "hi"}, {"ratio", "1"}}, "`ratio` must be a number"},
      {"a number for a boolean", Map{{"text", "hi"}, {"loud", 1}}, "`loud` must be a boolean"},
      {"null for a string", Map{{"text", Value()}}, "`text` must be a string"},
      {"a value outside the enum", Map{{"text", "hi"}, {"unit", "k"}},
       "`unit` must be one of [\"c\", \"f\"]"},
      {"an argument the tool does not take", Map{{"text", "hi"}, {"colour", "red"}},
       "`colour` is not a parameter of this tool"},
      {"a nested required argument missing", Map{{"text", "hi"}, {"where", Map{{"zip", "1"}}}},
       "`where.city` is required"},
  };
  for (const ArgumentCase& c : cases) {
    const auto fault = chat_host::check_tool_arguments(schema, c.arguments);
    // Comparing the optionals covers both outcomes: an empty one equals only another empty one,
    // and a fault must match to the letter, including the dotted path in `where.city`.
    EXPECT_EQ(fault, c.fault) << c.what;
  }
}

// Follows a tool from loading to its call: the shelf's own schema must pass the schema check, then
// it judges the arguments, and only arguments that passed reach the first `invoke`.
TEST(ToolShelf, OffersTheCalculatorWithItsSchemaAndItsArgumentsAreChecked) {
  // Declared before the shelf, so it is destroyed after it; `module` is a reference obtained from
  // this loader.
  vh::ModuleLoader loader{chat_host::kPluginApi};
  const vh::LoadedModule& module = loader.load_unregistered(CALCULATOR_MODULE);
  chat_host::ToolShelf shelf;
  for (const vh::ModuleClass& tool : module.tools) shelf.offer(tool);
  // Fatal on a mismatch, because the calls below dereference what `find` returns for this name. It
  // also shows that the module adds no second tool to the shelf.
  ASSERT_EQ(shelf.names(), std::vector<std::string>{"calculator"});

  const Map schema = shelf.parameters_schema("calculator");
  EXPECT_FALSE(chat_host::check_tool_schema(schema));
  EXPECT_EQ(schema.get("required"), Value(List{"expression"}));
  EXPECT_EQ(chat_host::check_tool_arguments(schema, Map{{"expression", 3}}),
            "`expression` must be a string");
  EXPECT_EQ(chat_host::check_tool_arguments(schema, Map()), "`expression` is required");
  // `expression` is valid here, which leaves the undeclared `x` as the only possible fault.
  EXPECT_EQ(chat_host::check_tool_arguments(schema, Map{{"expression", "1"}, {"x", 1}}),
            "`x` is not a parameter of this tool");

  // The parentheses matter: 12 * 7 gives 84, while ignoring them would give 12 * 3 + 4 = 40.
  const Map arguments{{"expression", "12 * (3 + 4)"}};
  ASSERT_FALSE(chat_host::check_tool_arguments(schema, arguments));
  EXPECT_EQ(shelf.find("calculator")->invoke(arguments).as_map().get("result"), Value(84));
  // A name that was not offered yields an empty schema and no exception.
  EXPECT_TRUE(shelf.parameters_schema("weather").empty());
  // "1/0" is a string and so fits the schema; the division by zero shows only on evaluation, and
  // `invoke` reports it by throwing.
  EXPECT_THROW(shelf.find("calculator")->invoke(Map{{"expression", "1/0"}}), vp::ValueError);
}

}  // namespace
