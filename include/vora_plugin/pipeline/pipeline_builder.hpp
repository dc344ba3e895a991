/// @file
/// The one non-template view of every pipeline-builder plugin, through which the
/// pipeline handler reaches plugins of all pipeline types.
///
/// Concrete plugins do not derive from this class directly but from the
/// generic `PipelineBuilderPlugin<State, Preset>` (pipeline_plugin.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "vora_plugin/core/record.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"
#include "vora_plugin/host/catalog.hpp"
#include "vora_plugin/host/pipeline.hpp"
#include "vora_plugin/host/plugin.hpp"

namespace vora_plugin {

/// Catalogs by name, or null: what a chatbot's pipeline definition holds and what
/// the handler writes onto its plugin. The map is the chatbot's own, not a copy.
using PromptBuilderCatalogs = std::optional<MapOf<std::shared_ptr<host::PromptBuilderCatalog>>>;
using LMRequestProcessorCatalogs =
    std::optional<MapOf<std::shared_ptr<host::LMRequestProcessorCatalog>>>;

/// Names of the class-level attributes of plugin classes.
namespace plugin_attr {
inline constexpr std::string_view name = "name";
inline constexpr std::string_view description = "description";
inline constexpr std::string_view version = "version";
inline constexpr std::string_view additional_config_class = "additional_config_class";
inline constexpr std::string_view preset_config_class = "preset_config_class";
}  // namespace plugin_attr

class VORA_PLUGIN_EXPORT PipelineBuilder : public host::Plugin {
 public:
  using vora_declared_class = PipelineBuilder;
  /// The handle of the class "PipelineBuilderPlugin", bound to PipelineHandler.
  static const Class& static_class();
  const Class& dynamic_class() const override { return static_class(); }

  /// The plugin's name: the pipeline type it builds, from the class attribute
  /// "name". Throws NotImplementedError when the plugin class sets none.
  std::string name() const;
  /// "Pipeline builder plugin" and "0.0.0" unless the plugin class sets its own.
  std::string description() const;
  std::string version() const;

  /// Written by the handler before it builds for a chatbot or hands the plugin
  /// out as its builder: the catalogs of the chatbot it handled last.
  PromptBuilderCatalogs prompt_builder_catalogs;
  LMRequestProcessorCatalogs lmrp_catalogs;

  /// Builds one pipeline from a per-model pipeline configuration (the chatbot's
  /// configuration with "model_name", "model_kwargs", "model_env_kwargs" and
  /// possibly "api_key" set). Suspends only where the plugin's own code awaits.
  /// The base body yields null.
  virtual boost::asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map pipeline_config) = 0;

  /// Releases what the plugin holds. The base does nothing and does not suspend.
  virtual boost::asio::awaitable<void> cleanup();

  /// The preset record class set on `plugin_class` or its nearest base. Throws
  /// NotImplementedError "{class_name} must define a `preset_config_class` attribute."
  static Class get_preset_config_class(const Class& plugin_class);
  /// The same for this plugin's own class.
  Class get_preset_config_class() const;

  /// The additional runtime configuration: a record of `additional_config_class`
  /// built from `pipeline_config`, dumped without null fields; an empty map when
  /// the plugin has no such class. Throws ValidationError. The result and every
  /// map and list inside it are new: editing them never reaches `pipeline_config`.
  Map build_additional_runtime_config(const Map& pipeline_config) const;

  /// The plugin's configuration from the defaults of its preset record class,
  /// null fields included; an empty map when it has none. Throws ValidationError
  /// when a preset field has no default.
  Map get_config() const;
};

}  // namespace vora_plugin
