/// @file
/// The agent-tool base of the host's agent framework. Tool classes derive from
/// BaseTool and declare their class handle with VORA_CLASS.
#pragma once

#include <string>

#include "vora_plugin/core/host_object.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin::host {

class VORA_PLUGIN_EXPORT BaseTool : public HostObject {
 public:
  VORA_CLASS(BaseTool, "langchain_core.tools", HostObject)

  /// The tool's name and description, as an agent sees them.
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  /// Runs the tool on its named inputs and gives its result.
  virtual Value invoke(const Map& input) = 0;
};

}  // namespace vora_plugin::host
