/*
 * Tests how plain structs become validated records: each struct lists its fields in a schema(),
 * and the tests pass maps through model_validate, model_dump and the runtime class handle.
 * Settings leaves nearly all its fields required, while DerivedSettings extends it and defaults
 * them all, which is why many tests can validate an empty map. Holder covers fields that point to
 * host objects. The tests share these types and the input from full_settings, but no changing
 * state, so their order does not matter.
 */
#include "vora_plugin/core/record.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vora_plugin {
namespace {

enum class Color { RED, BLUE };

}  // namespace

// A template can be specialized only in a namespace that encloses it, so the unnamed namespace is
// closed for this and reopened after it.
template <>
struct StrEnumTraits<Color> {
  static constexpr std::string_view name = "Color";
  // The texts are what input and dumps use in place of the enumerators; the expected error "'red'
  // or 'blue'" follows the order given here.
  static constexpr std::array members{std::pair{Color::RED, std::string_view("red")},
                                      std::pair{Color::BLUE, std::string_view("blue")}};
};

namespace {

struct Gadget : HostObject {
  VORA_CLASS(Gadget, "tests.core", HostObject)
};
// Has the same shape as Gadget and the same base, so only its dynamic type can make a Gadget field
// refuse it.
struct OtherThing : HostObject {
  VORA_CLASS(OtherThing, "tests.core", HostObject)
};

// The member initializers are not schema defaults: an input without "count" is refused even though
// the member starts at 0. Only "extra" gets a default in the schema.
struct Settings {
  std::string name{};
  std::int64_t count = 0;
  double ratio = 0;
  bool enabled = false;
  std::optional<std::string> note{};
  std::vector<Color> colors{};
  Map extra{};

  static const Schema<Settings>& schema() {
    // The order of these calls fixes the order of dumped keys and of reported issues. Being a
    // local static, the schema is built once, on first use.
    static const auto s = Schema<Settings>("Settings", "tests.core")
                              .field("name", &Settings::name)
                              .field("count", &Settings::count)
                              .field("ratio", &Settings::ratio)
                              .field("enabled", &Settings::enabled)
                              .field("note", &Settings::note)
                              .field("colors", &Settings::colors)
                              .field("extra", &Settings::extra, Map{});
    return s;
  }
};

struct DerivedSettings : Settings {
  std::string added;
  static const Schema<DerivedSettings>& schema() {
    // extends must come before the record's own fields, or the schema throws TypeError.
    // default_for takes a member alone or a name with its member, and then the two must agree.
    static const auto s = Schema<DerivedSettings>("DerivedSettings", "tests.core")
                              .extends<Settings>()
                              .field("added", &DerivedSettings::added, "x")
                              .default_for(&Settings::name, "dflt")
                              .default_for(&Settings::count, 3)
                              .default_for("ratio", &Settings::ratio, 0.5)
                              .default_for(&Settings::enabled, true)
                              .default_for(&Settings::note, std::nullopt)
                              .default_for(&Settings::colors, std::vector{Color::BLUE});
    return s;
  }
};

struct Holder {
  static constexpr ConfigDict model_config{.arbitrary_types_allowed = true};
  std::shared_ptr<Gadget> gadget;
  // The optional lets the value be null; as with "note" in Settings, it does not by itself make
  // the key omissible.
  std::optional<MapOf<std::shared_ptr<Gadget>>> gadgets;
  static const Schema<Holder>& schema() {
    static const auto s = Schema<Holder>("Holder", "tests.core")
                              .field("gadget", &Holder::gadget)
                              .field("gadgets", &Holder::gadgets);
    return s;
  }
};

// A valid input for Settings, built anew on each call so that a test may alter it. It holds an
// integer for the double "ratio" and a key that no field claims, and leaves out "extra", which has
// a default.
Map full_settings() {
  return Map{{"name", "n"},     {"count", 2},      {"ratio", 1},
             {"enabled", true}, {"note", Value()}, {"colors", List{"blue", "red"}},
             {"ignored", "x"}};
}

TEST(Record, BuildsTypedFieldsAndDumpsInDeclarationOrder) {
  auto s = model_validate<Settings>(full_settings());
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.count, 2);
  EXPECT_DOUBLE_EQ(s.ratio, 1.0) << "an integer is accepted for a double";
  EXPECT_EQ(s.colors, (std::vector{Color::BLUE, Color::RED}));
  EXPECT_FALSE(s.note.has_value());
  Map dumped = model_dump(s);
  // Seven keys come out although "extra" was not in the input: its default fills it, while
  // "ignored" is dropped.
  EXPECT_EQ(dumped.keys(), (std::vector<std::string>{"name", "count", "ratio", "enabled", "note",
                                                     "colors", "extra"}));
  EXPECT_EQ(dumped.at("colors"), (List{"blue", "red"}));
  EXPECT_FALSE(dumped.contains("ignored"));
  // "note" is null here, so exclude_none removes its key altogether.
  EXPECT_FALSE(model_dump(s, {.exclude_none = true}).contains("note"));
}

TEST(Record, EveryFailingFieldIsReportedWithoutEchoingValues) {
  // Five values have a wrong type or choice and "note" is missing, which makes six issues. "extra"
  // is missing too but has a default, so it is not reported.
  Map input{{"name", 5},
            {"count", "sk-secret"},
            {"ratio", "x"},
            {"enabled", 1},
            {"colors", List{"green"}}};
  try {
    (void)model_validate<Settings>(input);
    FAIL();
  } catch (const ValidationError& e) {
    // The issues are compared as a whole, so their order counts as well. An issue inside a list
    // has the index in its path: "green" is the first item, hence "colors.0", and the message
    // gives its type, not its text.
    const std::vector<FieldIssue> expected = {
        {"name", "Input should be a valid string, got int"},
        {"count", "Input should be a valid integer, got str"},
        {"ratio", "Input should be a valid number, got str"},
        {"enabled", "Input should be a valid boolean, got int"},
        {"note", "Field required"},
        {"colors.0", "Input should be 'red' or 'blue', got str"},
    };
    EXPECT_EQ(e.issues(), expected);
    EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos);
    EXPECT_EQ(e.record_name(), "Settings");
  }
}

TEST(Record, StrictTypesRejectBooleansAsIntegers) {
  Map input = full_settings();
  // Both true and 2.0 would convert to an integer in C++ without loss, yet both are refused. The
  // opposite direction is allowed: the integer 1 passes for "ratio".
  input.set("count", true);
  EXPECT_THROW((void)model_validate<Settings>(input), ValidationError);
  input.set("count", 2.0);
  EXPECT_THROW((void)model_validate<Settings>(input), ValidationError);
}

TEST(Record, DerivedRecordsPutBaseFieldsFirstAndMayDefaultThem) {
  // The empty map suffices because DerivedSettings defaults six base fields and "extra" brings its
  // default along from Settings.
  auto d = model_validate<DerivedSettings>(Map{});
  EXPECT_EQ(d.name, "dflt");
  EXPECT_EQ(d.count, 3);
  EXPECT_EQ(d.added, "x");
  Map dumped = model_dump(d);
  EXPECT_EQ(dumped.keys().back(), "added");
  EXPECT_EQ(dumped.keys().front(), "name");
  // Defaults given in a derived schema must not leak back into the base schema.
  EXPECT_THROW((void)model_validate<Settings>(Map{}), ValidationError) << "base has no defaults";
}

// The base fields defaulted from one base object; "name" stays required.
struct SettingsFromDefaults : Settings {
  static const Schema<SettingsFromDefaults>& schema() {
    // The braces build a whole Settings object, and members not named in them keep their own
    // initializers. So "name" defaults to an empty string, "count" to 7, and an empty map
    // validates.
    static const auto s = Schema<SettingsFromDefaults>("SettingsFromDefaults", "tests.core")
                              .extends<Settings>({.count = 7, .extra = Map{{"k", 1}}});
    return s;
  }
};

TEST(Record, BaseDefaultsAreNamedByTheirMemberAndCannotMismatch) {
  auto d = model_validate<SettingsFromDefaults>(Map{});
  EXPECT_EQ(d.count, 7);
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.extra, (Map{{"k", 1}}));
  // Changing the record's map must leave the schema's default alone, so the next record still sees
  // 1 under "k".
  d.extra.set("k", 2);
  EXPECT_EQ(model_validate<SettingsFromDefaults>(Map{}).extra, (Map{{"k", 1}}))
      << "map defaults are fresh for every record";

  // A name and a member that disagree, a member that holds no field, and base
  // fields that would not come first are refused.
  struct Case {
    const char* name;
    // The schema is built inside a function so that its exception arises within EXPECT_THROW and
    // not while the array is being filled.
    std::function<void()> define;
  };
  const Case cases[] = {
      {"name of another member of the same type",
       [] {
         // Both members are strings, so the type alone would not reveal the mismatch; the name has
         // to be checked against the member.
         Schema<DerivedSettings>("Mismatch", "tests.core")
             .extends<Settings>()
             .default_for("name", &DerivedSettings::added, "x");
       }},
      {"name of a member of another type",
       [] {
         Schema<DerivedSettings>("Mismatch", "tests.core")
             .extends<Settings>()
             .default_for("count", &Settings::ratio, 1.0);
       }},
      {"base fields after an own field",
       [] {
         Schema<DerivedSettings>("Late", "tests.core")
             .field("added", &DerivedSettings::added)
             .extends<Settings>();
       }},
      {"a member that is not a field",
       [] {
         // The member exists in the struct, but this schema never declares a field for it, so
         // there is nothing to give a default to.
         Schema<DerivedSettings>("Mismatch", "tests.core")
             .extends<Settings>()
             .default_for(&DerivedSettings::added, "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.define(), TypeError);
  }
}

TEST(Record, MapDefaultsAreFreshForEveryRecord) {
  auto a = model_validate<DerivedSettings>(Map{});
  auto b = model_validate<DerivedSettings>(Map{});
  // Both records exist before the change, so a default map shared between them would show "k" in b
  // as well.
  a.extra.set("k", 1);
  EXPECT_FALSE(b.extra.contains("k"));
}

TEST(Record, HostObjectFieldsAreCheckedByDynamicTypeAndKeepIdentity) {
  auto gadget = std::make_shared<Gadget>();
  Map gadgets{{"g", gadget}};
  auto h = model_validate<Holder>(Map{{"gadget", gadget}, {"gadgets", gadgets}});
  EXPECT_EQ(h.gadget, gadget);
  // same_as asks for identity, not equality: the record holds the very map passed in, not a copy
  // with the same entries.
  EXPECT_TRUE(h.gadgets->map.same_as(gadgets));
  EXPECT_TRUE(model_validate<Holder>(Map{{"gadget", gadget}, {"gadgets", Value()}}).gadgets ==
              std::nullopt);
  // Both fields fail in a single pass. For a map entry the path carries the key, hence
  // "gadgets.g", and for a host object the message names its class.
  try {
    (void)model_validate<Holder>(
        Map{{"gadget", std::make_shared<OtherThing>()}, {"gadgets", Map{{"g", "text"}}}});
    FAIL();
  } catch (const ValidationError& e) {
    const std::vector<FieldIssue> expected = {
        {"gadget", "Input should be an instance of Gadget, got OtherThing"},
        {"gadgets.g", "Input should be an instance of Gadget, got str"},
    };
    EXPECT_EQ(e.issues(), expected);
  }
}

TEST(Record, RecordClassHandlesBuildAndDumpAtRuntime) {
  const Class& cls = record_class<DerivedSettings>();
  EXPECT_EQ(cls.name(), "DerivedSettings");
  EXPECT_TRUE(cls.derives_from(record_class<Settings>()));
  EXPECT_TRUE(cls.derives_from(base_model_class()));
  ASSERT_NE(cls.record_ops(), nullptr);
  // The handle validates without the C++ type being named at the call. "note" survives
  // exclude_none because the input gives it a text; the other fields come from defaults.
  Map dumped = cls.record_ops()->validate_and_dump(Map{{"note", "n"}}, {.exclude_none = true});
  EXPECT_EQ(dumped.at("note"), "n");
  // Seven fields come from Settings and one, "added", is its own.
  EXPECT_EQ(cls.record_ops()->field_names().size(), 8u);
}

// What a configuration reference shows of a record: each field's type, and
// its default or that it is required, base fields (with the defaults the
// derived record gives them) first.
TEST(Record, DescribesEachFieldsTypeAndDefault) {
  struct Expected {
    const char* name;
    const char* type;
    bool required;
    Value default_value;
  };
  // A required field is described with a null default value. "note" is required as well, since
  // accepting null is separate from having a default.
  const std::vector<Expected> settings = {
      {"name", "string", true, Value()},         {"count", "integer", true, Value()},
      {"ratio", "number", true, Value()},        {"enabled", "boolean", true, Value()},
      {"note", "string or null", true, Value()}, {"colors", "", true, Value()},
      {"extra", "object", false, Map{}},
  };
  // Built at run time from the enum's choices, which is why the "colors" rows leave their type
  // empty.
  const std::string colors = "list of " + enum_choices<Color>();
  const auto check = [&](const RecordOps& ops, const std::vector<Expected>& expected) {
    const std::vector<FieldDescription> described = ops.describe_fields();
    // Guards the indexing below; on a mismatch ASSERT_EQ returns from the lambda only, and the
    // test goes on.
    ASSERT_EQ(described.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      EXPECT_EQ(described[i].name, expected[i].name);
      // Index 5 is "colors" in both lists, because base fields come first in the derived record
      // too. A field inserted before it would shift this index.
      EXPECT_EQ(described[i].type, i == 5 ? colors : std::string(expected[i].type));
      EXPECT_EQ(described[i].required, expected[i].required);
      EXPECT_EQ(described[i].default_value, expected[i].default_value);
    }
  };
  check(*record_class<Settings>().record_ops(), settings);
  // All rows are optional here. For "note" the null is a real default, so only the required flag
  // tells it apart from its row above.
  check(*record_class<DerivedSettings>().record_ops(), {{"name", "string", false, "dflt"},
                                                        {"count", "integer", false, 3},
                                                        {"ratio", "number", false, 0.5},
                                                        {"enabled", "boolean", false, true},
                                                        {"note", "string or null", false, Value()},
                                                        {"colors", "", false, List{"blue"}},
                                                        {"extra", "object", false, Map{}},
                                                        {"added", "string", false, "x"}});
  const std::vector<FieldDescription> holder =
      record_class<Holder>().record_ops()->describe_fields();
  ASSERT_EQ(holder.size(), 2u);
  // The description does not name the host class: the map's values appear as "any value", and "or
  // null" comes from the optional.
  EXPECT_EQ(holder[1].type, "object of any value or null");
}

}  // namespace
}  // namespace vora_plugin
