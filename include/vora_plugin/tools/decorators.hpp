/// @file
/// Marking agent-tool classes as plugins, with a version, and reading the marks back.
///
/// Marking registers nothing: it writes two class-level attributes on a tool class
/// (a class deriving from `host::BaseTool`), which a plugin system reads later when
/// it discovers and loads tools:
///
/// @code
///   _plugin_metadata  a new Map {"version": <as given>, "tool_class": <bare name>,
///                     "module": <module name>}, in exactly this key order
///   _is_tool_plugin   the boolean true
/// @endcode
///
/// Subclasses of a marked class see its marks until they are marked themselves.
/// A C++ tool class is usually marked in one line next to its definition:
///
/// @code
///   class WeatherTool : public vora_plugin::host::BaseTool {
///    public:
///     VORA_CLASS(WeatherTool, "examples.tools.weather", vora_plugin::host::BaseTool)
///     ...
///   };
///   VORA_TOOL_PLUGIN(WeatherTool, "1.2.0");
/// @endcode
///
/// At run time the same marking reads `tool_plugin("1.2.0")(class_of<WeatherTool>())`.
///
/// Marking and reading change and read shared class attributes without locking:
/// mark classes before other threads read them (static initialisation or start-up).
#pragma once

#include <type_traits>
#include <utility>

#include "vora_plugin/core/class_handle.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"
#include "vora_plugin/host/tool.hpp"

namespace vora_plugin {

namespace detail {
class ToolPluginMarker;
}

/// Makes a marking operation that marks tool classes with `version`. The version is
/// neither checked nor converted: any value is stored as given. Marks nothing itself.
VORA_PLUGIN_EXPORT detail::ToolPluginMarker tool_plugin(Value version = "1.0.0");

/// True when `obj` is a class whose `_is_tool_plugin`, its own or its nearest
/// base's, is the boolean true itself (1 or "yes" do not count). Any value that is
/// not a class, an instance of a marked class among them, gives false. Looks at the
/// mark alone, not at whether the class derives from BaseTool. Never throws.
VORA_PLUGIN_EXPORT bool is_tool_plugin(const Value& obj) noexcept;
VORA_PLUGIN_EXPORT bool is_tool_plugin(const Class& cls) noexcept;

/// The plugin metadata of a marked class: the stored `_plugin_metadata` map itself,
/// its own or inherited, so changes to it are seen by later calls; a new empty map
/// when the class carries `_is_tool_plugin` true but no metadata.
/// Throws ValueError "{name} is not a decorated tool plugin" when
/// `is_tool_plugin(tool_class)` is false; TypeError when `tool_class` is not a class
/// (as `Value::as_class`: "expected class, got int") or when its `_plugin_metadata`
/// holds something other than a map ("_plugin_metadata of {name}: expected dict, got str").
VORA_PLUGIN_EXPORT Map get_plugin_metadata(const Value& tool_class);
VORA_PLUGIN_EXPORT Map get_plugin_metadata(const Class& tool_class);

namespace detail {

/// The marking operation of one `tool_plugin` call; made only by `tool_plugin`.
class VORA_PLUGIN_EXPORT ToolPluginMarker {
 public:
  /// Marks `tool_class` and returns that very class. Writes `_plugin_metadata` (a new
  /// map, replacing any earlier one) and `_is_tool_plugin`, then logs the info line
  /// "Marked tool class {name} as plugin with version {version}" on the root logger;
  /// a failure to log is dropped and leaves the marks in place.
  /// Throws TypeError "{name} is not a subclass of BaseTool" for a class outside
  /// BaseTool, and TypeError (as `Value::as_class`: "expected class, got int") for a
  /// value that is not a class; in both cases nothing is changed.
  Class operator()(const Class& tool_class) const;
  Class operator()(const Value& tool_class) const;

 private:
  friend ToolPluginMarker vora_plugin::tool_plugin(Value version);
  explicit ToolPluginMarker(Value version) noexcept : version_(std::move(version)) {}

  Value version_;
};

/// Marks T once, at static initialisation; the engine of VORA_TOOL_PLUGIN.
template <class T>
bool mark_tool_class_at_startup(const Value& version) {
  static_assert(std::is_base_of_v<host::BaseTool, T>,
                "VORA_TOOL_PLUGIN needs a class derived from vora_plugin::host::BaseTool");
  tool_plugin(version)(class_of<T>());
  return true;
}

}  // namespace detail

}  // namespace vora_plugin

/// Marks the tool class `Name` as a plugin at static initialisation, with the version
/// given as the optional second argument ("1.0.0" when omitted):
///
/// @code
///   VORA_TOOL_PLUGIN(WeatherTool, "1.2.0");
///   VORA_TOOL_PLUGIN(ClockTool);            // version "1.0.0"
/// @endcode
///
/// Use it at namespace scope, in the namespace of the class, after its definition
/// (which declares the handle with VORA_CLASS); `Name` is the unqualified class name.
/// The class is marked once per program, even when the line sits in a header included
/// by several translation units. A class outside BaseTool fails to compile. The object
/// file holding the line must be linked in: a translation unit that a static library
/// carries but nothing references is dropped by the linker, and its marks with it.
#define VORA_TOOL_PLUGIN(...)                                                                     \
  VORA_DETAIL_TOOL_PLUGIN_PICK(__VA_ARGS__, VORA_DETAIL_TOOL_PLUGIN_2, VORA_DETAIL_TOOL_PLUGIN_1, \
                               unused)                                                            \
  (__VA_ARGS__)

#define VORA_DETAIL_TOOL_PLUGIN_PICK(First, Second, Chosen, ...) Chosen
#define VORA_DETAIL_TOOL_PLUGIN_1(Name) VORA_DETAIL_TOOL_PLUGIN_2(Name, "1.0.0")
#define VORA_DETAIL_TOOL_PLUGIN_2(Name, Version)                             \
  [[maybe_unused]] inline const bool vora_plugin_tool_plugin_marked_##Name = \
      ::vora_plugin::detail::mark_tool_class_at_startup<Name>(Version)
