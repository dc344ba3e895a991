/*
 * Implements a dynamically typed value with its list and map containers, and the equality, truth
 * and text rules over them. List and Map reach their contents through a shared data pointer, so
 * equality can stop early when two handles point at the same data. Map storage is picked by entry
 * count: small maps get a block that holds both the map and its first entry buffer, which
 * RoomFirstAllocator hands out. Value accessors check the kind held by the variant and throw
 * TypeError on a mismatch; the functions that walk values switch on the kind first, then use the
 * matching accessor.
 */
#include "vora_plugin/core/value.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "vora_plugin/core/detail/insertion_ordered_map.hpp"

namespace vora_plugin {

namespace detail {

struct ListData {
  std::vector<Value> items;
};

// The first buffer of a map's entries can be room inside the map's own
// allocation, so that a small map built with `Map::with_room` costs one
// allocation rather than two. The room is handed out while it is free and
// fits; anything larger, or a second buffer while the room is taken, comes
// from the heap.
struct EntryRoom {
  void* bytes = nullptr;
  std::size_t size = 0;
  bool in_use = false;
};

// When a vector outgrows the room, it asks for the new buffer while the old one is still held, so
// in_use sends that request to the heap; releasing the old buffer then frees the room. A later
// request that fits may take the room again. The allocator does not own the room, which must
// outlive every buffer taken from it.
template <class T>
class RoomFirstAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::false_type;

  RoomFirstAllocator() noexcept = default;
  explicit RoomFirstAllocator(EntryRoom* room) noexcept : room_(room) {}
  // Containers may rebind the allocator to another type; the converted one points at the same
  // EntryRoom and so sees the same in_use flag.
  template <class U>
  RoomFirstAllocator(const RoomFirstAllocator<U>& other) noexcept : room_(other.room()) {}

  T* allocate(std::size_t n) {
    if (room_ != nullptr && !room_->in_use && n * sizeof(T) <= room_->size) {
      room_->in_use = true;
      return static_cast<T*>(room_->bytes);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    // The address tells the two sources apart. Room memory belongs to the enclosing object, so
    // passing it to std::allocator would free a pointer the heap never gave out.
    if (room_ != nullptr && p == room_->bytes) {
      room_->in_use = false;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }

  // A copied map has room of its own, or none.
  RoomFirstAllocator select_on_container_copy_construction() const noexcept { return {}; }

  EntryRoom* room() const noexcept { return room_; }
  // Equal allocators must be able to free each other's buffers. Two without room qualify, as both
  // use the heap; two with different rooms do not, which is also why is_always_equal is false.
  friend bool operator==(const RoomFirstAllocator& a, const RoomFirstAllocator& b) noexcept {
    return a.room_ == b.room_;
  }

 private:
  EntryRoom* room_ = nullptr;
};

struct MapData {
  MapData() = default;
  explicit MapData(EntryRoom* room) : entries(RoomFirstAllocator<Map::Entry>(room)) {}
  // Never moved or copied whole: a moved vector would keep pointing into the
  // room of the map it came from.
  MapData(const MapData&) = delete;
  MapData& operator=(const MapData&) = delete;

  InsertionOrderedMap<std::string, Value, StringHash, std::equal_to<>,
                      RoomFirstAllocator<Map::Entry>>
      entries;
};

// Room for N entries, placed before the map so that it outlives the entries.
template <std::size_t N>
struct EntryStorage {
  // room stores the address of this object's own bytes, so a copy would point into the original;
  // copying is deleted for that reason.
  EntryStorage() noexcept : room{bytes, sizeof bytes, false} {}
  EntryStorage(const EntryStorage&) = delete;
  EntryStorage& operator=(const EntryStorage&) = delete;

  alignas(Map::Entry) std::byte bytes[N * sizeof(Map::Entry)];
  EntryRoom room;
};

// The base order matters: EntryStorage is built before MapData, which needs the room's address,
// and destroyed after it, when the entries no longer use the bytes.
template <std::size_t N>
struct MapDataWithRoom final : private EntryStorage<N>, MapData {
  // Reserving N entries at once claims the whole room; growing step by step would take it for a
  // smaller buffer and send the next one to the heap.
  MapDataWithRoom() : EntryStorage<N>(), MapData(&this->room) { entries.reserve(N); }
};

// Maps of up to this many entries are made in one allocation.
constexpr std::size_t kMaxRoom = 8;

// make_shared puts the control block, the room and the map in one allocation. The returned pointer
// is to the base MapData, yet the control block still destroys the full MapDataWithRoom, so no
// virtual destructor is needed.
template <std::size_t N>
std::shared_ptr<MapData> make_with_room() {
  return std::make_shared<MapDataWithRoom<N>>();
}

// N runs from 0 to kMaxRoom - 1, so the + 1 yields makers for 1 to 8 entries.
template <std::size_t... N>
constexpr auto room_makers(std::index_sequence<N...>) {
  return std::array<std::shared_ptr<MapData> (*)(), sizeof...(N)>{&make_with_room<N + 1>...};
}

// kRoomMakers[n - 1] makes a map with room for n entries.
constexpr auto kRoomMakers = room_makers(std::make_index_sequence<kMaxRoom>());

// A count of 3 picks kRoomMakers[2], which is make_with_room<3>. A count of 0 would index below
// the table and 9 past its end, so both take the plain MapData, whose entries live on the heap.
std::shared_ptr<MapData> make_map_data(std::size_t count) {
  if (count == 0 || count > kMaxRoom) {
    auto data = std::make_shared<MapData>();
    data->entries.reserve(count);
    return data;
  }
  return kRoomMakers[count - 1]();
}

}  // namespace detail

// ---- List ------------------------------------------------------------------

List::List() : data_(std::make_shared<detail::ListData>()) {}
List::List(std::initializer_list<Value> items) : List(std::vector<Value>(items)) {}
List::List(std::vector<Value> items)
    : data_(std::make_shared<detail::ListData>(detail::ListData{std::move(items)})) {}

std::size_t List::size() const noexcept { return data_->items.size(); }
bool List::empty() const noexcept { return data_->items.empty(); }

const Value& List::at(std::size_t index) const {
  if (index >= data_->items.size()) {
    throw IndexError("list index " + std::to_string(index) + " out of range (size " +
                     std::to_string(data_->items.size()) + ")");
  }
  return data_->items[index];
}
// Casting const away is allowed here because the items are reached through a non-const list and
// are not const objects themselves.
Value& List::at(std::size_t index) {
  return const_cast<Value&>(static_cast<const List&>(*this).at(index));
}
// Bounds-checked like at(), unlike the operator of std::vector: a bad index throws IndexError.
const Value& List::operator[](std::size_t index) const { return at(index); }
void List::push_back(Value value) { data_->items.push_back(std::move(value)); }

// These iterators are raw pointers into the vector, so a push_back that reallocates leaves them
// dangling.
const Value* List::begin() const noexcept { return data_->items.data(); }
const Value* List::end() const noexcept { return data_->items.data() + data_->items.size(); }
Value* List::begin() noexcept { return data_->items.data(); }
Value* List::end() noexcept { return data_->items.data() + data_->items.size(); }

// Copies the vector into a new ListData, so a later push_back on one list does not show in the
// other.
List List::shallow_copy() const { return List(data_->items); }

// Lists sharing their data are equal without looking at the items, even if one is NaN; separately
// stored lists holding NaN compare unequal.
bool operator==(const List& a, const List& b) {
  return a.data_ == b.data_ || a.data_->items == b.data_->items;
}

// ---- Map -------------------------------------------------------------------

Map::Map() : data_(std::make_shared<detail::MapData>()) {}
// Room is sized from the number of entries given, before any is set. Elements of an
// initializer_list are const, so keys and values are copied in.
Map::Map(std::initializer_list<Entry> entries) : data_(detail::make_map_data(entries.size())) {
  for (const auto& entry : entries) set(entry.first, entry.second);
}

Map Map::with_room(std::size_t count) {
  // Starting from nullptr avoids building a default MapData just to discard it. The real data must
  // be in place before any method runs, as they dereference data_ unchecked.
  Map map(nullptr);
  map.data_ = detail::make_map_data(count);
  return map;
}

void Map::reserve(std::size_t count) { data_->entries.reserve(count); }

std::size_t Map::size() const noexcept { return data_->entries.size(); }
bool Map::empty() const noexcept { return data_->entries.empty(); }
bool Map::contains(std::string_view key) const noexcept { return data_->entries.contains(key); }

const Value* Map::find(std::string_view key) const noexcept { return data_->entries.find(key); }
Value* Map::find(std::string_view key) noexcept { return data_->entries.find(key); }

const Value& Map::at(std::string_view key) const {
  if (const Value* value = find(key)) return *value;
  throw KeyError(std::string(key));
}
Value& Map::at(std::string_view key) {
  return const_cast<Value&>(static_cast<const Map&>(*this).at(key));
}

// The fallback stands in for a missing key only: a key stored with a null value returns that null.
Value Map::get(std::string_view key, Value fallback) const {
  if (const Value* value = find(key)) return *value;
  return fallback;
}
Value Map::get(std::string_view key) const { return get(key, Value()); }

void Map::set(std::string key, Value value) {
  data_->entries.set(std::move(key), std::move(value));
}
bool Map::erase(std::string_view key) { return data_->entries.erase(key); }
void Map::clear() { data_->entries.clear(); }

const Map::Entry* Map::begin() const noexcept { return data_->entries.begin(); }
const Map::Entry* Map::end() const noexcept { return data_->entries.end(); }

std::vector<std::string> Map::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& entry : *this) out.push_back(entry.first);
  return out;
}

std::vector<Value> Map::values() const {
  std::vector<Value> out;
  out.reserve(size());
  for (const auto& entry : *this) out.push_back(entry.second);
  return out;
}

// room is spare capacity for entries the caller will add: 3 entries with room 2 get a five-entry
// block, while 7 with room 2 exceed kMaxRoom and go to the heap.
Map Map::shallow_copy(std::size_t room) const {
  Map copy = with_room(size() + room);
  // The entries are assigned, not the data pointer, so the maps stay independent.
  // RoomFirstAllocator does not ask to be propagated on assignment, so a standard container keeps
  // its own allocator and room.
  copy.data_->entries = data_->entries;
  return copy;
}

// Insertion order is ignored: {x: 1, y: 2} equals {y: 2, x: 1}. With equal sizes and unique keys,
// finding each key of a in b is enough, and b needs no walk of its own.
bool operator==(const Map& a, const Map& b) {
  if (a.data_ == b.data_) return true;
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

// ---- Value -----------------------------------------------------------------

namespace {
// Being noreturn lets the accessors end with this call instead of a return value.
[[noreturn]] void wrong_kind(std::string_view expected, Value::Kind got) {
  throw TypeError("expected " + std::string(expected) + ", got " + std::string(kind_name(got)));
}
}  // namespace

bool Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&data_)) return *b;
  wrong_kind("bool", kind());
}
std::int64_t Value::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  wrong_kind("int", kind());
}
// Widens an int to double, rounding where the magnitude is above 2^53 and has no exact double. The
// reverse is refused: as_int throws on a float.
double Value::as_float() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  wrong_kind("float", kind());
}
const std::string& Value::as_string() const& {
  if (const auto* s = std::get_if<std::string>(&data_)) return *s;
  wrong_kind("str", kind());
}
const List& Value::as_list() const& {
  if (const auto* l = std::get_if<List>(&data_)) return *l;
  wrong_kind("list", kind());
}
const Map& Value::as_map() const& {
  if (const auto* m = std::get_if<Map>(&data_)) return *m;
  wrong_kind("dict", kind());
}
const ObjectRef& Value::as_object() const& {
  if (const auto* o = std::get_if<ObjectRef>(&data_)) return *o;
  wrong_kind("object", kind());
}
const Class& Value::as_class() const& {
  if (const auto* c = std::get_if<Class>(&data_)) return *c;
  wrong_kind("class", kind());
}

// Numbers compare across kinds, so int 1 equals float 1.0, but bool true does not equal int 1. Two
// ints are compared as integers to stay exact: 9007199254740993 and 9007199254740992 differ,
// though they would be the same once converted to double.
bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  const K ka = a.kind();
  const K kb = b.kind();
  const bool a_num = ka == K::Int || ka == K::Float;
  const bool b_num = kb == K::Int || kb == K::Float;
  if (a_num && b_num) {
    if (ka == K::Int && kb == K::Int) return a.as_int() == b.as_int();
    return a.as_float() == b.as_float();
  }
  if (ka != kb) return false;
  return a.data_ == b.data_;
}

// These names end up in TypeError messages, where strings and maps appear as "str" and "dict".
std::string_view kind_name(Value::Kind kind) noexcept {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::String:
      return "str";
    case Value::Kind::List:
      return "list";
    case Value::Kind::Map:
      return "dict";
    case Value::Kind::Object:
      return "object";
    case Value::Kind::Class:
      return "class";
  }
  return "unknown";
}

// Zero, empty strings and containers, null and null objects are false; NaN is true, since it
// differs from 0.0. Each accessor is called under its own kind, so its TypeError cannot escape
// this noexcept function.
bool truthy(const Value& value) noexcept {
  switch (value.kind()) {
    case Value::Kind::Null:
      return false;
    case Value::Kind::Bool:
      return value.as_bool();
    case Value::Kind::Int:
      return value.as_int() != 0;
    case Value::Kind::Float:
      return value.as_float() != 0.0;
    case Value::Kind::String:
      return !value.if_string()->empty();
    case Value::Kind::List:
      return !value.if_list()->empty();
    case Value::Kind::Map:
      return !value.if_map()->empty();
    case Value::Kind::Object:
      return value.as_object() != nullptr;
    case Value::Kind::Class:
      return true;
  }
  return false;
}

namespace {

void append_double(std::string& out, double d) {
  // NaN and infinity are handled first, or the check at the end would turn them into "nan.0" and
  // "inf.0". The sign of a NaN is dropped.
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[64];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double. It adds no terminating null, so the length comes from end.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out += text;
  // Keeps floats distinct from ints: 3.0 comes out of to_chars as "3" and becomes "3.0", while
  // 1e+30 already has an exponent and is left alone.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Escapes quotes and backslashes, so a"b is written as "a\"b"; other characters, line breaks among
// them, pass through unchanged.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// nested is true for anything inside a list or map and decides whether strings are quoted: the
// string a alone prints as a, but in a list as ["a"].
void append_text(std::string& out, const Value& value, bool nested) {
  switch (value.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(value.as_int());
      return;
    case Value::Kind::Float:
      append_double(out, value.as_float());
      return;
    case Value::Kind::String:
      if (nested) {
        append_quoted(out, value.as_string());
      } else {
        out += value.as_string();
      }
      return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : value.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_text(out, item, true);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.as_map()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, key);
        out += ": ";
        append_text(out, item, true);
      }
      out += '}';
      return;
    }
    case Value::Kind::Object: {
      const auto& object = value.as_object();
      out += '<';
      // A null object has no class to name and prints as "<null object>".
      out += object ? object->dynamic_class().name() : std::string("null");
      out += " object>";
      return;
    }
    case Value::Kind::Class:
      out += "<class ";
      out += value.as_class().name();
      out += '>';
      return;
  }
}

}  // namespace

// A top-level string is returned directly, with the same unquoted result append_text would give.
std::string to_text(const Value& value) {
  if (const auto* s = value.if_string()) return *s;
  std::string out;
  append_text(out, value, false);
  return out;
}

}  // namespace vora_plugin
