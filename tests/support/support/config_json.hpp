// Configuration texts for tests: chatbot definitions and whole AppConfigs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vora_plugin::testing {

namespace asio = boost::asio;

// A chatbot definition in JSON with the given type and model entries (a JSON
// object text), and explicit null catalogs.
inline std::string chatbot_json(std::string_view type, std::string_view models,
                                std::string_view extra_config = "") {
  std::string out = R"({"pipeline": {"type": ")";
  out += type;
  out += R"(", "config": {"pipeline_preset_id": "p")";
  if (!extra_config.empty()) {
    out += ", ";
    out += extra_config;
  }
  out += R"(, "supported_models": )";
  out += models;
  out += R"(}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}})";
  return out;
}

// An AppConfig text holding the given (chatbot id, definition JSON) pairs, in
// order, and no user chatbots.
inline std::string app_json(
    std::initializer_list<std::pair<std::string_view, std::string_view>> chatbots) {
  std::string out = R"({"chatbots": {)";
  bool first = true;
  for (const auto& [id, definition] : chatbots) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += id;
    out += R"(": )";
    out += definition;
  }
  out += R"(}, "user_chatbots": {}})";
  return out;
}

}  // namespace vora_plugin::testing
