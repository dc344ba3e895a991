/// @file
/// The base class of every pipeline-builder plugin.
///
/// A concrete plugin derives from PipelineBuilderPlugin<State, Preset>, declares
/// its class handle and sets its class-level attributes:
///
/// @code
///   class ChatPlugin : public PipelineBuilderPlugin<ChatState, ChatPreset> {
///    public:
///     VORA_CLASS(ChatPlugin, "demo.plugins", PipelineBuilderPlugin<ChatState, ChatPreset>)
///     static void define_class_attributes(const Class& cls) {
///       cls.set_attr(plugin_attr::name, "chat");                     // the pipeline type
///     }
///     ChatState build_initial_state(const Map&, const Map&, const Map&) override;
///     boost::asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map config) override;
///   };
/// @endcode
///
/// The preset record class (the `preset_config_class` attribute) is the `Preset`
/// argument unless the plugin class or a base sets the attribute itself.
///
/// Every plugin class is bound to PipelineHandler: the host layer's plugin
/// manager hands such plugins to that handler's hooks.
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

/// Generic over the pipeline's state type and the plugin's preset record type.
/// `build_initial_state` and `build` are abstract: a plugin that lacks either
/// cannot be instantiated. `get_preset_config_class`, `get_config` and
/// `build_additional_runtime_config` come from PipelineBuilder, so a host can
/// call them on any builder the handler hands out.
template <class PipelineState, class PresetConfig>
requires std::derived_from<PresetConfig, BasePipelinePresetConfig>
class PipelineBuilderPlugin : public PipelineBuilder {
 public:
  using state_type = PipelineState;
  using preset_config_type = PresetConfig;

  /// Every instantiation shares the one class handle "PipelineBuilderPlugin".
  using vora_declared_class = PipelineBuilderPlugin;
  static const Class& static_class() { return PipelineBuilder::static_class(); }

  /// The catalog instance (a BaseCatalog of any entry type); set by the plugin.
  std::shared_ptr<HostObject> catalog;

  /// Builds the initial pipeline state from a request's configuration, the
  /// pipeline configuration and further state arguments. The base body yields
  /// a value-initialised state.
  virtual PipelineState build_initial_state(const Map& request_config, const Map& pipeline_config,
                                            const Map& kwargs) = 0;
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

/// Gives a plugin class whose chain sets no `preset_config_class` the preset
/// type of its template argument (run when the class handle is made).
template <class PipelineState, class PresetConfig>
void vora_class_defaults(const Class& cls,
                         const PipelineBuilderPlugin<PipelineState, PresetConfig>*) {
  const Value* preset = cls.find_attr(plugin_attr::preset_config_class);
  if (preset == nullptr || preset->is_null()) {
    cls.set_attr(plugin_attr::preset_config_class, record_class<PresetConfig>());
  }
}

/// The preset record class of plugin class P.
template <class P>
Class preset_config_class_of() {
  return PipelineBuilder::get_preset_config_class(class_of<P>());
}

}  // namespace vora_plugin
