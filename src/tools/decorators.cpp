/*
 * Marks tool classes as plugins and reads the marks back. tool_plugin() wraps a version in a
 * marker; applying the marker to a class stores two attributes on it, a metadata map and a boolean
 * mark. is_tool_plugin() looks at the mark alone, and get_plugin_metadata() requires it before it
 * returns the map.
 */
#include "vora_plugin/tools/decorators.hpp"

#include <exception>
#include <string>
#include <string_view>

#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/host/logger.hpp"

namespace vora_plugin {

namespace {

constexpr std::string_view kMetadataAttr = "_plugin_metadata";
constexpr std::string_view kMarkAttr = "_is_tool_plugin";

// Taken once, on first use: marking may run during static initialisation of other
// translation units, before any namespace-scope logger here would exist.
const host::Logger& module_logger() {
  static const host::Logger logger = host::LoggerManager().get_logger();
  return logger;
}

}  // namespace

detail::ToolPluginMarker tool_plugin(Value version) {
  return detail::ToolPluginMarker(std::move(version));
}

Class detail::ToolPluginMarker::operator()(const Class& tool_class) const {
  // Checked before any attribute is set, so a rejected class stays unmarked.
  if (!tool_class.derives_from(host::BaseTool::static_class())) {
    throw TypeError(tool_class.name() + " is not a subclass of BaseTool");
  }
  tool_class.set_attr(kMetadataAttr, Map{{"version", version_},
                                         {"tool_class", tool_class.name()},
                                         {"module", tool_class.module()}});
  tool_class.set_attr(kMarkAttr, true);
  // Marking never fails because of logging: the marks are already in place.
  try {
    module_logger().info("Marked tool class " + tool_class.name() + " as plugin with version " +
                         to_text(version_));
  } catch (const std::exception&) {
  }
  return tool_class;
}

Class detail::ToolPluginMarker::operator()(const Value& tool_class) const {
  return (*this)(tool_class.as_class());
}

bool is_tool_plugin(const Class& cls) noexcept {
  // Attributes are also found on base classes, so a subclass of a marked tool counts as marked,
  // and its metadata names the base unless it is marked itself. The mark must be a real boolean; a
  // number does not count.
  const Value* mark = cls.find_attr(kMarkAttr);
  return mark != nullptr && mark->is_bool() && mark->as_bool();
}

bool is_tool_plugin(const Value& obj) noexcept {
  return obj.is_class() && is_tool_plugin(obj.as_class());
}

Map get_plugin_metadata(const Class& tool_class) {
  if (!is_tool_plugin(tool_class)) {
    throw ValueError(tool_class.name() + " is not a decorated tool plugin");
  }
  const Value* metadata = tool_class.find_attr(kMetadataAttr);
  // A class that has the mark but no metadata yields an empty map, not an error.
  if (metadata == nullptr) return Map();
  if (const Map* map = metadata->if_map()) return *map;
  throw TypeError(std::string(kMetadataAttr) + " of " + tool_class.name() +
                  ": expected dict, got " + std::string(kind_name(metadata->kind())));
}

Map get_plugin_metadata(const Value& tool_class) {
  return get_plugin_metadata(tool_class.as_class());
}

}  // namespace vora_plugin
