/*
 * Supplies the defaults a pipeline plugin starts from: a class object with fallback attributes,
 * accessors that read those attributes, and build and cleanup steps that do nothing. The accessors
 * look attributes up on the instance's dynamic class, so a derived class changes the results by
 * setting attributes. The two configuration methods run a map through the record class held in an
 * attribute and return an empty map when that attribute is null.
 */
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace vora_plugin {

const Class& PipelineBuilder::static_class() {
  // Built on the first call and shared afterwards; callers get the class as the handler's
  // registration step returned it.
  static const Class handle = [] {
    Class cls = Class::make("PipelineBuilderPlugin", "vora_plugin.pipeline.pipeline_plugin",
                            host::Plugin::static_class(), nullptr, &typeid(PipelineBuilder));
    cls.set_attr(plugin_attr::description, "Pipeline builder plugin");
    cls.set_attr(plugin_attr::version, "0.0.0");
    // Null stands for no record class, which record_attr accepts and get_preset_config_class
    // refuses.
    cls.set_attr(plugin_attr::additional_config_class, Value());
    cls.set_attr(plugin_attr::preset_config_class, Value());
    return host::Plugin::for_handler(PipelineHandler::static_class())(cls);
  }();
  return handle;
}

namespace {

std::string text_attr(const Class& cls, std::string_view name) {
  const Value* value = cls.find_attr(name);
  // A missing attribute and one that is not a string end in the same error.
  if (value == nullptr || !value->is_string()) {
    throw NotImplementedError(cls.name() + " must define a `" + std::string(name) + "` attribute.");
  }
  return value->as_string();
}

// The record class held by a class-valued attribute, or null when it holds null.
const RecordOps* record_attr(const Class& cls, std::string_view name) {
  const Value* value = cls.find_attr(name);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_class() || value->as_class().record_ops() == nullptr) {
    throw TypeError(cls.name() + "." + std::string(name) + " should be a record class, got " +
                    std::string(kind_name(value->kind())));
  }
  return value->as_class().record_ops();
}

}  // namespace

std::string PipelineBuilder::name() const { return text_attr(dynamic_class(), plugin_attr::name); }
std::string PipelineBuilder::description() const {
  return text_attr(dynamic_class(), plugin_attr::description);
}
std::string PipelineBuilder::version() const {
  return text_attr(dynamic_class(), plugin_attr::version);
}

boost::asio::awaitable<std::shared_ptr<host::Pipeline>> PipelineBuilder::build(Map) {
  // The handler's _build_plugin turns a null pipeline into a ValueError, counts a build failure
  // and caches nothing for that model.
  co_return nullptr;
}

boost::asio::awaitable<void> PipelineBuilder::cleanup() { co_return; }

Class PipelineBuilder::get_preset_config_class(const Class& plugin_class) {
  const Value* value = plugin_class.find_attr(plugin_attr::preset_config_class);
  // Stricter than get_config, which takes the same null as an empty configuration.
  if (value == nullptr || value->is_null()) {
    throw NotImplementedError(plugin_class.name() +
                              " must define a `preset_config_class` attribute.");
  }
  return value->as_class();
}

Class PipelineBuilder::get_preset_config_class() const {
  return get_preset_config_class(dynamic_class());
}

Map PipelineBuilder::build_additional_runtime_config(const Map& pipeline_config) const {
  const RecordOps* ops = record_attr(dynamic_class(), plugin_attr::additional_config_class);
  if (ops == nullptr) return Map();
  // The dump shares the input's nested maps and lists; a plugin that edits its
  // runtime configuration must not edit the chatbot's stored one.
  return detail::deep_copy(Value(ops->validate_and_dump(pipeline_config, {.exclude_none = true})))
      .as_map();
}

Map PipelineBuilder::get_config() const {
  const RecordOps* ops = record_attr(dynamic_class(), plugin_attr::preset_config_class);
  if (ops == nullptr) return Map();
  // The input is an empty map, so the result depends on the record class alone and not on a
  // chatbot's configuration.
  return ops->validate_and_dump(Map(), {});
}

}  // namespace vora_plugin
