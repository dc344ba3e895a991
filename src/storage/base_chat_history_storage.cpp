/*
 * Supplies default bodies for the storage operations of the base class. Lookups, creations and
 * updates answer with a null Value, list queries with an empty vector, and deletes and feedback do
 * nothing, without raising an error. The history window is the one operation with logic of its
 * own: it calls do_get_messages and flattens the records, typed or dict, into HistoryEntry values
 * through two local metadata helpers. What do_get_messages returns therefore decides the window,
 * and with the default body here the window comes out empty.
 */
#include "vora_plugin/storage/base_chat_history_storage.hpp"

#include <string>

#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace vora_plugin {

using TimePoint = std::chrono::system_clock::time_point;

// Hands out one function-local static, built on the first call. The reference stays valid after
// the call, so it can be bound where a kwargs map is expected without a temporary.
const Map& BaseChatHistoryStorage::no_kwargs() {
  static const Map empty;
  return empty;
}

Conversation BaseChatHistoryStorage::do_create_conversation(const std::string&, const std::string&,
                                                            const std::string&, const Map&) {
  return Value();
}

Conversation BaseChatHistoryStorage::do_get_conversation(const std::string&, const std::string&,
                                                         const Map&) {
  return Value();
}

std::vector<Conversation> BaseChatHistoryStorage::do_get_conversations(
    const std::string&, const std::string&, std::optional<std::vector<std::string>>,
    std::optional<std::string>, std::optional<std::int64_t>, const Map&) {
  return {};
}

Conversation BaseChatHistoryStorage::do_rename_conversation(const std::string&, const std::string&,
                                                            const std::string&, const Map&) {
  return Value();
}

void BaseChatHistoryStorage::do_delete_conversation(const std::string&, const std::string&,
                                                    const Map&) {}

void BaseChatHistoryStorage::do_delete_conversations(const std::string&, const std::string&,
                                                     const Map&) {}

// Neither checks nor stores the messages: a list of three yields an empty vector, so the result
// cannot be matched to the input by index.
std::vector<Message> BaseChatHistoryStorage::do_save_message(const std::string&, const std::string&,
                                                             const List&, std::optional<Map>,
                                                             const Map&) {
  return {};
}

Message BaseChatHistoryStorage::do_get_message_by_id(const std::string&, const Map&) {
  return Value();
}

std::vector<Message> BaseChatHistoryStorage::do_get_messages_by_ids(const std::vector<std::string>&,
                                                                    const Map&) {
  return {};
}

std::vector<Message> BaseChatHistoryStorage::do_get_messages(const std::string&, const std::string&,
                                                             std::optional<std::int64_t>,
                                                             std::optional<TimePoint>, const Map&) {
  return {};
}

namespace {

// Gives true for a stored boolean true and nothing else: a missing key, a null, the number 1 or
// the text "true" count as false. The kind is tested before as_bool reads the value.
bool flag_of(const Map& metadata, const char* name) {
  const Value* flag = metadata.find(name);
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

// Fields of the wrong kind are ignored rather than refused. The tool fields are written just when
// present, so `entry` must be freshly made or it would keep old ones.
void read_metadata(const Map& metadata, HistoryEntry& entry) {
  entry.is_anonymized = flag_of(metadata, "is_anonymized");
  entry.failed = flag_of(metadata, "failed");
  if (const Value* id = metadata.find("tool_call_id"); id != nullptr && id->is_string())
    entry.tool_call_id = id->as_string();
  if (const Value* calls = metadata.find("tool_calls"); calls != nullptr && calls->is_list())
    entry.tool_calls = *calls;
}

}  // namespace

// Entries keep the order in which do_get_messages gives its records. The limit is passed on as a
// set value and the time bound as unset, so messages are not filtered by age.
void BaseChatHistoryStorage::do_get_history_window(const std::string& user_id,
                                                   const std::string& conversation_id,
                                                   std::int64_t limit,
                                                   std::vector<HistoryEntry>& out,
                                                   const Map& kwargs) {
  // Lets a caller reuse one vector for several turns without old entries staying in front.
  out.clear();
  for (const Value& record :
       do_get_messages(user_id, conversation_id, limit, std::nullopt, kwargs)) {
    // The entry is added before the kind of the record is known. The reference holds until the
    // next emplace_back, which comes in the next round.
    HistoryEntry& entry = out.emplace_back();
    if (auto message = record.object_as<storage::Message>()) {
      entry.role = message->role;
      entry.content = message->content;
      read_metadata(message->metadata, entry);
    } else if (const Map* map = record.if_map()) {
      entry.role = map->at("role").as_string();
      entry.content = map->at("content").as_string();
      // Metadata that is absent or not a map leaves the flags and tool fields at their defaults.
      if (const Value* metadata = map->find("metadata");
          metadata != nullptr && metadata->is_map()) {
        read_metadata(metadata->as_map(), entry);
      }
    } else {
      // Drops the entries converted so far and the blank one just added. If the third record is a
      // number, two finished entries and one blank go before the throw.
      out.clear();
      throw TypeError("a message of get_messages must be a Message or a dict, not " +
                      std::string(kind_name(record.kind())));
    }
  }
}

Message BaseChatHistoryStorage::do_update_message_metadata(const std::string&, const Map&,
                                                           const Map&) {
  return Value();
}

void BaseChatHistoryStorage::do_delete_messages(const std::string&, const std::vector<std::string>&,
                                                const std::vector<std::string>&, const Map&) {}

ConversationDocument BaseChatHistoryStorage::do_create_conversation_document(const std::string&,
                                                                             const std::string&,
                                                                             const std::string&,
                                                                             const Map&) {
  return Value();
}

ConversationDocument BaseChatHistoryStorage::do_get_conversation_document(const std::string&,
                                                                          const Map&) {
  return Value();
}

ConversationDocument BaseChatHistoryStorage::do_update_conversation_document(
    const std::string&, const std::string&, std::int64_t, std::optional<std::string>,
    std::optional<std::string>, const Map&) {
  return Value();
}

void BaseChatHistoryStorage::do_save_feedback(const std::string&, const std::string&,
                                              const std::string&, const Map&) {}

Message BaseChatHistoryStorage::do_get_deanonymized_message(const std::string&, const std::string&,
                                                            const std::string&, bool,
                                                            const std::vector<AnonymizerMapping>&,
                                                            const Map&) {
  return Value();
}

std::vector<Message> BaseChatHistoryStorage::do_get_deanonymized_messages(
    const std::vector<Message>&, bool, std::optional<std::vector<AnonymizerMapping>>, const Map&) {
  return {};
}

}  // namespace vora_plugin
