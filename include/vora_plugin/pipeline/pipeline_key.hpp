/// @file
/// The keys of the pipeline cache and the containers of the handler's registries.
#pragma once

#include <boost/container/flat_set.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vora_plugin/core/detail/insertion_ordered_map.hpp"
#include "vora_plugin/core/interned_string.hpp"
#include "vora_plugin/export.hpp"
#include "vora_plugin/host/pipeline.hpp"

namespace vora_plugin {

/// The cache key of a pipeline: (chatbot id, model id in text form). Both ids
/// are interned: every key, key set and registry entry of a chatbot shares one
/// copy of its id, and a model id one copy across chatbots.
struct VORA_PLUGIN_EXPORT PipelineKey {
  InternedString chatbot_id;
  InternedString model_id;

  PipelineKey() = default;
  PipelineKey(InternedString chatbot, InternedString model) noexcept
      : chatbot_id(std::move(chatbot)), model_id(std::move(model)) {}
  /// Interns both ids: make keys on the thread that runs the handler.
  PipelineKey(std::string_view chatbot, std::string_view model)
      : chatbot_id(chatbot), model_id(model) {}

  friend bool operator==(const PipelineKey&, const PipelineKey&) = default;
};

/// A borrowed pipeline key, for look-ups that allocate nothing.
struct VORA_PLUGIN_EXPORT PipelineKeyView {
  std::string_view chatbot_id;
  std::string_view model_id;
};

namespace detail {

inline std::size_t combine_key_hashes(std::size_t chatbot, std::size_t model) noexcept {
  return chatbot ^ (model + 0x9e3779b97f4a7c15ULL + (chatbot << 6) + (chatbot >> 2));
}

/// Hashes stored keys from their ids' stored hashes, without reading the texts.
struct VORA_PLUGIN_EXPORT PipelineKeyHash {
  using is_transparent = void;
  std::size_t operator()(PipelineKeyView key) const noexcept {
    return combine_key_hashes(std::hash<std::string_view>{}(key.chatbot_id),
                              std::hash<std::string_view>{}(key.model_id));
  }
  std::size_t operator()(const PipelineKey& key) const noexcept {
    return combine_key_hashes(key.chatbot_id.hash(), key.model_id.hash());
  }
};

struct VORA_PLUGIN_EXPORT PipelineKeyEqual {
  using is_transparent = void;
  static PipelineKeyView view(const PipelineKey& k) noexcept { return {k.chatbot_id, k.model_id}; }
  static PipelineKeyView view(PipelineKeyView k) noexcept { return k; }
  bool operator()(const PipelineKey& a, const PipelineKey& b) const noexcept { return a == b; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const PipelineKeyView x = view(a);
    const PipelineKeyView y = view(b);
    return x.chatbot_id == y.chatbot_id && x.model_id == y.model_id;
  }
};

struct VORA_PLUGIN_EXPORT PipelineKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const PipelineKeyView x = PipelineKeyEqual::view(a);
    const PipelineKeyView y = PipelineKeyEqual::view(b);
    return x.chatbot_id != y.chatbot_id ? x.chatbot_id < y.chatbot_id : x.model_id < y.model_id;
  }
};

/// A map keyed by interned ids, searched with `std::string_view`.
template <class V>
using IdMap = boost::unordered_flat_map<InternedString, V, InternedStringHash, InternedStringEqual>;

/// A string-keyed map that iterates in insertion order.
template <class V>
using OrderedStringMap = InsertionOrderedMap<std::string, V>;

}  // namespace detail

/// The keys of one chatbot's pipelines: a handful per chatbot, so a sorted vector.
using PipelineKeySet = boost::container::flat_set<PipelineKey, detail::PipelineKeyLess>;
using PipelineCache = boost::unordered_flat_map<PipelineKey, std::shared_ptr<host::Pipeline>,
                                                detail::PipelineKeyHash, detail::PipelineKeyEqual>;

}  // namespace vora_plugin
