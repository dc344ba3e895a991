/*
 * Collects the values for a prompt's placeholders, puts them into the text, and turns the
 * handler's catalog map into a typed list. template_placeholders() builds the map that
 * fill_placeholders() can then look names up in.
 */
#include "prompt_text.hpp"

#include <utility>

namespace chat_host {

namespace vp = vora_plugin;

vp::Map template_placeholders(const vp::Map& request_config, const vp::Map& pipeline_config,
                              const vp::Map& extra) {
  vp::Map values;
  values.set("message", request_config.get("message", ""));
  values.set("assistant_name", pipeline_config.get("assistant_name", "Vora assistant"));
  values.set("model_name", pipeline_config.get("model_name"));
  // find() points into the map itself; get() would return a copy that dies here.
  const vp::Value* model_kwargs = pipeline_config.find("model_kwargs");
  // Settings that are absent or not a map add nothing. A key "temperature" becomes the placeholder
  // {model.temperature}.
  if (const vp::Map* settings = model_kwargs ? model_kwargs->if_map() : nullptr) {
    for (const auto& [key, value] : *settings) values.set("model." + key, value);
  }
  for (const auto& [key, value] : extra) values.set(key, value);
  return values;
}

// One pass, so that a message that contains "{model_name}" stays as the user
// wrote it.
std::string fill_placeholders(std::string_view text, const vp::Map& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    // A name runs from the first open brace to the next closing one. In "{a {message}" the name is
    // "a {message", so if that is unknown the whole text stays. Without a closing brace the loop
    // ends and the rest is appended unchanged.
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (const vp::Value* value = values.find(name)) {
      out += vp::to_text(*value);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

PromptCatalogList prompt_catalog_list(const vp::PromptBuilderCatalogs& catalogs) {
  PromptCatalogList list;
  if (!catalogs) return list;
  for (const auto& [catalog_name, catalog_value] : catalogs->map) {
    // Entries that hold another type are skipped, so the list can be shorter than the map.
    if (auto catalog = catalog_value.object_as<vp::host::PromptBuilderCatalog>()) {
      list.push_back(std::move(catalog));
    }
  }
  return list;
}

}  // namespace chat_host
