#include "vora_plugin/core/interned_string.hpp"

#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vora_plugin {

// The process-wide table of interned texts. It holds one reference to each
// text; when it is full, texts that only it still holds are freed, and it
// grows as well unless that freed at least half of it, so that a sweep costs
// O(1) per text interned. It is never destroyed, so that registries torn down
// at exit still find their texts.
struct InternTable {
  using Block = InternedString::Block;

  // A text being looked up, with its hash computed once for the look-up and the block.
  struct Probe {
    std::string_view text;
    std::size_t hash;
  };

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Block* b) const noexcept { return b->hash; }
    std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
  };
  struct Equal {
    using is_transparent = void;
    static std::string_view text(const Block* b) noexcept {
      return {InternedString::text_of(b), b->size};
    }
    bool operator()(const Block* a, const Block* b) const noexcept { return a == b; }
    bool operator()(const Block* a, const Probe& b) const noexcept { return text(a) == b.text; }
    bool operator()(const Probe& a, const Block* b) const noexcept { return a.text == text(b); }
  };

  boost::unordered_flat_set<Block*, Hash, Equal> blocks;

  static InternTable& instance() {
    static InternTable* table = new InternTable;
    return *table;
  }

  static void free_block(Block* block) noexcept {
    block->~Block();
    ::operator delete(static_cast<void*>(block));
  }

  void sweep() {
    boost::unordered::erase_if(blocks, [](Block* block) {
      if (block->refs.load(std::memory_order_acquire) != 1) return false;
      free_block(block);
      return true;
    });
  }

  // Full is judged by capacity: erasures lower the table's own max_load() (its
  // guard against drift), which calls for a rehash in place, not for growth.
  void make_room() {
    const std::size_t full = blocks.bucket_count() / 8 * 7;
    if (blocks.size() < full) return;
    sweep();
    if (2 * blocks.size() >= full) blocks.rehash(2 * blocks.bucket_count());
  }

  Block* intern(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>{}(text);
    if (auto it = blocks.find(Probe{text, hash}); it != blocks.end()) {
      (*it)->refs.fetch_add(1, std::memory_order_relaxed);
      return *it;
    }
    if (text.size() > UINT32_MAX) throw std::length_error("interned text too long");
    make_room();
    void* memory = ::operator new(sizeof(Block) + text.size());
    Block* block = new (memory) Block{{2}, static_cast<std::uint32_t>(text.size()), hash};
    std::memcpy(reinterpret_cast<char*>(block + 1), text.data(), text.size());
    blocks.insert(block);
    return block;
  }
};

InternedString::InternedString(std::string_view text) {
  if (!text.empty()) block_ = InternTable::instance().intern(text);
}

void InternedString::reserve(std::size_t count) {
  InternTable& table = InternTable::instance();
  table.blocks.reserve(table.blocks.size() + count);
}

std::size_t InternedString::table_size() noexcept { return InternTable::instance().blocks.size(); }

void InternedString::release_unused() { InternTable::instance().sweep(); }

}  // namespace vora_plugin
