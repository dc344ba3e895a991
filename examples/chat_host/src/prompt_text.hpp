// Filling prompt texts, which template and openai_compatible chatbots share.
// Placeholders are names in braces:
//   {message}          the user's message
//   {assistant_name}   the chatbot's "assistant_name" setting
//   {model_name}       the model's name
//   {model.KEY}        the model's setting KEY from its "model_kwargs"
#pragma once

#include <string>
#include <string_view>

#include "plugin_context.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/pipeline/pipeline_builder.hpp"

namespace chat_host {

// The placeholder values of one turn: {message}, {assistant_name},
// {model_name} and {model.KEY}, from the request ("message"), the per-model
// pipeline configuration and any further values in `extra`.
vora_plugin::Map template_placeholders(const vora_plugin::Map& request_config,
                                       const vora_plugin::Map& pipeline_config,
                                       const vora_plugin::Map& extra);

// Replaces each {name} of `text` whose name `values` holds by the value's text
// form, in one pass: text a value brings in is never scanned again. Unknown
// placeholders stay as written.
std::string fill_placeholders(std::string_view text, const vora_plugin::Map& values);

// The chatbot's catalogs in order, as the handler wrote them onto its plugin.
PromptCatalogList prompt_catalog_list(const vora_plugin::PromptBuilderCatalogs& catalogs);

}  // namespace chat_host
