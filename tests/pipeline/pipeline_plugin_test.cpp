// The plugin base class and the preset configuration base.
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

#include "pipeline/handler_fixture.hpp"
#include "vora_plugin/host/plugin_manager.hpp"

namespace vora_plugin::testing {
namespace {

// A new State has turns equal to 0. The base-body test relies on that to recognise an initial
// state that nothing has filled in.
struct State {
  int turns = 0;
};

// A plugin that sets nothing but its name.
class DemoPlugin : public PipelineBuilderPlugin<State, TestPreset> {
 public:
  // The third argument names the direct base, and the tests read that link back:
  // class_of<DemoPlugin>().base() is the builder template, reported under the plain name
  // PipelineBuilderPlugin.
  VORA_CLASS(DemoPlugin, "tests.plugins", PipelineBuilderPlugin<State, TestPreset>)
  static void define_class_attributes(const Class& cls) { cls.set_attr(plugin_attr::name, "demo"); }
  State build_initial_state(const Map&, const Map&, const Map&) override { return {}; }
  // co_return makes this a coroutine, as the awaitable return type needs; a plain return of
  // nullptr would not convert to an awaitable.
  asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map) override { co_return nullptr; }
};

// Runtime options with nullable fields, for build_additional_runtime_config.
struct RuntimeOptions {
  std::optional<std::string> style;
  std::optional<std::int64_t> max_tokens;
  // Unlike its neighbours this field is not optional, so its default "fast" reaches the dump even
  // when the input is an empty map.
  std::string mode;
  std::optional<Map> headers;
  static const Schema<RuntimeOptions>& schema() {
    // The schema is built on the first call and must be static because a reference to it is
    // returned. Fields are dumped in the order they are declared here, which is why the tests
    // expect style before mode.
    static const auto s = Schema<RuntimeOptions>("RuntimeOptions", "tests.plugins")
                              .field("style", &RuntimeOptions::style, std::nullopt)
                              .field("max_tokens", &RuntimeOptions::max_tokens, std::nullopt)
                              .field("mode", &RuntimeOptions::mode, "fast")
                              .field("headers", &RuntimeOptions::headers, std::nullopt);
    return s;
  }
};

// Sets a preset class, an additional config class and a description, but no name, so that the name
// has to be found on DemoPlugin.
class ConfiguredPlugin : public DemoPlugin {
 public:
  VORA_CLASS(ConfiguredPlugin, "tests.plugins", DemoPlugin)
  static void define_class_attributes(const Class& cls) {
    cls.set_attr(plugin_attr::preset_config_class, record_class<TestPreset>());
    cls.set_attr(plugin_attr::additional_config_class, record_class<RuntimeOptions>());
    cls.set_attr(plugin_attr::description, "Configured");
  }
};

// Has a class handle of its own but sets no attribute. Attribute lookup must therefore walk up the
// bases: the description comes from ConfiguredPlugin, one step up, and the name from DemoPlugin,
// two steps up.
class InheritingPlugin : public ConfiguredPlugin {
 public:
  VORA_CLASS(InheritingPlugin, "tests.plugins", ConfiguredPlugin)
};

// Derives from the template directly, because any descendant of DemoPlugin would inherit the name
// "demo". Both abstract operations are still implemented so that an object can be created and
// asked for its name.
class NamelessPlugin : public PipelineBuilderPlugin<State, TestPreset> {
 public:
  VORA_CLASS(NamelessPlugin, "tests.plugins", PipelineBuilderPlugin<State, TestPreset>)
  State build_initial_state(const Map&, const Map&, const Map&) override { return {}; }
  asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map) override { co_return nullptr; }
};

// Plugins that lack one abstract operation cannot be instantiated.
class OnlyBuild : public PipelineBuilderPlugin<State, TestPreset> {
 public:
  asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map) override { co_return nullptr; }
};
class OnlyInitialState : public PipelineBuilderPlugin<State, TestPreset> {
 public:
  State build_initial_state(const Map&, const Map&, const Map&) override { return {}; }
};
// These checks run at compile time. Removing the pure specifier from either operation in the
// template would break one of the first two, and adding another pure operation would break the
// third.
static_assert(std::is_abstract_v<OnlyBuild>);
static_assert(std::is_abstract_v<OnlyInitialState>);
static_assert(!std::is_abstract_v<DemoPlugin>);

// A preset that defaults its base fields in one call and adds its own.
struct OtherPreset : BasePipelinePresetConfig {
  std::string tone;
  static const Schema<OtherPreset>& schema() {
    // Just two of the seven base fields are given here, yet the preset can still be built from
    // defaults alone: use_docproc, for instance, is not named and comes out as false.
    static const auto s =
        Schema<OtherPreset>("OtherPreset", "tests.plugins")
            .extends<BasePipelinePresetConfig>(
                {.pipeline_preset_id = "other", .search_types = {SearchType::WEB}})
            .field("tone", &OtherPreset::tone, "plain");
    return s;
  }
};

class OverridingPlugin : public DemoPlugin {
 public:
  VORA_CLASS(OverridingPlugin, "tests.plugins", DemoPlugin)
  static void define_class_attributes(const Class& cls) {
    // The template argument inherited from DemoPlugin is still TestPreset, so the attribute and
    // the argument disagree here. That lets the test see which of them wins.
    cls.set_attr(plugin_attr::preset_config_class, record_class<OtherPreset>());
  }
};

// A plugin class that forgot VORA_CLASS would silently be its base.
class ForgetfulPlugin : public DemoPlugin {};
// ForgetfulPlugin inherits the handle that DemoPlugin declares, so the trait has to tell an
// inherited handle from a class's own. The next assertion keeps a trait that is false for
// everything from passing.
static_assert(!DeclaresOwnClass<ForgetfulPlugin>, "class_of<ForgetfulPlugin>() must not compile");
static_assert(DeclaresOwnClass<DemoPlugin> && DeclaresOwnClass<PipelineHandler>);

TEST(PipelineBuilderPlugin, AnObjectOfAClassWithoutItsOwnHandleIsRefusedByName) {
  PipelineHandler handler(load_app_config(app_json({})), nullptr);
  host::PluginManager<PipelineHandler> manager(handler);
  try {
    manager.add_instance(std::make_shared<ForgetfulPlugin>());
    // ADD_FAILURE records the failure and goes on, whereas FAIL would return at once and skip the
    // registry reset at the end.
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("ForgetfulPlugin has no class handle of its own"),
              std::string::npos)
        << e.what();
  }
  EXPECT_NO_THROW(manager.add_instance(std::make_shared<DemoPlugin>()));
  // The registries are static members of PipelineHandler and outlive the local handler, so the
  // DemoPlugin added above would otherwise stay registered for later tests.
  PipelineHandler::reset_registries_for_testing();
}

TEST(PipelineBuilderPlugin, PresetClassComesFromTheTemplateArgumentUnlessAClassSetsIt) {
  // The lookup by type and the lookup through an object must agree. The defaults of the class they
  // find then feed get_config, hence the id "test".
  EXPECT_EQ(preset_config_class_of<DemoPlugin>(), record_class<TestPreset>());
  EXPECT_EQ(DemoPlugin().get_preset_config_class(), record_class<TestPreset>());
  EXPECT_EQ(DemoPlugin().get_config().get("pipeline_preset_id"), "test");
  EXPECT_EQ(preset_config_class_of<InheritingPlugin>(), record_class<TestPreset>());

  // A class that sets the attribute wins, and its subclasses inherit it.
  EXPECT_EQ(preset_config_class_of<OverridingPlugin>(), record_class<OtherPreset>());
  const Map config = OverridingPlugin().get_config();
  EXPECT_EQ(config.get("pipeline_preset_id"), "other");
  EXPECT_EQ(config.get("tone"), "plain");
  EXPECT_EQ(config.get("use_docproc"), false);
  EXPECT_EQ(config.get("search_types"), Value(List{Value("web")}));

  // Only a class outside the template, with no attribute, has none.
  try {
    (void)PipelineBuilder::get_preset_config_class(PipelineBuilder::static_class());
    ADD_FAILURE();
  } catch (const NotImplementedError& e) {
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(e.what(), "PipelineBuilderPlugin must define a `preset_config_class` attribute.");
  }
}

TEST(PipelineBuilderPlugin, AttributesHaveDefaultsAndAreBoundToTheHandler) {
  DemoPlugin demo;
  InheritingPlugin inheriting;
  EXPECT_EQ(demo.name(), "demo");
  EXPECT_EQ(demo.description(), "Pipeline builder plugin");
  EXPECT_EQ(demo.version(), "0.0.0");
  EXPECT_EQ(inheriting.description(), "Configured");
  EXPECT_EQ(inheriting.name(), "demo");
  EXPECT_EQ(class_of<DemoPlugin>().base()->name(), "PipelineBuilderPlugin");
  EXPECT_TRUE(class_of<DemoPlugin>().derives_from(host::Plugin::static_class()));
  EXPECT_EQ(host::Plugin::bound_handler(class_of<InheritingPlugin>()),
            PipelineHandler::static_class());
  // The catalogs stay unset until a handler writes them for a chatbot; constructing the plugin
  // does not create empty ones.
  EXPECT_FALSE(demo.prompt_builder_catalogs.has_value());
  try {
    (void)NamelessPlugin().name();
    FAIL();
  } catch (const NotImplementedError& e) {
    // The message names the concrete class that was asked, not the template that does the asking.
    EXPECT_STREQ(e.what(), "NamelessPlugin must define a `name` attribute.");
  }
}

TEST(PipelineBuilderPlugin, AdditionalRuntimeConfigDropsNullFields) {
  // One entry has a value, one is null and one is no field of RuntimeOptions, so a single input
  // covers the three ways an entry can be treated.
  const Map input{{"style", "short"}, {"max_tokens", Value()}, {"unrelated", 1}};
  EXPECT_TRUE(DemoPlugin().build_additional_runtime_config(input).empty());

  Map dumped = ConfiguredPlugin().build_additional_runtime_config(input);
  // style keeps "short", and mode is filled in with its default. max_tokens is dropped as an
  // explicit null, headers as a null default, and unrelated because the schema has no such field.
  EXPECT_EQ(dumped.keys(), (std::vector<std::string>{"style", "mode"}));
  EXPECT_EQ(dumped.at("style"), "short");
  EXPECT_EQ(input.size(), 3u) << "the input is not changed";
  EXPECT_TRUE(ConfiguredPlugin().build_additional_runtime_config(Map()).contains("mode"));
  EXPECT_THROW((void)ConfiguredPlugin().build_additional_runtime_config(Map{{"max_tokens", "ten"}}),
               ValidationError);
}

// A plugin that edits its runtime configuration, however deep, leaves the
// chatbot's stored configuration as it was.
TEST(PipelineBuilderPlugin, EditsOfTheRuntimeConfigNeverReachThePipelineConfig) {
  const Map pipeline_config{
      {"headers", Map{{"accept", "text"}, {"tags", List{"a"}}, {"inner", Map{{"k", 1}}}}}};
  // Copying a Map copies a handle to shared storage, so a plain copy would change along with the
  // original and the final comparison would prove nothing. The deep copy is independent of it.
  const Map before = detail::deep_copy(Value(pipeline_config)).as_map();

  Map runtime = ConfiguredPlugin().build_additional_runtime_config(pipeline_config);
  // The edits go down level by level: the headers map, the list inside it and the map inside it.
  // If the result shared any of these with pipeline_config, one of the edits would show up in the
  // comparison.
  Map headers = runtime.at("headers").as_map();
  headers.set("accept", "json");
  List tags = headers.at("tags").as_list();
  tags.push_back("b");
  Map inner = headers.at("inner").as_map();
  inner.set("k", 2);
  EXPECT_EQ(pipeline_config, before);
}

TEST(PipelineBuilderPlugin, ConfigComesFromPresetDefaultsWithNullFields) {
  Map config = ConfiguredPlugin().get_config();
  EXPECT_EQ(config.keys(),
            (std::vector<std::string>{"pipeline_preset_id", "supported_models", "supported_agents",
                                      "support_pii_anonymization", "support_multimodal",
                                      "use_docproc", "search_types", "temperature_hint"}));
  // Null fields are kept here, in contrast to build_additional_runtime_config, which drops them.
  EXPECT_TRUE(config.at("temperature_hint").is_null());
  EXPECT_EQ(config.at("search_types"), (List{"normal"}));
  // same_as asks whether two maps are the same storage. Two calls must give separate maps, so that
  // editing one configuration does not alter the next.
  EXPECT_FALSE(config.same_as(ConfiguredPlugin().get_config()));
}

TEST(PipelineBuilderPlugin, BaseBodiesYieldNullAndDoNothing) {
  asio::io_context io;
  DemoPlugin plugin;
  run(io, plugin.cleanup());
  EXPECT_FALSE(plugin.prompt_builder_catalogs.has_value());
  // The qualified name bypasses virtual dispatch and runs the body that the base gives its own
  // pure virtual operation, not DemoPlugin's override.
  auto built = run(io, plugin.PipelineBuilder::build(Map()));
  EXPECT_EQ(built, nullptr);
  EXPECT_EQ(plugin.PipelineBuilderPlugin::build_initial_state(Map(), Map(), Map()).turns, 0);
}

// A valid value for each of the seven required fields. Tests replace one entry at a time, so an
// error they see comes from that entry.
Map preset_fields() {
  return Map{{"pipeline_preset_id", "p1"}, {"supported_models", Map()},
             {"supported_agents", List()}, {"support_pii_anonymization", false},
             {"support_multimodal", true}, {"use_docproc", false},
             {"search_types", List()}};
}

TEST(BasePipelinePresetConfig, AllSevenFieldsAreRequired) {
  auto preset = model_validate<BasePipelinePresetConfig>(preset_fields());
  EXPECT_TRUE(preset.search_types.empty());
  EXPECT_TRUE(preset.support_multimodal);
  try {
    (void)model_validate<BasePipelinePresetConfig>(Map());
    FAIL();
  } catch (const ValidationError& e) {
    // Validation gathers an issue for every missing field and does not stop at the first.
    EXPECT_EQ(e.issues().size(), 7u);
  }
}

TEST(BasePipelinePresetConfig, SearchTypesConvertInOrderAndRejectOthers) {
  Map fields = preset_fields();
  fields.set("search_types", List{"web", "normal"});
  auto preset = model_validate<BasePipelinePresetConfig>(fields);
  EXPECT_EQ(preset.search_types, (std::vector{SearchType::WEB, SearchType::NORMAL}));
  EXPECT_EQ(model_dump(preset).at("search_types"), (List{"web", "normal"}));

  struct Case {
    const char* field;
    Value value;
    // The expected path of the issue: the field name, followed for a list by a dot and the
    // zero-based index of the bad element.
    const char* loc;
  };
  // In the list "web", "deep" the element at index 0 is valid, so the path ends in 1. "WEB" is the
  // enumerator's name and not its text, and matching respects case. The text "true" is not
  // accepted as a boolean.
  const Case cases[] = {
      {"search_types", List{"web", "deep"}, "search_types.1"},
      {"search_types", List{"WEB"}, "search_types.0"},
      {"supported_agents", List{"a", 3}, "supported_agents.1"},
      {"supported_models", List(), "supported_models"},
      {"use_docproc", "true", "use_docproc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loc);
    Map bad = preset_fields();
    bad.set(c.field, c.value);
    try {
      (void)model_validate<BasePipelinePresetConfig>(bad);
      ADD_FAILURE();
    } catch (const ValidationError& e) {
      // An ASSERT, because the next line reads element 0.
      ASSERT_EQ(e.issues().size(), 1u);
      EXPECT_EQ(e.issues()[0].loc, c.loc);
    }
  }
}

TEST(BasePipelinePresetConfig, DerivedPresetAddsFieldsAfterTheSevenAndBuildsFromDefaults) {
  auto preset = model_validate<TestPreset>(Map());
  EXPECT_EQ(preset.pipeline_preset_id, "test");
  Map dumped = model_dump(preset);
  EXPECT_EQ(dumped.keys().size(), 8u);
  EXPECT_EQ(dumped.keys().back(), "temperature_hint");
  EXPECT_TRUE(record_class<TestPreset>().derives_from(record_class<BasePipelinePresetConfig>()));
}

}  // namespace
}  // namespace vora_plugin::testing
