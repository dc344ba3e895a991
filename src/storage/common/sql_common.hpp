// What the SQL storages share: identifiers, times, cursors, and the checking
// and conversion of the values their operations take. Internal to them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vora_plugin/core/json.hpp"
#include "vora_plugin/core/str_enum.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/storage/base_chat_history_storage.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace vora_plugin::storage::sql {

/// The schema version this code writes and reads: 1 the chat history and
/// mappings, 2 adds the user keys, 3 their names, expiry, chatbots and last
/// use, 4 the daily usage rows, 5 the user keys' limits and the limit counters.
inline constexpr std::int64_t kSchemaVersion = 5;

/// A fresh identifier: 128 random bits as 32 hexadecimal digits.
inline std::string new_id() {
  // One engine per thread, seeded on that thread's first call, so drawing an identifier needs no
  // lock and threads share no generator state.
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  static constexpr char digits[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int half = 0; half < 2; ++half) {
    // Each half draws 64 bits and spends them four at a time, lowest first: 16 digits per half, 32
    // in total. A draw ending in 0x2F writes 'f' and then '2'.
    std::uint64_t bits = engine();
    for (int i = 0; i < 16; ++i, bits >>= 4) id[half * 16 + i] = digits[bits & 0xF];
  }
  return id;
}

// Times are stored as whole microseconds since the epoch. The cast truncates, so a finer clock
// loses its remainder and a time read back may differ slightly from the one passed in.
inline std::int64_t to_micros(Timestamp time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}
inline Timestamp from_micros(std::int64_t micros) {
  return Timestamp(
      std::chrono::duration_cast<Timestamp::duration>(std::chrono::microseconds(micros)));
}
inline std::int64_t now_micros() { return to_micros(std::chrono::system_clock::now()); }

/// `text` with ASCII letters in lower case; what titles and queries are compared by.
inline std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// The cursor of a conversation: its position in the order of creation.
inline std::string encode_cursor(std::int64_t seq) { return "c1." + std::to_string(seq); }
// Reverses `encode_cursor`: "c1.42" gives 4, then 4 * 10 + 2 = 42. Anything without the prefix,
// without digits or with another character, a minus sign included, ends at the throw.
inline std::int64_t decode_cursor(const std::string& cursor) {
  constexpr std::string_view prefix = "c1.";
  // At most 18 digits are accepted. The largest such number, 999999999999999999, fits in 64 bits,
  // so the multiplication below can't overflow.
  if (cursor.size() > prefix.size() && cursor.size() <= prefix.size() + 18 &&
      std::string_view(cursor).substr(0, prefix.size()) == prefix) {
    std::int64_t seq = 0;
    bool digits = true;
    for (char c : std::string_view(cursor).substr(prefix.size())) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      seq = seq * 10 + (c - '0');
    }
    if (digits) return seq;
  }
  throw ValueError("malformed conversation cursor");
}

/// The limit of a list, or -1 for none; a negative limit is refused.
inline std::int64_t checked_limit(std::optional<std::int64_t> limit) {
  // -1 can stand for "no limit" because negative input is refused just below. 0 passes through and
  // means no rows.
  if (!limit) return -1;
  if (*limit < 0) throw ValueError("limit must not be negative");
  return *limit;
}

// The comparison is exact, so a status in another letter case is refused.
inline void check_status(const std::string& status) {
  for (const auto& [member, value] : StrEnumTraits<DocumentStatus>::members) {
    if (status == value) return;
  }
  throw ValueError("document status must be one of processing, done, failed");
}

/// One message of a `save_message` call, checked.
struct NewMessage {
  std::string role;
  std::string content;
  Map metadata;
};

// Converts the whole list or throws, so a caller never holds a partly checked batch. An empty list
// gives an empty result.
inline std::vector<NewMessage> new_messages(const List& message_list) {
  std::vector<NewMessage> out;
  out.reserve(message_list.size());
  for (const Value& item : message_list) {
    NewMessage message;
    if (auto object = item.object_as<Message>()) {
      message = {object->role, object->content, object->metadata};
    } else if (const Map* map = item.if_map()) {
      message.role = map->at("role").as_string();
      message.content = map->at("content").as_string();
      // Metadata may be absent or null, and the message then keeps its empty map; role and content
      // have no such fallback.
      if (const Value* metadata = map->find("metadata");
          metadata != nullptr && !metadata->is_null())
        message.metadata = metadata->as_map();
    } else {
      throw TypeError("a message to save must be a Message or a dict, not " +
                      std::string(kind_name(item.kind())));
    }
    // Placed after both branches so that Message objects and dicts meet the same role rule.
    if (message.role != enum_value(MessageRole::USER) &&
        message.role != enum_value(MessageRole::AI))
      throw ValueError("message role must be USER or AI");
    out.push_back(std::move(message));
  }
  return out;
}

/// One mapping of an `update_mapping` call.
struct MappingUpdate {
  std::string pii_type;
  std::string anonymized_value;
  std::string pii_value;
};

// Accepts two shapes. A dict is keyed by the anonymised value, as in {"X1": {"pii_type": "EMAIL",
// "pii_value": "a@b"}}; a list holds AnonymizerMapping objects or dicts naming all three fields.
// Null means no updates, and any other kind throws.
inline std::vector<MappingUpdate> mapping_updates(const Value& data) {
  std::vector<MappingUpdate> out;
  if (const Map* map = data.if_map()) {
    for (const auto& [anonymized_value, pii] : *map) {
      const Map& fields = pii.as_map();
      out.push_back({fields.at("pii_type").as_string(), anonymized_value,
                     fields.at("pii_value").as_string()});
    }
  } else if (const List* list = data.if_list()) {
    for (const Value& item : *list) {
      // Only the three fields an update needs are taken; the object's own id and conversation are
      // ignored.
      if (auto object = item.object_as<AnonymizerMapping>()) {
        out.push_back({object->pii_type, object->anonymized_value, object->pii_value});
      } else {
        const Map& fields = item.as_map();
        out.push_back({fields.at("pii_type").as_string(), fields.at("anonymized_value").as_string(),
                       fields.at("pii_value").as_string()});
      }
    }
  } else if (!data.is_null()) {
    throw TypeError("mapping data must be a dict or a list, not " +
                    std::string(kind_name(data.kind())));
  }
  return out;
}

inline std::string to_json(const Map& map) { return dump_json(map); }
// Text that parses to something other than an object gives an empty map, so the row readers always
// have a map to hand out.
inline Map map_from_json(const std::string& text) {
  Value value = parse_json(text);
  return value.is_map() ? value.as_map() : Map();
}

/// As map_from_json, for the metadata and attachments of messages, which
/// repeat a few texts ("{}", {"is_anonymized":true}, the model and finish
/// reason of an answer): each thread keeps the maps of the texts it parsed
/// last, and a row with one of them gets a new map of the same entries, not
/// a parse. Only maps of scalars are kept, so no two rows share a container.
inline Map message_map_from_json(const std::string& text) {
  constexpr std::size_t kMaxKept = 64;
  constexpr std::size_t kMaxTextBytes = 512;
  thread_local std::unordered_map<std::string, Map> kept;
  if (text.size() > kMaxTextBytes) return map_from_json(text);
  if (const auto found = kept.find(text); found != kept.end()) return found->second.shallow_copy();
  Map map = map_from_json(text);
  for (const auto& [key, value] : map) {
    if (value.is_map() || value.is_list()) return map;
  }
  if (kept.size() >= kMaxKept) kept.clear();
  kept.emplace(text, map.shallow_copy());
  return map;
}

/// What a turn reads of a message's metadata.
struct MessageMeta {
  bool is_anonymized = false;
  bool failed = false;
  std::optional<std::string> tool_call_id;
  Value tool_calls;  // a list, or null
};

/// What a turn reads of the metadata stored as `text`. As with
/// message_map_from_json, each thread keeps that of the few texts it read
/// last (those without tool calls, which are each a text of their own), so
/// that a history of repeated texts is parsed once per thread, not per
/// message.
inline MessageMeta message_meta(const std::string& text) {
  constexpr std::size_t kMaxKept = 64;
  constexpr std::size_t kMaxTextBytes = 512;
  thread_local std::unordered_map<std::string, MessageMeta> kept;
  if (const auto found = kept.find(text); found != kept.end()) return found->second;
  const Map metadata = map_from_json(text);
  const auto flag = [&](const char* name) {
    const Value* value = metadata.find(name);
    return value != nullptr && value->is_bool() && value->as_bool();
  };
  MessageMeta meta{flag("is_anonymized"), flag("failed"), std::nullopt, Value()};
  if (const Value* id = metadata.find("tool_call_id"); id != nullptr && id->is_string())
    meta.tool_call_id = id->as_string();
  if (const Value* calls = metadata.find("tool_calls"); calls != nullptr && calls->is_list())
    meta.tool_calls = *calls;
  if (text.size() <= kMaxTextBytes && !meta.tool_call_id && meta.tool_calls.is_null()) {
    if (kept.size() >= kMaxKept) kept.clear();
    kept.emplace(text, meta);
  }
  return meta;
}

/// A copy of `message` whose content went through the mappings.
inline std::shared_ptr<Message> deanonymized(const Message& message,
                                             const std::vector<Value>& mappings) {
  // Builds a new Message because the argument must stay as it is. A field added to Message has to
  // be added here too, or it would be missing from deanonymised results.
  auto copy = std::make_shared<Message>();
  copy->id = message.id;
  copy->conversation_id = message.conversation_id;
  copy->role = message.role;
  copy->content = deanonymize_text(message.content, mappings);
  copy->metadata = message.metadata.shallow_copy();
  copy->attachments = message.attachments.shallow_copy();
  copy->feedback = message.feedback;
  copy->created_at = message.created_at;
  return copy;
}

}  // namespace vora_plugin::storage::sql
