#include "vora_chat_host/tool_shelf.hpp"

#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/tools.hpp"

namespace chat_host {
VORA_CHAT_HOST_API_BEGIN

namespace tools = vora_plugin::tools;

void ToolShelf::offer(const vora_plugin::host::ModuleClass& tool_class) {
  const auto logger = vora_plugin::host::LoggerManager().get_logger("chat_host.tools");
  const vora_plugin::Class& cls = tool_class.cls;
  if (!tools::is_tool_plugin(cls)) {
    logger.warning("Tool class " + cls.name() + " is not marked as a tool plugin; not offered");
    return;
  }
  auto tool = std::dynamic_pointer_cast<vora_plugin::host::BaseTool>(tool_class.factory());
  if (!tool) {
    logger.warning("Tool class " + cls.name() + " made no agent tool; not offered");
    return;
  }
  if (find(tool->name())) {
    logger.warning("Tool class " + cls.name() + " offers `" + tool->name() +
                   "`, which another tool already offers; not offered");
    return;
  }
  const vora_plugin::Map metadata = tools::get_plugin_metadata(cls);
  logger.info("Tool `" + tool->name() +
              "` available: " + vora_plugin::to_text(metadata.get("tool_class")) + " version " +
              vora_plugin::to_text(metadata.get("version")) + " from " +
              vora_plugin::to_text(metadata.get("module")));
  tools_.push_back(std::move(tool));
}

std::shared_ptr<vora_plugin::host::BaseTool> ToolShelf::find(std::string_view name) const {
  for (const auto& tool : tools_) {
    if (tool->name() == name) return tool;
  }
  return nullptr;
}

std::vector<std::string> ToolShelf::names() const {
  std::vector<std::string> out;
  for (const auto& tool : tools_) out.push_back(tool->name());
  return out;
}

VORA_CHAT_HOST_API_END
}  // namespace chat_host
