// The base class of every pipeline-builder plugin.
//
// A concrete plugin derives from PipelineBuilderPlugin<State, Preset>, declares
// its class handle and sets its class-level attributes:
//
//   class ChatPlugin : public PipelineBuilderPlugin<ChatState, ChatPreset> {
//    public:
//     VORA_CLASS(ChatPlugin, "demo.plugins", PipelineBuilderPlugin<ChatState, ChatPreset>)
//     static void define_class_attributes(const Class& cls) {
//       cls.set_attr(plugin_attr::name, "chat");                     // the pipeline type
//       cls.set_attr(plugin_attr::preset_config_class, record_class<ChatPreset>());
//     }
//     ChatState build_initial_state(const Map&, const Map&, const Map&) override;
//     boost::asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map config) override;
//   };
//
// Every plugin class is bound to PipelineHandler: the host layer's plugin
// manager hands such plugins to that handler's hooks.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>

#include "vora_plugin/core/class_handle.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/pipeline/base_pipeline_preset_config.hpp"
#include "vora_plugin/pipeline/pipeline_builder.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace vora_plugin {

namespace detail {
Class preset_config_class_of(const Class& plugin_class);
Map additional_runtime_config(const Class& plugin_class, const Map& pipeline_config);
Map default_plugin_config(const Class& plugin_class);
}  // namespace detail

// Generic over the pipeline's state type and the plugin's preset record type.
// `build_initial_state` and `build` are abstract: a plugin that lacks either
// cannot be instantiated.
template <class PipelineState, class PresetConfig>
requires std::derived_from<PresetConfig, BasePipelinePresetConfig>
class PipelineBuilderPlugin : public PipelineBuilder {
 public:
  using state_type = PipelineState;
  using preset_config_type = PresetConfig;

  // Every instantiation shares the one class handle "PipelineBuilderPlugin".
  static const Class& static_class() { return PipelineBuilder::static_class(); }

  // The catalog instance (a BaseCatalog of any entry type); set by the plugin.
  std::shared_ptr<HostObject> catalog;

  // The preset record class set on `plugin_class` or its nearest base. Throws
  // NotImplementedError "{class_name} must define a `preset_config_class` attribute."
  static Class get_preset_config_class(const Class& plugin_class) {
    return detail::preset_config_class_of(plugin_class);
  }
  // The same for this plugin's own class.
  Class get_preset_config_class() const { return detail::preset_config_class_of(dynamic_class()); }

  // Builds the initial pipeline state from a request's configuration, the
  // pipeline configuration and further state arguments. The base body yields
  // a value-initialised state.
  virtual PipelineState build_initial_state(const Map& request_config, const Map& pipeline_config,
                                            const Map& kwargs) = 0;

  // The additional runtime configuration: a record of `additional_config_class`
  // built from `pipeline_config`, dumped without null fields; an empty map when
  // the plugin has no such class. Throws ValidationError. Never changes its input.
  Map build_additional_runtime_config(const Map& pipeline_config) const {
    return detail::additional_runtime_config(dynamic_class(), pipeline_config);
  }

  // The plugin's configuration from the defaults of its preset record class,
  // null fields included; an empty map when it has none. Throws ValidationError
  // when a preset field has no default.
  Map get_config() const { return detail::default_plugin_config(dynamic_class()); }
};

template <class PipelineState, class PresetConfig>
requires std::derived_from<PresetConfig, BasePipelinePresetConfig> PipelineState
PipelineBuilderPlugin<PipelineState, PresetConfig>::build_initial_state(const Map&, const Map&,
                                                                        const Map&) {
  if constexpr (std::is_default_constructible_v<PipelineState>) {
    return PipelineState{};
  } else {
    throw NotImplementedError(dynamic_class().name() + " must implement build_initial_state");
  }
}

// The preset record class of plugin class P.
template <class P>
Class preset_config_class_of() {
  return detail::preset_config_class_of(class_of<P>());
}

}  // namespace vora_plugin
