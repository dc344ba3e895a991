/*
 * Collects the values a prompt template can name and puts them into its text.
 * template_placeholders layers request, pipeline and extra values in one map, and
 * fill_placeholders looks names up in such a map.
 */
#include "vora_chat_host/prompt_text.hpp"

#include <utility>

namespace chat_host {
VORA_CHAT_HOST_API_BEGIN

namespace vp = vora_plugin;

vp::Map template_placeholders(const vp::Map& request_config, const vp::Map& pipeline_config,
                              const vp::Map& extra) {
  vp::Map values;
  values.set("message", request_config.get("message", ""));
  values.set("assistant_name", pipeline_config.get("assistant_name", "Vora assistant"));
  values.set("model_name", pipeline_config.get("model_name"));
  // find() points into the map itself; get() would return a copy that dies here.
  const vp::Value* model_kwargs = pipeline_config.find("model_kwargs");
  if (const vp::Map* settings = model_kwargs ? model_kwargs->if_map() : nullptr) {
    // The prefix keeps model settings apart from the plain names: `temperature` is reached as
    // `model.temperature`.
    for (const auto& [key, value] : *settings) values.set("model." + key, value);
  }
  // Set last, so an extra value wins over a request or pipeline value of the same name.
  for (const auto& [key, value] : extra) values.set(key, value);
  return values;
}

void append_text(std::string& out, const vp::Value& value) {
  if (const std::string* text = value.if_string()) {
    out += *text;
  } else {
    out += vp::to_text(value);
  }
}

std::string fill_placeholders(std::string_view text, const vp::Map& values) {
  return fill_placeholders_with(text, [&values](std::string_view name, std::string& out) {
    // The result tells an unknown name from a known one whose value is empty text; only the
    // unknown one gives false.
    const vp::Value* value = values.find(name);
    if (value != nullptr) append_text(out, *value);
    return value != nullptr;
  });
}

PromptCatalogList prompt_catalog_list(const vp::PromptBuilderCatalogs& catalogs) {
  PromptCatalogList list;
  if (!catalogs) return list;
  for (const auto& [catalog_name, catalog_value] : catalogs->map) {
    // Entries that hold some other type are passed over, so the list can be shorter than the map.
    if (auto catalog = catalog_value.object_as<vp::host::PromptBuilderCatalog>()) {
      list.push_back(std::move(catalog));
    }
  }
  return list;
}

VORA_CHAT_HOST_API_END
}  // namespace chat_host
