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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vora_chat_host/export.hpp"
#include "vora_chat_host/version.hpp"
#include "vora_plugin/host/module.hpp"
#include "vora_plugin/host/tool.hpp"

namespace chat_host {
VORA_CHAT_HOST_API_BEGIN

/// What a model sees of an agent tool besides its name and description: a JSON
/// Schema of the tool's parameters. A tool class derives from it next to
/// host::BaseTool; only tools that declare one can be offered to a model.
///
/// The schema is the subset check_tool_schema() accepts; the host validates a
/// model's arguments against it before the tool runs.
class VORA_CHAT_HOST_EXPORT FunctionTool {
 public:
  virtual ~FunctionTool();
  /// A JSON Schema of type "object" whose properties are the tool's inputs.
  virtual vora_plugin::Map parameters_schema() const = 0;
};

/// Null when `schema` is an object schema this host can validate exactly, or
/// what it cannot do. Keywords: "type" (object, string, number, integer,
/// boolean), "properties", "required", "enum", "additionalProperties" (a
/// boolean), and "description" and "title" as notes for the model; any other
/// keyword is refused rather than ignored.
VORA_CHAT_HOST_EXPORT std::optional<std::string> check_tool_schema(const vora_plugin::Map& schema);

/// Null when `arguments` satisfy `schema` (one check_tool_schema() accepts),
/// or the first fault, naming the argument: "`expression` is required".
VORA_CHAT_HOST_EXPORT std::optional<std::string> check_tool_arguments(
    const vora_plugin::Map& schema, const vora_plugin::Value& arguments);

class VORA_CHAT_HOST_EXPORT ToolShelf {
 public:
  /// Puts a tool of the class a module offers on the shelf, made with the
  /// module's factory. A class that is not marked as a tool plugin is logged
  /// and left off; so is one whose name a tool on the shelf already has, and
  /// one whose parameters schema check_tool_schema() refuses. A tool that
  /// declares no schema (no FunctionTool) is on the shelf for pipelines that
  /// call it themselves, but cannot be offered to a model.
  void offer(const vora_plugin::host::ModuleClass& tool_class);

  /// The tool of that name, or null.
  std::shared_ptr<vora_plugin::host::BaseTool> find(std::string_view name) const;
  std::vector<std::string> names() const;
  /// The parameters schema of the tool of that name; an empty map when there
  /// is no such tool or it declares none.
  vora_plugin::Map parameters_schema(std::string_view name) const;

 private:
  std::vector<std::shared_ptr<vora_plugin::host::BaseTool>> tools_;
};

VORA_CHAT_HOST_API_END
}  // namespace chat_host
