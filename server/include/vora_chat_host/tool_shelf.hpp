/// @file
/// The agent tools this host offers to its pipelines, by name: those of the
/// loaded modules.
///
/// A plugin system discovers tools by their plugin marks: only tool classes
/// marked with VORA_TOOL_PLUGIN are put on the shelf, and the shelf logs the
/// version each mark carries. Plugins see the shelf through their
/// PluginContext; the host adds the tools of a module a reload loads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vora_chat_host/export.hpp"
#include "vora_chat_host/version.hpp"
#include "vora_plugin/host/module.hpp"
#include "vora_plugin/host/tool.hpp"

namespace chat_host {
VORA_CHAT_HOST_API_BEGIN

class VORA_CHAT_HOST_EXPORT ToolShelf {
 public:
  /// Puts a tool of the class a module offers on the shelf, made with the
  /// module's factory. A class that is not marked as a tool plugin is logged
  /// and left off; so is one whose name a tool on the shelf already has.
  void offer(const vora_plugin::host::ModuleClass& tool_class);

  /// The tool of that name, or null.
  std::shared_ptr<vora_plugin::host::BaseTool> find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<std::shared_ptr<vora_plugin::host::BaseTool>> tools_;
};

VORA_CHAT_HOST_API_END
}  // namespace chat_host
