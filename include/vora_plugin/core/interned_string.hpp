/// @file
/// Interned strings: one immutable copy of each text, shared by every holder.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vora_plugin/export.hpp"

namespace vora_plugin {

/// An immutable string shared by every holder of the same text: copying one
/// copies a pointer, two are equal exactly when they are the same copy, and
/// the hash of the text is computed once. The handler's registries key their
/// chatbots and models by it, so that an id is stored once however many
/// registries name it.
///
/// Making one (`InternedString(text)`) looks the text up in a process-wide
/// table that is not locked: make them on the thread that runs the handler.
/// Copies and releases may happen anywhere.
class VORA_PLUGIN_EXPORT InternedString {
 public:
  /// The empty string; allocates nothing.
  InternedString() noexcept = default;
  /// The one shared copy of `text`, made on first use.
  explicit InternedString(std::string_view text);

  InternedString(const InternedString& other) noexcept : block_(other.block_) { retain(); }
  InternedString(InternedString&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  InternedString& operator=(const InternedString& other) noexcept {
    InternedString(other).swap(*this);
    return *this;
  }
  InternedString& operator=(InternedString&& other) noexcept {
    InternedString(std::move(other)).swap(*this);
    return *this;
  }
  ~InternedString() { release(); }

  void swap(InternedString& other) noexcept { std::swap(block_, other.block_); }

  std::string_view view() const noexcept {
    return block_ == nullptr ? std::string_view() : std::string_view(text_of(block_), block_->size);
  }
  operator std::string_view() const noexcept { return view(); }
  /// A new std::string of the text.
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const noexcept { return size() == 0; }
  /// `std::hash<std::string_view>` of the text, computed when it was interned.
  std::size_t hash() const noexcept { return block_ == nullptr ? empty_hash() : block_->hash; }

  friend bool operator==(const InternedString& a, const InternedString& b) noexcept {
    return a.block_ == b.block_;
  }
  friend bool operator==(const InternedString& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend std::strong_ordering operator<=>(const InternedString& a,
                                          const InternedString& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const InternedString& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

  /// Interned texts in the process's table, unused ones not yet freed included.
  static std::size_t table_size() noexcept;
  /// Frees now the texts that nobody holds any more (the table otherwise frees
  /// them when it is full). Same threading rule as making one.
  static void release_unused();
  /// Makes room for `count` more texts, so that interning them neither grows
  /// nor sweeps the table. Same threading rule as making one.
  static void reserve(std::size_t count);

 private:
  friend struct InternTable;
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    std::size_t hash;
  };
  static const char* text_of(const Block* block) noexcept {
    return reinterpret_cast<const char*>(block + 1);
  }
  static std::size_t empty_hash() noexcept { return std::hash<std::string_view>{}({}); }
  void retain() const noexcept {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  /// The table keeps one reference of its own and frees unused texts when it
  /// is full, so a release is only a decrement.
  void release() noexcept {
    if (block_ != nullptr) block_->refs.fetch_sub(1, std::memory_order_release);
  }

  Block* block_ = nullptr;
};

/// Hashes interned strings by their stored hash and plain texts alike, so that
/// maps keyed by interned strings are searched with a `std::string_view`.
struct VORA_PLUGIN_EXPORT InternedStringHash {
  using is_transparent = void;
  std::size_t operator()(const InternedString& s) const noexcept { return s.hash(); }
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

/// Equality of interned strings and plain texts, for transparent look-ups.
struct VORA_PLUGIN_EXPORT InternedStringEqual {
  using is_transparent = void;
  bool operator()(const InternedString& a, const InternedString& b) const noexcept {
    return a == b;
  }
  bool operator()(const InternedString& a, std::string_view b) const noexcept { return a == b; }
  bool operator()(std::string_view a, const InternedString& b) const noexcept { return b == a; }
};

}  // namespace vora_plugin
