// An agent tool: a calculator for the four basic operations and parentheses.
//
// Tools derive from host::BaseTool and are marked as tool plugins with
// VORA_TOOL_PLUGIN, which writes the marks a plugin system reads when it
// discovers tools (`is_tool_plugin`, `get_plugin_metadata`). It is built as a
// module of its own (calculator_tool.so); the template pipeline uses it when
// its chatbot lists "calculator" among its supported agents and the module is
// loaded.
#pragma once

#include <string>

#include "vora_chat_host/tool_shelf.hpp"
#include "vora_plugin/host/tool.hpp"
#include "vora_plugin/tools/decorators.hpp"

namespace chat_host {

class CalculatorTool : public vora_plugin::host::BaseTool, public FunctionTool {
 public:
  VORA_CLASS(CalculatorTool, "chat_host.tools", vora_plugin::host::BaseTool)

  std::string name() const override { return "calculator"; }
  std::string description() const override;
  // One required string parameter, `expression`, and nothing else.
  vora_plugin::Map parameters_schema() const override;

  // {"expression": "12 * (3 + 4)"} gives {"expression": ..., "result": 84}.
  // Throws vora_plugin::ValueError for anything that is not a well-formed
  // expression of numbers, + - * / and parentheses, and for division by zero.
  vora_plugin::Value invoke(const vora_plugin::Map& input) override;
};

VORA_TOOL_PLUGIN(CalculatorTool, "1.0.0");

}  // namespace chat_host
