// The members of SqlStorage (vora_plugin/storage/sql_storage.hpp): each
// operation handed to the shared implementation, sql::SqlCore, over the
// backend's database. A backend's source file includes this once and
// instantiates SqlStorage for its database type.
#pragma once

#include <memory>
#include <utility>

#include "storage/common/sql_core.hpp"
#include "vora_plugin/storage/sql_storage.hpp"

namespace vora_plugin::storage {

// Takes over ownership of the database by moving the unique_ptr into db_. The pointer must not be
// null: the operations below dereference db_ directly, and nothing here replaces it later.
template <class Database>
SqlStorage<Database>::SqlStorage(std::unique_ptr<Database> db) : db_(std::move(db)) {}

// Defaulted here rather than in the class body, because destroying a unique_ptr needs the complete
// Database type. Code that only names the class can then work with a forward declaration of the
// database.
template <class Database>
SqlStorage<Database>::~SqlStorage() = default;

// Unlike the other operations that take a trailing Map, this one names it and passes it on, so
// extra options given at creation reach the core.
template <class Database>
Value SqlStorage<Database>::do_create_conversation(const std::string& user_id,
                                                   const std::string& conversation_title,
                                                   const std::string& chatbot_id,
                                                   const Map& kwargs) {
  // The SqlCore is a temporary built over *db_ and destroyed at the end of this statement. Nothing
  // kept in its own members carries over to the next call, so state that must last belongs in the
  // database object. The same pattern is used by the methods below.
  return sql::SqlCore<Database>(*db_).create_conversation(user_id, conversation_title, chatbot_id,
                                                          kwargs);
}
// The trailing Map is left unnamed because its contents are dropped. An option placed there has no
// effect until the parameter is named and passed to the core.
template <class Database>
Value SqlStorage<Database>::do_get_conversation(const std::string& user_id,
                                                const std::string& conversation_id, const Map&) {
  return sql::SqlCore<Database>(*db_).get_conversation(user_id, conversation_id);
}
// The three optionals are forwarded as they are, so an absent filter, cursor or limit arrives as
// nullopt and no default is filled in here. An empty chatbot list stays distinct from no list at
// all.
template <class Database>
std::vector<Value> SqlStorage<Database>::do_get_conversations(
    const std::string& user_id, const std::string& query,
    std::optional<std::vector<std::string>> chatbot_ids, std::optional<std::string> cursor,
    std::optional<std::int64_t> limit, const Map&) {
  return sql::SqlCore<Database>(*db_).get_conversations(user_id, query, chatbot_ids, cursor, limit);
}
template <class Database>
Value SqlStorage<Database>::do_rename_conversation(const std::string& user_id,
                                                   const std::string& conversation_id,
                                                   const std::string& new_title, const Map&) {
  return sql::SqlCore<Database>(*db_).rename_conversation(user_id, conversation_id, new_title);
}
// Returns nothing, so the caller gets no word on whether a row matched. An exception from the core
// passes straight through, as there is no handler at this level.
template <class Database>
void SqlStorage<Database>::do_delete_conversation(const std::string& user_id,
                                                  const std::string& conversation_id, const Map&) {
  sql::SqlCore<Database>(*db_).delete_conversation(user_id, conversation_id);
}
// Selects by chatbot rather than by conversation. Both delete methods take two strings, so passing
// a conversation id here would compile and be treated as a chatbot id.
template <class Database>
void SqlStorage<Database>::do_delete_conversations(const std::string& user_id,
                                                   const std::string& chatbot_id, const Map&) {
  sql::SqlCore<Database>(*db_).delete_conversations(user_id, chatbot_id);
}
// The whole message list goes down in one core call rather than one call per message. Missing
// attachments (nullopt) and an empty Map remain different inputs.
template <class Database>
std::vector<Value> SqlStorage<Database>::do_save_message(const std::string& user_id,
                                                         const std::string& conversation_id,
                                                         const List& message_list,
                                                         std::optional<Map> attachments,
                                                         const Map&) {
  return sql::SqlCore<Database>(*db_).save_message(user_id, conversation_id, message_list,
                                                   attachments);
}
template <class Database>
Value SqlStorage<Database>::do_get_message_by_id(const std::string& message_id, const Map&) {
  return sql::SqlCore<Database>(*db_).get_message_by_id(message_id);
}
// Looks up by message ids alone: no user or conversation id is part of the request, in contrast to
// do_get_messages.
template <class Database>
std::vector<Value> SqlStorage<Database>::do_get_messages_by_ids(
    const std::vector<std::string>& message_ids, const Map&) {
  return sql::SqlCore<Database>(*db_).get_messages_by_ids(message_ids);
}
// The limit and the time bound are independent, so either can be given without the other. The
// bound is passed as a system_clock time_point, with no conversion to a stored format here.
template <class Database>
std::vector<Value> SqlStorage<Database>::do_get_messages(
    const std::string& user_id, const std::string& conversation_id,
    std::optional<std::int64_t> limit,
    std::optional<std::chrono::system_clock::time_point> max_timestamp, const Map&) {
  return sql::SqlCore<Database>(*db_).get_messages(user_id, conversation_id, limit, max_timestamp);
}
// Hands results back through the caller's vector instead of a return value. The vector is not
// cleared at this level, and the limit is a plain integer, so the caller must always choose one.
template <class Database>
void SqlStorage<Database>::do_get_history_window(const std::string& user_id,
                                                 const std::string& conversation_id,
                                                 std::int64_t limit, std::vector<HistoryEntry>& out,
                                                 const Map&) {
  sql::SqlCore<Database>(*db_).get_history_window(user_id, conversation_id, limit, out);
}
// Two Maps with different roles: metadata_ is the data to store and is forwarded, while the second
// holds options and is ignored. Swapping them at a call site would still compile.
template <class Database>
Value SqlStorage<Database>::do_update_message_metadata(const std::string& message_id,
                                                       const Map& metadata_, const Map&) {
  return sql::SqlCore<Database>(*db_).update_message_metadata(message_id, metadata_);
}
// Both id lists are forwarded even when empty, so what an empty list selects is settled in the
// core, not here.
template <class Database>
void SqlStorage<Database>::do_delete_messages(const std::string& user_id,
                                              const std::vector<std::string>& message_ids,
                                              const std::vector<std::string>& chatbot_ids,
                                              const Map&) {
  sql::SqlCore<Database>(*db_).delete_messages(user_id, message_ids, chatbot_ids);
}
template <class Database>
Value SqlStorage<Database>::do_create_conversation_document(const std::string& conversation_id,
                                                            const std::string& status,
                                                            const std::string& file_hash,
                                                            const Map&) {
  return sql::SqlCore<Database>(*db_).create_document(conversation_id, status, file_hash);
}
template <class Database>
Value SqlStorage<Database>::do_get_conversation_document(const std::string& document_id,
                                                         const Map&) {
  return sql::SqlCore<Database>(*db_).get_document(document_id);
}
// The status and chunk count must be supplied on each update, while message and object_key may be
// absent and are then passed on as nullopt.
template <class Database>
Value SqlStorage<Database>::do_update_conversation_document(
    const std::string& document_id, const std::string& status, std::int64_t number_of_chunks,
    std::optional<std::string> message, std::optional<std::string> object_key, const Map&) {
  return sql::SqlCore<Database>(*db_).update_document(document_id, status, number_of_chunks,
                                                      message, object_key);
}
template <class Database>
void SqlStorage<Database>::do_save_feedback(const std::string& user_id,
                                            const std::string& message_id,
                                            const std::string& feedback, const Map&) {
  sql::SqlCore<Database>(*db_).save_feedback(user_id, message_id, feedback);
}
// The mappings come from the caller and are not loaded here. do_get_mappings_by_conversation_id
// returns the same vector type that this parameter takes.
template <class Database>
Value SqlStorage<Database>::do_get_deanonymized_message(
    const std::string& user_id, const std::string& conversation_id, const std::string& message_id,
    bool is_anonymized, const std::vector<Value>& mappings, const Map&) {
  return sql::SqlCore<Database>(*db_).get_deanonymized_message(user_id, conversation_id, message_id,
                                                               is_anonymized, mappings);
}
// Here the mappings are optional, unlike in the single-message form, and nullopt reaches the core
// unchanged. No user or conversation id is passed beside the messages.
template <class Database>
std::vector<Value> SqlStorage<Database>::do_get_deanonymized_messages(
    const std::vector<Value>& messages, bool is_anonymized,
    std::optional<std::vector<Value>> mappings, const Map&) {
  return sql::SqlCore<Database>(*db_).get_deanonymized_messages(messages, is_anonymized, mappings);
}
template <class Database>
std::vector<Value> SqlStorage<Database>::do_get_mappings_by_conversation_id(
    const std::string& conversation_id) {
  return sql::SqlCore<Database>(*db_).get_mappings(conversation_id);
}
// Four strings in a row give the compiler no way to catch a mix-up: the anonymized value comes
// before the original pii_value.
template <class Database>
Value SqlStorage<Database>::do_create_mapping(const std::string& conversation_id,
                                              const std::string& pii_type,
                                              const std::string& anonymized_value,
                                              const std::string& pii_value) {
  return sql::SqlCore<Database>(*db_).create_mapping(conversation_id, pii_type, anonymized_value,
                                                     pii_value);
}
template <class Database>
void SqlStorage<Database>::do_update_mapping(const std::string& conversation_id, bool is_anonymized,
                                             const MappingDataType& mapping_data_type) {
  sql::SqlCore<Database>(*db_).update_mapping(conversation_id, is_anonymized, mapping_data_type);
}

template <class Database>
UserKeyRecord SqlStorage<Database>::add_user_key(const UserKeyRecord& record) {
  return sql::SqlCore<Database>(*db_).add_user_key(record);
}
// The result may hold no record, so callers must test the optional before reading it.
template <class Database>
std::optional<UserKeyRecord> SqlStorage<Database>::find_user_key(const std::string& key_id) {
  return sql::SqlCore<Database>(*db_).find_user_key(key_id);
}
template <class Database>
bool SqlStorage<Database>::revoke_user_key(const std::string& key_id) {
  return sql::SqlCore<Database>(*db_).revoke_user_key(key_id);
}
template <class Database>
std::int64_t SqlStorage<Database>::count_user_keys() {
  return sql::SqlCore<Database>(*db_).count_user_keys();
}
// A nullopt user_id is forwarded as such and is not the same request as an empty string.
template <class Database>
std::vector<UserKeyRecord> SqlStorage<Database>::list_user_keys(
    const std::optional<std::string>& user_id) {
  return sql::SqlCore<Database>(*db_).list_user_keys(user_id);
}
// The time of use is supplied by the caller; no clock is read here.
template <class Database>
bool SqlStorage<Database>::mark_user_key_used(const std::string& key_id, Timestamp at) {
  return sql::SqlCore<Database>(*db_).mark_user_key_used(key_id, at);
}

// The request goes down as one core call, with no separate read and write at this level. The four
// integers share a type, so their order matters: a call with 0, 60, 1, 10 means a window from 0 to
// 60, an amount of 1 and a ceiling of 10.
template <class Database>
CounterTake SqlStorage<Database>::take_from_counter(const std::string& subject,
                                                    std::int64_t window_start,
                                                    std::int64_t window_end, std::int64_t amount,
                                                    std::int64_t ceiling) {
  return sql::SqlCore<Database>(*db_).take_from_counter(subject, window_start, window_end, amount,
                                                        ceiling);
}
// The time is passed on without unit conversion, so it must use the same scale as the window
// bounds given to take_from_counter.
template <class Database>
std::int64_t SqlStorage<Database>::drop_counters_before(std::int64_t time) {
  return sql::SqlCore<Database>(*db_).drop_counters_before(time);
}
template <class Database>
std::int64_t SqlStorage<Database>::stored_message_bytes(
    const std::string& user_id, const std::optional<std::string>& chatbot_id) {
  return sql::SqlCore<Database>(*db_).stored_message_bytes(user_id, chatbot_id);
}
// Forwards the batch whole, including an empty one, rather than looping over the records here.
template <class Database>
void SqlStorage<Database>::add_usage(const std::vector<UsageRecord>& records) {
  sql::SqlCore<Database>(*db_).add_usage(records);
}
template <class Database>
std::vector<UsageRecord> SqlStorage<Database>::find_usage(const UsageFilter& filter) {
  return sql::SqlCore<Database>(*db_).find_usage(filter);
}

}  // namespace vora_plugin::storage
