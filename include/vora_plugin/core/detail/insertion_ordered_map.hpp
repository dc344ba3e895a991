/// @file
/// The one insertion-ordered map of the library: dynamic maps, the plugin
/// registry, catalogs and service maps all keep their entries in it.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vora_plugin/core/string_hash.hpp"

namespace vora_plugin::detail {

/// Entries in insertion order. Storing under a present key replaces its value in
/// place; erasing keeps the order of the others. Small maps are searched
/// linearly; from `kIndexThreshold` entries on, a hash index from key to
/// position is kept. Look-ups take any key type that `Hash` and `Equal` accept
/// (a `std::string_view` for string keys), so they allocate nothing. `Alloc`
/// allocates the entries only; the index uses the standard allocator.
template <class Key, class V, class Hash = StringHash, class Equal = std::equal_to<>,
          class Alloc = std::allocator<std::pair<Key, V>>>
class InsertionOrderedMap {
 public:
  using Entry = std::pair<Key, V>;
  using Entries = std::vector<Entry, Alloc>;
  static constexpr std::size_t kIndexThreshold = 12;

  InsertionOrderedMap() = default;
  explicit InsertionOrderedMap(const Alloc& alloc) : entries_(alloc) {}

  /// The position of `key` in insertion order, or -1 when absent.
  template <class K>
  std::ptrdiff_t position(const K& key) const noexcept {
    if (entries_.size() < kIndexThreshold) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (Equal{}(entries_[i].first, key)) return static_cast<std::ptrdiff_t>(i);
      }
      return -1;
    }
    auto it = index_.find(key);
    return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }

  /// The value under `key`, or null. Valid until the map is changed.
  template <class K>
  const V* find(const K& key) const noexcept {
    const std::ptrdiff_t pos = position(key);
    return pos < 0 ? nullptr : &entries_[static_cast<std::size_t>(pos)].second;
  }
  template <class K>
  V* find(const K& key) noexcept {
    const std::ptrdiff_t pos = position(key);
    return pos < 0 ? nullptr : &entries_[static_cast<std::size_t>(pos)].second;
  }
  template <class K>
  bool contains(const K& key) const noexcept {
    return position(key) >= 0;
  }

  /// Stores `value` under `key`: appended when new (true), replaced in place otherwise.
  bool set(Key key, V value) {
    const std::ptrdiff_t pos = position(key);
    if (pos >= 0) {
      entries_[static_cast<std::size_t>(pos)].second = std::move(value);
      return false;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    if (entries_.size() == kIndexThreshold) {
      rebuild_index();
    } else if (entries_.size() > kIndexThreshold) {
      index_.emplace(entries_.back().first, entries_.size() - 1);
    }
    return true;
  }

  /// Removes `key`; false when it was absent.
  template <class K>
  bool erase(const K& key) {
    const std::ptrdiff_t pos = position(key);
    if (pos < 0) return false;
    entries_.erase(entries_.begin() + pos);
    if (!index_.empty()) rebuild_index();
    return true;
  }

  void clear() noexcept {
    entries_.clear();
    index_.clear();
  }
  void reserve(std::size_t count) { entries_.reserve(count); }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  /// Iteration follows insertion order; changing the map invalidates iterators.
  const Entry* begin() const noexcept { return entries_.data(); }
  const Entry* end() const noexcept { return entries_.data() + entries_.size(); }
  const Entries& entries() const noexcept { return entries_; }

 private:
  void rebuild_index() {
    index_.clear();
    if (entries_.size() < kIndexThreshold) return;
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }

  Entries entries_;
  boost::unordered_flat_map<Key, std::size_t, Hash, Equal> index_;
};

}  // namespace vora_plugin::detail
