/// @file
/// The host's model catalogs: named entries of one kind. The library keeps
/// catalogs and writes them onto plugins; it never calls one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vora_plugin/core/detail/insertion_ordered_map.hpp"
#include "vora_plugin/core/host_object.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin::host {

/// A catalog of entries of type T, in insertion order.
template <class T>
class VORA_PLUGIN_EXPORT BaseCatalog : public HostObject {
 public:
  VORA_CLASS(BaseCatalog, "vora_inference.catalog.catalog", HostObject)

  /// Adds an entry, replacing one of the same name in its place.
  void add(std::string name, T entry) { entries_.set(std::move(name), std::move(entry)); }
  /// The entry named `name`, if any.
  const T* find(std::string_view name) const { return entries_.find(name); }
  const std::vector<std::pair<std::string, T>>& entries() const noexcept {
    return entries_.entries();
  }

 private:
  detail::InsertionOrderedMap<std::string, T> entries_;
};

/// Prompt templates by name (each a map such as {"system": ..., "user": ...}).
class VORA_PLUGIN_EXPORT PromptBuilderCatalog : public BaseCatalog<Map> {
 public:
  VORA_CLASS(PromptBuilderCatalog, "vora_inference.catalog", BaseCatalog<Map>)
};

/// Language-model request processors by name (each a map of settings).
class VORA_PLUGIN_EXPORT LMRequestProcessorCatalog : public BaseCatalog<Map> {
 public:
  VORA_CLASS(LMRequestProcessorCatalog, "vora_inference.catalog", BaseCatalog<Map>)
};

}  // namespace vora_plugin::host
