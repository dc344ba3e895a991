#include "vora_plugin/core/interned_string.hpp"

#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vora_plugin {

// The process-wide table of interned texts. It holds one reference to each
// text; when it has doubled since the last sweep, texts that only it still
// holds are freed. It is never destroyed, so that registries torn down at exit
// still find their texts.
struct InternTable {
  using Block = InternedString::Block;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Block* b) const noexcept { return b->hash; }
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct Equal {
    using is_transparent = void;
    static std::string_view text(const Block* b) noexcept {
      return {InternedString::text_of(b), b->size};
    }
    bool operator()(const Block* a, const Block* b) const noexcept { return a == b; }
    bool operator()(const Block* a, std::string_view b) const noexcept { return text(a) == b; }
    bool operator()(std::string_view a, const Block* b) const noexcept { return a == text(b); }
  };

  boost::unordered_flat_set<Block*, Hash, Equal> blocks;
  std::size_t swept_size = 0;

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
    swept_size = blocks.size();
  }

  Block* intern(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>{}(text);
    if (auto it = blocks.find(text); it != blocks.end()) {
      (*it)->refs.fetch_add(1, std::memory_order_relaxed);
      return *it;
    }
    if (text.size() > UINT32_MAX) throw std::length_error("interned text too long");
    if (blocks.size() >= 2 * swept_size + 256) sweep();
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

std::size_t InternedString::table_size() noexcept { return InternTable::instance().blocks.size(); }

void InternedString::release_unused() { InternTable::instance().sweep(); }

}  // namespace vora_plugin
