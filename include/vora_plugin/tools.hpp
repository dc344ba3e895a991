/// @file
/// The tools package: marking agent-tool classes as plugins and reading the marks
/// back. Exports exactly `tool_plugin`, `is_tool_plugin` and `get_plugin_metadata`
/// (see vora_plugin/tools/decorators.hpp, which also gives VORA_TOOL_PLUGIN).
#pragma once

#include "vora_plugin/tools/decorators.hpp"

namespace vora_plugin::tools {

using ::vora_plugin::get_plugin_metadata;
using ::vora_plugin::is_tool_plugin;
using ::vora_plugin::tool_plugin;

}  // namespace vora_plugin::tools
