/// @file
/// Filling prompt texts, which template and openai_compatible chatbots share.
/// Placeholders are names in braces:
///   {message}          the user's message
///   {assistant_name}   the chatbot's "assistant_name" setting
///   {model_name}       the model's name
///   {model.KEY}        the model's setting KEY from its "model_kwargs"
#pragma once

#include <string>
#include <string_view>

#include "vora_chat_host/export.hpp"
#include "vora_chat_host/plugin_context.hpp"
#include "vora_chat_host/version.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/pipeline/pipeline_builder.hpp"

namespace chat_host {
VORA_CHAT_HOST_API_BEGIN

/// The placeholder values of one turn: {message}, {assistant_name},
/// {model_name} and {model.KEY}, from the request ("message"), the per-model
/// pipeline configuration and any further values in `extra`.
VORA_CHAT_HOST_EXPORT vora_plugin::Map template_placeholders(
    const vora_plugin::Map& request_config, const vora_plugin::Map& pipeline_config,
    const vora_plugin::Map& extra);

/// Appends the text form of `value` to `out`: a string as it is, without a copy.
VORA_CHAT_HOST_EXPORT void append_text(std::string& out, const vora_plugin::Value& value);

/// Appends `text` to `out`, replacing each {name} for which `put(name, out)`
/// appends a text to `out` (and returns true), in one pass: text a value brings in is never
/// scanned again, so a message that contains "{model_name}" stays as the user
/// wrote it. Unknown placeholders stay as written.
template <class Put>
void append_placeholders_with(std::string& out, std::string_view text, const Put& put) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    if (!put(text.substr(open + 1, close - open - 1), out)) {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
}

/// The same into a new text, with room for half as much again as `text`.
template <class Put>
std::string fill_placeholders_with(std::string_view text, const Put& put) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  append_placeholders_with(out, text, put);
  return out;
}

/// The same, with the values `values` holds.
VORA_CHAT_HOST_EXPORT std::string fill_placeholders(std::string_view text,
                                                    const vora_plugin::Map& values);

/// The chatbot's catalogs in order, as the handler wrote them onto its plugin.
VORA_CHAT_HOST_EXPORT PromptCatalogList
prompt_catalog_list(const vora_plugin::PromptBuilderCatalogs& catalogs);

VORA_CHAT_HOST_API_END
}  // namespace chat_host
