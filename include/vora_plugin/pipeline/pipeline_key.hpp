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

#include "vora_plugin/core/detail/insertion_ordered_map.hpp"
#include "vora_plugin/core/string_hash.hpp"
#include "vora_plugin/host/pipeline.hpp"

namespace vora_plugin {

/// The cache key of a pipeline: (chatbot id, model id in text form).
struct PipelineKey {
  std::string chatbot_id;
  std::string model_id;
  friend bool operator==(const PipelineKey&, const PipelineKey&) = default;
};

/// A borrowed pipeline key, for look-ups that allocate nothing.
struct PipelineKeyView {
  std::string_view chatbot_id;
  std::string_view model_id;
};

namespace detail {

struct PipelineKeyHash {
  using is_transparent = void;
  std::size_t operator()(PipelineKeyView key) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(key.chatbot_id);
    return h ^ (std::hash<std::string_view>{}(key.model_id) + 0x9e3779b97f4a7c15ULL + (h << 6) +
                (h >> 2));
  }
  std::size_t operator()(const PipelineKey& key) const noexcept {
    return (*this)(PipelineKeyView{key.chatbot_id, key.model_id});
  }
};

struct PipelineKeyEqual {
  using is_transparent = void;
  static PipelineKeyView view(const PipelineKey& k) noexcept { return {k.chatbot_id, k.model_id}; }
  static PipelineKeyView view(PipelineKeyView k) noexcept { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const PipelineKeyView x = view(a);
    const PipelineKeyView y = view(b);
    return x.chatbot_id == y.chatbot_id && x.model_id == y.model_id;
  }
};

struct PipelineKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const PipelineKeyView x = PipelineKeyEqual::view(a);
    const PipelineKeyView y = PipelineKeyEqual::view(b);
    return x.chatbot_id != y.chatbot_id ? x.chatbot_id < y.chatbot_id : x.model_id < y.model_id;
  }
};

/// A string-keyed hash map searched with `std::string_view`.
template <class V>
using StringMap = boost::unordered_flat_map<std::string, V, StringHash, std::equal_to<>>;

/// A string-keyed map that iterates in insertion order.
template <class V>
using OrderedStringMap = InsertionOrderedMap<std::string, V>;

}  // namespace detail

/// The keys of one chatbot's pipelines: a handful per chatbot, so a sorted vector.
using PipelineKeySet = boost::container::flat_set<PipelineKey, detail::PipelineKeyLess>;
using PipelineCache = boost::unordered_flat_map<PipelineKey, std::shared_ptr<host::Pipeline>,
                                                detail::PipelineKeyHash, detail::PipelineKeyEqual>;

}  // namespace vora_plugin
