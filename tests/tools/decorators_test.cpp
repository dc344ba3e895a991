/*
 * Tests marking a tool class as a plugin, asking whether a class is marked, and reading its
 * metadata back. Marking stores two attributes on the class, `_is_tool_plugin` and
 * `_plugin_metadata`, and logs one line; the queries look those attributes up along the chain of
 * bases. The tests therefore tell apart a class's own attributes from inherited ones, and equal
 * maps from the same map. Two classes are marked by macro at namespace scope, while the other
 * tests build classes at run time and open a `LogCapture` before the marking whose lines they
 * compare.
 */
#include "vora_plugin/tools/decorators.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/host/log_capture.hpp"
#include "vora_plugin/host/tool.hpp"
#include "vora_plugin/tools.hpp"

// Class attributes live as long as the process. Each test marks classes of its own
// (fresh `Class::make` handles), so the tests hold in any order and also when the
// whole binary runs in one process, including after BaseTool itself was marked.

namespace vora_plugin {
namespace {

using host::LogCapture;
using host::LogLevel;
using host::LogRecord;

// Marked by macro below, so tests can use it as a class with metadata of its own, and an instance
// of it as a value that is not a class. ClockTool derives from it to have a base that is already
// marked.
class EchoTool : public host::BaseTool {
 public:
  VORA_CLASS(EchoTool, "tests.tools.echo", host::BaseTool)
  std::string name() const override { return "echo"; }
  std::string description() const override { return "Gives back its input."; }
  Value invoke(const Map& input) override { return input; }
};
VORA_TOOL_PLUGIN(EchoTool, "3.1.4");

class ClockTool : public EchoTool {
 public:
  VORA_CLASS(ClockTool, "tests.tools.clock", EchoTool)
};
// With no version given, the metadata is expected to hold "1.0.0". Without this line ClockTool
// would still count as a plugin, but through EchoTool's mark and with EchoTool's metadata.
VORA_TOOL_PLUGIN(ClockTool);

const Class& base_tool() { return host::BaseTool::static_class(); }

// The result starts without marks of its own, but inherits from BaseTool. Once BaseTool is marked
// in the same process, a new tool reads as marked too, so tests that need an unmarked class use
// `new_gadget` instead.
Class new_tool(std::string name, std::string module = "tests.tools") {
  return Class::make(std::move(name), std::move(module), base_tool());
}

// A class outside BaseTool.
Class new_gadget(std::string name = "Gadget") {
  return Class::make(std::move(name), "tests.gadgets", HostObject::static_class());
}

// The expected record in full: logger, level and text. Comparing it as the sole element of a
// vector also fails on an extra line or a missing one.
LogRecord marked_line(const std::string& text) { return {"root", LogLevel::info, text}; }

// Values that are not classes, among them an instance of a marked class.
std::vector<Value> non_classes() {
  // Includes near misses: the name of a marked class as text, and a map that looks like plugin
  // metadata.
  return {Value(), Value(1), Value("EchoTool"),
          Value(Map{{"version", "1.0.0"}, {"tool_class", "EchoTool"}}),
          Value(std::make_shared<EchoTool>())};
}

TEST(ToolPlugin, DefaultVersionAndMetadataLayout) {
  const Class cls = new_tool("WeatherTool", "examples.tools.weather");
  LogCapture capture;
  const Class returned = tool_plugin()(cls);

  EXPECT_EQ(returned, cls);
  ASSERT_TRUE(cls.has_own_attr("_plugin_metadata"));
  const Map& metadata = cls.find_attr("_plugin_metadata")->as_map();
  // Compares the keys as a vector, so their order in the map is checked as well as their names.
  EXPECT_EQ(metadata.keys(), (std::vector<std::string>{"version", "tool_class", "module"}));
  EXPECT_EQ(metadata.at("version"), "1.0.0");
  EXPECT_EQ(metadata.at("tool_class"), "WeatherTool");
  EXPECT_EQ(metadata.at("module"), "examples.tools.weather");
  const Value* mark = cls.find_attr("_is_tool_plugin");
  ASSERT_NE(mark, nullptr);
  // The kind is tested first, so `as_bool` is reached only for a boolean.
  EXPECT_TRUE(mark->is_bool() && mark->as_bool());
  EXPECT_EQ(capture.records(), std::vector<LogRecord>{marked_line(
                                   "Marked tool class WeatherTool as plugin with version 1.0.0")});
}

TEST(ToolPlugin, VersionIsStoredAsGivenAndLoggedAsText) {
  struct Case {
    const char* label;
    Value version;
    const char* logged;
  };
  const Case cases[] = {
      {"string", "2.0.0-beta", "2.0.0-beta"},
      {"integer", 2, "2"},
      {"double", 1.5, "1.5"},
      {"null", Value(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Class cls = new_tool("VersionTool");
    LogCapture capture;
    tool_plugin(c.version)(cls);
    const Value& stored = get_plugin_metadata(cls).at("version");
    // Checks the kind apart from the value, so a version turned into text on the way in is caught:
    // the integer 2 must stay an integer although the log line shows "2".
    EXPECT_EQ(stored.kind(), c.version.kind());
    EXPECT_EQ(stored, c.version);
    EXPECT_EQ(
        capture.records(),
        std::vector<LogRecord>{marked_line(
            std::string("Marked tool class VersionTool as plugin with version ") + c.logged)});
  }
}

TEST(ToolPlugin, EachCallMakesAnOperationWithItsOwnVersion) {
  const auto first = tool_plugin("1.0.1");
  const auto second = tool_plugin("2.0.0");
  const Class a = new_tool("A");
  const Class b = new_tool("B");
  const Class c = new_tool("C");
  // Runs the operations in the opposite order to their creation and uses `first` twice, so a
  // version shared between operations would show up in `a`, `b` or `c`.
  second(b);
  first(a);
  first(c);
  EXPECT_EQ(get_plugin_metadata(a).at("version"), "1.0.1");
  EXPECT_EQ(get_plugin_metadata(b).at("version"), "2.0.0");
  EXPECT_EQ(get_plugin_metadata(c).at("version"), "1.0.1");
  // `a` and `c` hold equal versions from one operation, yet each class must have its own map;
  // otherwise a change to one class's metadata would appear in the other's.
  EXPECT_FALSE(get_plugin_metadata(a).same_as(get_plugin_metadata(c)));
}

TEST(ToolPlugin, AcceptsAClassHeldInAValue) {
  const Class cls = new_tool("ValueTool");
  EXPECT_EQ(tool_plugin("4.0")(Value(cls)), cls);
  EXPECT_TRUE(is_tool_plugin(Value(cls)));
  EXPECT_TRUE(get_plugin_metadata(Value(cls)).same_as(get_plugin_metadata(cls)));
}

TEST(ToolPlugin, RejectsAClassOutsideBaseToolAndLeavesItUnmarked) {
  const Class derived = new_gadget("Gadget");
  // Made without a base argument, unlike Gadget, which derives from HostObject.
  const Class root = Class::make("Loner", "tests.gadgets");
  LogCapture capture;
  for (const Class& cls : {derived, root}) {
    SCOPED_TRACE(cls.name());
    try {
      tool_plugin("1.0.0")(cls);
      // ADD_FAILURE records the failure without throwing or returning, so the loop still goes on
      // to the next class.
      ADD_FAILURE() << "expected TypeError";
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()), cls.name() + " is not a subclass of BaseTool");
    }
    EXPECT_FALSE(cls.has_own_attr("_plugin_metadata"));
    EXPECT_FALSE(cls.has_own_attr("_is_tool_plugin"));
    EXPECT_FALSE(is_tool_plugin(cls));
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST(ToolPlugin, RejectsValuesThatAreNotClasses) {
  LogCapture capture;
  for (const Value& value : non_classes()) {
    SCOPED_TRACE(to_text(value));
    try {
      tool_plugin("1.0.0")(value);
      ADD_FAILURE() << "expected TypeError";
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "expected class, got " + std::string(kind_name(value.kind())));
    }
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST(ToolPlugin, FailingLogSinkDoesNotStopTheMarking) {
  const Class cls = new_tool("QuietTool");
  // Optional, so that the returned class can be assigned inside the block and compared after the
  // failing sink is gone.
  std::optional<Class> returned;
  {
    host::FailingLogSink failing;
    EXPECT_NO_THROW(returned = tool_plugin("5.0.0")(cls));
  }
  EXPECT_EQ(returned, cls);
  EXPECT_TRUE(is_tool_plugin(cls));
  EXPECT_EQ(get_plugin_metadata(cls).at("version"), "5.0.0");
}

TEST(ToolPluginInheritance, SubclassSeesBaseMarksUntilMarkedItself) {
  const Class base = new_tool("SearchTool", "tests.tools.search");
  const Class sub = Class::make("WebSearchTool", "tests.tools.web", base);
  tool_plugin("1.0.0")(base);
  // Copying a Map keeps the identity that `same_as` compares, so this copy can later show whether
  // the base still holds the very same map.
  const Map base_metadata = get_plugin_metadata(base);

  EXPECT_TRUE(is_tool_plugin(sub));
  EXPECT_TRUE(get_plugin_metadata(sub).same_as(base_metadata));
  EXPECT_EQ(base_metadata.at("tool_class"), "SearchTool");
  EXPECT_EQ(base_metadata.at("module"), "tests.tools.search");

  // Opened after the base was marked, so the records compared at the end are just the two markings
  // of `sub`.
  LogCapture capture;
  tool_plugin("2.0.0")(sub);
  const Map sub_metadata = get_plugin_metadata(sub);
  EXPECT_FALSE(sub_metadata.same_as(base_metadata));
  EXPECT_EQ(
      sub_metadata,
      (Map{{"version", "2.0.0"}, {"tool_class", "WebSearchTool"}, {"module", "tests.tools.web"}}));
  EXPECT_TRUE(get_plugin_metadata(base).same_as(base_metadata));
  EXPECT_EQ(
      base_metadata,
      (Map{{"version", "1.0.0"}, {"tool_class", "SearchTool"}, {"module", "tests.tools.search"}}));

  tool_plugin("2.0.0")(sub);
  EXPECT_FALSE(get_plugin_metadata(sub).same_as(sub_metadata)) << "re-marking writes a new map";
  EXPECT_TRUE(is_tool_plugin(sub));
  const std::string line = "Marked tool class WebSearchTool as plugin with version 2.0.0";
  EXPECT_EQ(capture.records(), (std::vector<LogRecord>{marked_line(line), marked_line(line)}));
}

TEST(ToolPluginInheritance, MarkingBaseToolMarksEveryUnmarkedSubclass) {
  // Both classes exist before BaseTool is marked, so they can pass only if marks are looked up at
  // query time rather than copied when a class is made.
  const Class child = new_tool("PlainTool");
  const Class grandchild = Class::make("PlainerTool", "tests.tools", child);
  // This mark stays on BaseTool for the rest of the process, and tests that run later in it see it
  // through inheritance.
  EXPECT_EQ(tool_plugin("0.9.0")(base_tool()), base_tool());
  const Map metadata = get_plugin_metadata(base_tool());
  EXPECT_EQ(metadata.at("tool_class"), "BaseTool");
  EXPECT_EQ(metadata.at("module"), Value(base_tool().module()));

  for (const Class& cls : {child, grandchild}) {
    SCOPED_TRACE(cls.name());
    EXPECT_TRUE(is_tool_plugin(cls));
    EXPECT_TRUE(get_plugin_metadata(cls).same_as(metadata));
  }
  EXPECT_EQ(get_plugin_metadata(class_of<EchoTool>()).at("tool_class"), "EchoTool")
      << "a class marked itself keeps its own metadata";
}

TEST(IsToolPlugin, OnlyTheBooleanTrueCounts) {
  struct Case {
    const char* label;
    Value mark;
    bool expected;
  };
  const Case cases[] = {
      {"true", true, true},          {"false", false, false},  {"integer 1", 1, false},
      {"double 1.0", 1.0, false},    {"string", "yes", false}, {"null", Value(), false},
      {"map", Map{{"a", 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Class gadget = new_gadget();
    const Class sub = Class::make("SubGadget", "tests.gadgets", gadget);
    // `set_attr` works through a const handle because it changes the class behind it. `sub` was
    // made earlier and must still see the new mark.
    gadget.set_attr("_is_tool_plugin", c.mark);
    EXPECT_EQ(is_tool_plugin(gadget), c.expected);
    EXPECT_EQ(is_tool_plugin(sub), c.expected) << "read along the chain of bases";
  }
  EXPECT_FALSE(is_tool_plugin(new_gadget())) << "no mark at all";
}

TEST(IsToolPlugin, ValuesThatAreNotClassesAnswerFalse) {
  // Establishes that EchoTool itself is marked, so the false answer for its instance below comes
  // from being an instance and not from a missing mark.
  ASSERT_TRUE(is_tool_plugin(class_of<EchoTool>()));
  for (const Value& value : non_classes()) {
    SCOPED_TRACE(to_text(value));
    EXPECT_FALSE(is_tool_plugin(value));
  }
}

TEST(GetPluginMetadata, ReturnsTheStoredMapItself) {
  const Class cls = new_tool("NotesTool");
  tool_plugin("1.1.0")(cls);
  Map metadata = get_plugin_metadata(cls);
  EXPECT_TRUE(metadata.same_as(cls.find_attr("_plugin_metadata")->as_map()));
  // Writes through the returned handle. The next call must show both the added key and the
  // replaced version, which a copied map would not.
  metadata.set("author", "tests");
  metadata.set("version", "1.1.1");
  const Map again = get_plugin_metadata(cls);
  EXPECT_EQ(again.at("author"), "tests");
  EXPECT_EQ(again.at("version"), "1.1.1");
}

TEST(GetPluginMetadata, HandSetMarkWithoutMetadataGivesANewEmptyMapEachCall) {
  const Class gadget = new_gadget();
  gadget.set_attr("_is_tool_plugin", true);
  Map first = get_plugin_metadata(gadget);
  EXPECT_TRUE(first.empty());
  // Fills the first map to show that it was not kept: the second call still gives an empty one,
  // and the class gains no `_plugin_metadata`.
  first.set("version", "1.0.0");
  const Map second = get_plugin_metadata(gadget);
  EXPECT_TRUE(second.empty());
  EXPECT_FALSE(second.same_as(first));
  EXPECT_FALSE(gadget.has_own_attr("_plugin_metadata"));
}

TEST(GetPluginMetadata, FailsForUnmarkedClassesAndNonClasses) {
  const Class unmarked = new_gadget("Gadget");
  const Class marked_with_one = new_gadget("CountedGadget");
  // The integer 1 is not the boolean true, so this class fails as unmarked even though it carries
  // a well-formed metadata map.
  marked_with_one.set_attr("_is_tool_plugin", 1);
  marked_with_one.set_attr("_plugin_metadata", Map{{"version", "1.0.0"}});
  for (const Class& cls : {unmarked, marked_with_one}) {
    SCOPED_TRACE(cls.name());
    try {
      get_plugin_metadata(cls);
      ADD_FAILURE() << "expected ValueError";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), cls.name() + " is not a decorated tool plugin");
    }
  }
  for (const Value& value : non_classes()) {
    SCOPED_TRACE(to_text(value));
    // A value that is not a class is a TypeError, whereas an unmarked class is a ValueError, so
    // callers can tell the two apart.
    EXPECT_THROW(get_plugin_metadata(value), TypeError);
  }
}

TEST(GetPluginMetadata, MetadataThatIsNotAMapIsATypeError) {
  const Class gadget = new_gadget("OddGadget");
  gadget.set_attr("_is_tool_plugin", true);
  // The mark is valid here, so the lookup gets as far as the metadata and fails on its kind; the
  // message names the attribute, the class and both kinds.
  gadget.set_attr("_plugin_metadata", "1.0.0");
  try {
    get_plugin_metadata(gadget);
    ADD_FAILURE() << "expected TypeError";
  } catch (const TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "_plugin_metadata of OddGadget: expected dict, got str");
  }
}

TEST(ToolPluginMacro, MarksClassesWhereTheyAreDefined) {
  const Class echo = class_of<EchoTool>();
  const Class clock = class_of<ClockTool>();
  EXPECT_TRUE(echo.has_own_attr("_is_tool_plugin"));
  // Asks for an own attribute because `is_tool_plugin` would be true for ClockTool through
  // EchoTool even if its own macro had done nothing.
  EXPECT_TRUE(clock.has_own_attr("_is_tool_plugin"));
  // Uses the names in `tools` from here on, checking that they give the same answers as the
  // unqualified ones.
  EXPECT_TRUE(tools::is_tool_plugin(echo));
  EXPECT_EQ(
      tools::get_plugin_metadata(echo),
      (Map{{"version", "3.1.4"}, {"tool_class", "EchoTool"}, {"module", "tests.tools.echo"}}));
  EXPECT_EQ(
      tools::get_plugin_metadata(clock),
      (Map{{"version", "1.0.0"}, {"tool_class", "ClockTool"}, {"module", "tests.tools.clock"}}));
  EXPECT_FALSE(tools::is_tool_plugin(Value(std::make_shared<ClockTool>())));
  const Class fresh = new_tool("FreshTool");
  EXPECT_EQ(tools::tool_plugin("3.2.0")(fresh), fresh);
}

}  // namespace
}  // namespace vora_plugin
