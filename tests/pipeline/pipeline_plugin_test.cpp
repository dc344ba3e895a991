// The plugin base class and the preset configuration base.
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

#include "pipeline/handler_fixture.hpp"

namespace vora_plugin::testing {
namespace {

struct State {
  int turns = 0;
};

// A plugin that sets nothing but its name.
class DemoPlugin : public PipelineBuilderPlugin<State, TestPreset> {
 public:
  VORA_CLASS(DemoPlugin, "tests.plugins", PipelineBuilderPlugin<State, TestPreset>)
  static void define_class_attributes(const Class& cls) { cls.set_attr(plugin_attr::name, "demo"); }
  State build_initial_state(const Map&, const Map&, const Map&) override { return {}; }
  asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map) override { co_return nullptr; }
};

// Runtime options with nullable fields, for build_additional_runtime_config.
struct RuntimeOptions {
  std::optional<std::string> style;
  std::optional<std::int64_t> max_tokens;
  std::string mode;
  static const Schema<RuntimeOptions>& schema() {
    static const auto s = Schema<RuntimeOptions>("RuntimeOptions", "tests.plugins")
                              .field("style", &RuntimeOptions::style, std::nullopt)
                              .field("max_tokens", &RuntimeOptions::max_tokens, std::nullopt)
                              .field("mode", &RuntimeOptions::mode, "fast");
    return s;
  }
};

class ConfiguredPlugin : public DemoPlugin {
 public:
  VORA_CLASS(ConfiguredPlugin, "tests.plugins", DemoPlugin)
  static void define_class_attributes(const Class& cls) {
    cls.set_attr(plugin_attr::preset_config_class, record_class<TestPreset>());
    cls.set_attr(plugin_attr::additional_config_class, record_class<RuntimeOptions>());
    cls.set_attr(plugin_attr::description, "Configured");
  }
};

class InheritingPlugin : public ConfiguredPlugin {
 public:
  VORA_CLASS(InheritingPlugin, "tests.plugins", ConfiguredPlugin)
};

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
static_assert(std::is_abstract_v<OnlyBuild>);
static_assert(std::is_abstract_v<OnlyInitialState>);
static_assert(!std::is_abstract_v<DemoPlugin>);

TEST(PipelineBuilderPlugin, PresetClassIsRequiredByNameOfTheConcreteClass) {
  for (const Class& cls : {class_of<DemoPlugin>(), DemoPlugin().dynamic_class()}) {
    try {
      (void)DemoPlugin::get_preset_config_class(cls);
      ADD_FAILURE();
    } catch (const NotImplementedError& e) {
      EXPECT_STREQ(e.what(), "DemoPlugin must define a `preset_config_class` attribute.");
    }
  }
  EXPECT_THROW((void)DemoPlugin().get_preset_config_class(), NotImplementedError);
  EXPECT_TRUE(DemoPlugin().get_config().empty());

  EXPECT_EQ(preset_config_class_of<ConfiguredPlugin>(), record_class<TestPreset>());
  EXPECT_EQ(preset_config_class_of<InheritingPlugin>(), record_class<TestPreset>())
      << "whichever class in the chain set it";
  EXPECT_EQ(InheritingPlugin().get_preset_config_class(), record_class<TestPreset>());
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
  EXPECT_FALSE(demo.prompt_builder_catalogs.has_value());
  try {
    (void)NamelessPlugin().name();
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "NamelessPlugin must define a `name` attribute.");
  }
}

TEST(PipelineBuilderPlugin, AdditionalRuntimeConfigDropsNullFields) {
  const Map input{{"style", "short"}, {"max_tokens", Value()}, {"unrelated", 1}};
  EXPECT_TRUE(DemoPlugin().build_additional_runtime_config(input).empty());

  Map dumped = ConfiguredPlugin().build_additional_runtime_config(input);
  EXPECT_EQ(dumped.keys(), (std::vector<std::string>{"style", "mode"}));
  EXPECT_EQ(dumped.at("style"), "short");
  EXPECT_EQ(input.size(), 3u) << "the input is not changed";
  EXPECT_TRUE(ConfiguredPlugin().build_additional_runtime_config(Map()).contains("mode"));
  EXPECT_THROW((void)ConfiguredPlugin().build_additional_runtime_config(Map{{"max_tokens", "ten"}}),
               ValidationError);
}

TEST(PipelineBuilderPlugin, ConfigComesFromPresetDefaultsWithNullFields) {
  Map config = ConfiguredPlugin().get_config();
  EXPECT_EQ(config.keys(),
            (std::vector<std::string>{"pipeline_preset_id", "supported_models", "supported_agents",
                                      "support_pii_anonymization", "support_multimodal",
                                      "use_docproc", "search_types", "temperature_hint"}));
  EXPECT_TRUE(config.at("temperature_hint").is_null());
  EXPECT_EQ(config.at("search_types"), (List{"normal"}));
  EXPECT_FALSE(config.same_as(ConfiguredPlugin().get_config()));
}

TEST(PipelineBuilderPlugin, BaseBodiesYieldNullAndDoNothing) {
  asio::io_context io;
  DemoPlugin plugin;
  run(io, plugin.cleanup());
  EXPECT_FALSE(plugin.prompt_builder_catalogs.has_value());
  auto built = run(io, plugin.PipelineBuilder::build(Map()));
  EXPECT_EQ(built, nullptr);
  EXPECT_EQ(plugin.PipelineBuilderPlugin::build_initial_state(Map(), Map(), Map()).turns, 0);
}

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
    const char* loc;
  };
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
