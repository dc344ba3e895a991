// The agent tools this host offers to its pipelines, by name.
//
// A plugin system discovers tools by their plugin marks: only tool classes
// marked with VORA_TOOL_PLUGIN are put on the shelf, and the shelf logs the
// version each mark carries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vora_plugin/host/tool.hpp"

namespace chat_host {

class ToolShelf {
 public:
  // The tools built into this host (the calculator).
  static std::shared_ptr<const ToolShelf> with_builtin_tools();

  // The tool of that name, or null.
  std::shared_ptr<vora_plugin::host::BaseTool> find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  template <class Tool>
  void offer();

  std::vector<std::shared_ptr<vora_plugin::host::BaseTool>> tools_;
};

}  // namespace chat_host
