/*
 * Checks tool schemas and call arguments against a small part of JSON Schema, and keeps the tools
 * that passed on a shelf. The checks return the first fault as text, or nothing when there is
 * none. check_value reads a schema without testing its shape, so check_schema has to accept it
 * first; check_tool_arguments keeps that order. ToolShelf::offer is the way onto the shelf, and
 * the lookups by name all go through find.
 */
#include "vora_chat_host/tool_shelf.hpp"

#include <array>
#include <cmath>

#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/tools.hpp"

namespace chat_host {
VORA_CHAT_HOST_API_BEGIN

namespace tools = vora_plugin::tools;
namespace vp = vora_plugin;

FunctionTool::~FunctionTool() = default;

namespace {

constexpr std::array<std::string_view, 5> kTypes = {"object", "string", "number", "integer",
                                                    "boolean"};
// A keyword outside this list is refused rather than ignored, so a schema cannot state a
// constraint that check_value would silently skip. A keyword added here needs its check in
// check_value too, unless it is a mere note like the last two.
constexpr std::array<std::string_view, 7> kKeywords = {
    "type", "properties", "required", "enum", "additionalProperties", "description", "title"};
// The top schema has depth 0, so sixteen levels of properties below it pass and a seventeenth is
// refused. This also bounds the recursion of check_schema.
constexpr int kMaxSchemaDepth = 16;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view known : names) {
    if (known == name) return true;
  }
  return false;
}

// An empty path stands for the top level, which has no name of its own.
std::string where(const std::string& path) {
  return path.empty() ? "the schema" : "`" + path + "`";
}

bool has_type(const vp::Value& value, std::string_view type) {
  if (type == "object") return value.is_map();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_bool();
  if (type == "integer") {
    // A float without a fraction passes as an integer: 3.0 does, 3.5 does not.
    return value.is_int() || (value.is_float() && std::trunc(value.as_float()) == value.as_float());
  }
  // `number` is the one name of kTypes left at this point; a type added there needs its own branch
  // above, or it would be treated as a number.
  return value.is_int() || value.is_float();  // number
}

bool same_value(const vp::Value& a, const vp::Value& b) {
  const bool a_number = a.is_int() || a.is_float();
  const bool b_number = b.is_int() || b.is_float();
  // Numbers are compared by value across int and float, so an enum choice of 1 accepts the
  // argument 1.0.
  if (a_number && b_number) return a.as_float() == b.as_float();
  return a == b;
}

// Works depth first and stops at the first fault. The path grows by dots on the way down, so a
// fault in `name` inside `filter` is reported at `filter.name`.
std::optional<std::string> check_schema(const vp::Map& schema, const std::string& path, int depth) {
  if (depth > kMaxSchemaDepth) return where(path) + " is nested too deeply";
  for (const auto& [key, value] : schema) {
    if (!one_of(kKeywords, key)) {
      return where(path) + " uses the keyword `" + key +
             "`, which this host does not check; use type, properties, required, enum and "
             "additionalProperties";
    }
  }
  const vp::Value* type = schema.find("type");
  // The type must be a single string; a list of types is refused. Once past this test, the type
  // can be read without further checks, here and in check_value.
  if (type == nullptr || !type->is_string() || !one_of(kTypes, type->as_string())) {
    return where(path) + " needs a \"type\": one of object, string, number, integer or boolean";
  }
  const std::string& kind = type->as_string();
  for (std::string_view note : {"description", "title"}) {
    const vp::Value* text = schema.find(note);
    if (text != nullptr && !text->is_string()) {
      return where(path) + ": `" + std::string(note) + "` must be a string";
    }
  }
  if (kind != "object") {
    // check_value returns before it looks at these for a value that is no object, so they would
    // have no effect there.
    for (std::string_view key : {"properties", "required", "additionalProperties"}) {
      if (schema.contains(key)) {
        return where(path) + ": `" + std::string(key) + "` applies to objects only";
      }
    }
  }
  if (const vp::Value* choices = schema.find("enum")) {
    if (!choices->is_list() || choices->as_list().size() == 0) {
      return where(path) + ": `enum` must be a non-empty list";
    }
    for (const vp::Value& choice : choices->as_list()) {
      // An object schema with an enum is refused whatever the choices are. For the other types a
      // choice must pass the same test as an argument, so an integer enum may hold 2.0 but not
      // 2.5.
      if (kind == "object" || !has_type(choice, kind)) {
        return where(path) + ": every `enum` value must be of type " + kind;
      }
    }
  }
  if (kind != "object") return std::nullopt;
  if (const vp::Value* extra = schema.find("additionalProperties");
      extra != nullptr && !extra->is_bool()) {
    return where(path) + ": `additionalProperties` must be true or false";
  }
  // Stays empty when the schema has no properties, and then any name in `required` is refused
  // below.
  vp::Map properties;
  if (const vp::Value* value = schema.find("properties")) {
    if (!value->is_map()) return where(path) + ": `properties` must be an object";
    properties = value->as_map();
  }
  for (const auto& [name, property] : properties) {
    const std::string inner = path.empty() ? name : path + "." + name;
    if (!property.is_map()) return where(inner) + " must be a schema object";
    if (auto fault = check_schema(property.as_map(), inner, depth + 1)) return fault;
  }
  if (const vp::Value* required = schema.find("required")) {
    if (!required->is_list()) return where(path) + ": `required` must be a list of names";
    for (const vp::Value& name : required->as_list()) {
      // A required name must be declared, so that the argument it demands also has a schema to be
      // checked against.
      if (!name.is_string() || !properties.contains(name.as_string())) {
        return where(path) + ": `required` names `" + vp::to_text(name) +
               "`, which is not among its properties";
      }
    }
  }
  return std::nullopt;
}

// Needs a schema that check_schema has accepted: the calls to at, as_list and as_map below rely on
// it. Recurses into declared properties with the same dotted paths.
std::optional<std::string> check_value(const vp::Map& schema, const vp::Value& value,
                                       const std::string& path) {
  const std::string& kind = schema.at("type").as_string();
  const std::string name = path.empty() ? "the arguments" : "`" + path + "`";
  if (!has_type(value, kind)) {
    return name + " must be " + (kind == "object" || kind == "integer" ? "an " : "a ") + kind;
  }
  if (const vp::Value* choices = schema.find("enum")) {
    bool found = false;
    for (const vp::Value& choice : choices->as_list()) found = found || same_value(choice, value);
    if (!found) return name + " must be one of " + vp::to_text(*choices);
  }
  if (kind != "object") return std::nullopt;
  const vp::Map& object = value.as_map();
  // get() returns a copy, so it is kept in a local; the reference on the next line points into it
  // and would dangle with a temporary.
  const vp::Value properties_value = schema.get("properties", vp::Value(vp::Map()));
  const vp::Map& properties = properties_value.as_map();
  if (const vp::Value* required = schema.find("required")) {
    for (const vp::Value& key : required->as_list()) {
      // Only presence counts here; whether the value has the right type is decided in the loop
      // over the object below.
      if (!object.contains(key.as_string())) {
        return "`" + (path.empty() ? "" : path + ".") + key.as_string() + "` is required";
      }
    }
  }
  // Undeclared arguments are allowed unless the schema says false, and an allowed one is passed
  // over without any check of its value.
  const bool extra_allowed = vp::truthy(schema.get("additionalProperties", vp::Value(true)));
  for (const auto& [key, item] : object) {
    const std::string inner = path.empty() ? key : path + "." + key;
    const vp::Value* property = properties.find(key);
    if (property == nullptr) {
      if (!extra_allowed) return "`" + inner + "` is not a parameter of this tool";
      continue;
    }
    if (auto fault = check_value(property->as_map(), item, inner)) return fault;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_tool_schema(const vp::Map& schema) {
  if (auto fault = check_schema(schema, "", 0)) return fault;
  // at() cannot miss here, as check_schema has made sure that there is a type.
  if (schema.at("type") != "object") return std::string("the schema must be of type object");
  return std::nullopt;
}

std::optional<std::string> check_tool_arguments(const vp::Map& schema, const vp::Value& arguments) {
  if (auto fault = check_tool_schema(schema)) return "the tool's schema is refused: " + *fault;
  return check_value(schema, arguments, "");
}

// Takes a tool through its tests in order; a refusal is logged and leaves the shelf unchanged. The
// mark is tested before the factory runs, so a class that is not marked is never instantiated.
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
  // A tool without a schema is there for pipelines that call it themselves;
  // no model is offered it.
  const auto* function = dynamic_cast<const FunctionTool*>(tool.get());
  // A tool that is no FunctionTool skips the schema check and still goes on the shelf, where find
  // and names will show it.
  if (const auto fault =
          function ? check_tool_schema(function->parameters_schema()) : std::nullopt) {
    logger.warning("Tool class " + cls.name() +
                   " has a parameters schema this host cannot check (" + *fault + "); not offered");
    return;
  }
  // The first tool with a name keeps it, so the order of the offer calls decides between two that
  // share one.
  if (find(tool->name())) {
    logger.warning("Tool class " + cls.name() + " offers `" + tool->name() +
                   "`, which another tool already offers; not offered");
    return;
  }
  // Read once the tool has passed every test, since it serves only the log line.
  const vora_plugin::Map metadata = tools::get_plugin_metadata(cls);
  logger.info("Tool `" + tool->name() +
              "` available: " + vora_plugin::to_text(metadata.get("tool_class")) + " version " +
              vora_plugin::to_text(metadata.get("version")) + " from " +
              vora_plugin::to_text(metadata.get("module")));
  tools_.push_back(std::move(tool));
}

// Compares against the name each tool gives at the time of the call and returns null for an
// unknown one. The caller shares ownership of the tool it gets.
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

vp::Map ToolShelf::parameters_schema(std::string_view name) const {
  const auto tool = find(name);
  // find may return null, and a dynamic_cast of null is null again, so an unknown name and a tool
  // without a schema both end in an empty map.
  const auto* function = dynamic_cast<const FunctionTool*>(tool.get());
  return function != nullptr ? function->parameters_schema() : vp::Map();
}

VORA_CHAT_HOST_API_END
}  // namespace chat_host
