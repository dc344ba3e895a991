/// @file
/// The kinds of search a chatbot can perform.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "vora_plugin/core/str_enum.hpp"

namespace vora_plugin {

/// A string enumeration: each member equals its value ("normal", "smart", "web")
/// and converts from that exact text only.
enum class SearchType {
  NORMAL,  ///< the answer comes from the chatbot's own knowledge
  SMART,   ///< knowledge search over the user's documents and knowledge base; no agents
  WEB,     ///< web search with real-time data; no agent selection
};

template <>
struct StrEnumTraits<SearchType> {
  static constexpr std::string_view name = "SearchType";
  static constexpr std::array members{std::pair{SearchType::NORMAL, std::string_view("normal")},
                                      std::pair{SearchType::SMART, std::string_view("smart")},
                                      std::pair{SearchType::WEB, std::string_view("web")}};
};

}  // namespace vora_plugin
