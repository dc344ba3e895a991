// The do_ functions of a SQL storage class, each handing its operation to
// the shared implementation (an sql::SqlCore over the class's database
// `db_`). Expanded once in each backend's source file.
#pragma once

// Generates the out-of-class definitions of a storage class's do_ functions, each a single call on
// a temporary sql::SqlCore built over the object's database. Control runs from the do_ function
// into the core and straight back: results are returned as they come, and exceptions pass through,
// as nothing here catches them. The core lasts only for the one call, so whatever has to survive
// between operations must live in the database object behind db_. The second macro uses the first
// inside its body, so both have to be defined where the second is expanded.
#define VORA_SQL_CORE ::vora_plugin::storage::sql::SqlCore<Database>(*db_)

// Storage must be an ordinary class that declares these functions with the same signatures. A
// class template would need a template header before each definition, and none is written here.
// The return types come before `Storage::` and are therefore looked up in the surrounding
// namespace, so Value has to be visible there and not just inside the class. The definitions are
// not inline: expanding them for the same class in two source files would define each function
// twice and break the link.
#define VORA_SQL_STORAGE_FORWARDERS(Storage)                                                       \
  Value Storage::do_create_conversation(const std::string& user_id,                                \
                                        const std::string& conversation_title,                     \
                                        const std::string& chatbot_id, const Map&) {               \
    return VORA_SQL_CORE.create_conversation(user_id, conversation_title, chatbot_id);             \
  }                                                                                                \
  Value Storage::do_get_conversation(const std::string& user_id,                                   \
                                     const std::string& conversation_id, const Map&) {             \
    return VORA_SQL_CORE.get_conversation(user_id, conversation_id);                               \
  }                                                                                                \
  std::vector<Value> Storage::do_get_conversations(                                                \
      const std::string& user_id, const std::string& query,                                        \
      std::optional<std::vector<std::string>> chatbot_ids, std::optional<std::string> cursor,      \
      std::optional<std::int64_t> limit, const Map&) {                                             \
    return VORA_SQL_CORE.get_conversations(user_id, query, chatbot_ids, cursor, limit);            \
  }                                                                                                \
  Value Storage::do_rename_conversation(const std::string& user_id,                                \
                                        const std::string& conversation_id,                        \
                                        const std::string& new_title, const Map&) {                \
    return VORA_SQL_CORE.rename_conversation(user_id, conversation_id, new_title);                 \
  }                                                                                                \
  void Storage::do_delete_conversation(const std::string& user_id,                                 \
                                       const std::string& conversation_id, const Map&) {           \
    VORA_SQL_CORE.delete_conversation(user_id, conversation_id);                                   \
  }                                                                                                \
  void Storage::do_delete_conversations(const std::string& user_id, const std::string& chatbot_id, \
                                        const Map&) {                                              \
    VORA_SQL_CORE.delete_conversations(user_id, chatbot_id);                                       \
  }                                                                                                \
  std::vector<Value> Storage::do_save_message(                                                     \
      const std::string& user_id, const std::string& conversation_id, const List& message_list,    \
      std::optional<Map> attachments, const Map&) {                                                \
    return VORA_SQL_CORE.save_message(user_id, conversation_id, message_list, attachments);        \
  }                                                                                                \
  Value Storage::do_get_message_by_id(const std::string& message_id, const Map&) {                 \
    return VORA_SQL_CORE.get_message_by_id(message_id);                                            \
  }                                                                                                \
  std::vector<Value> Storage::do_get_messages_by_ids(const std::vector<std::string>& message_ids,  \
                                                     const Map&) {                                 \
    return VORA_SQL_CORE.get_messages_by_ids(message_ids);                                         \
  }                                                                                                \
  std::vector<Value> Storage::do_get_messages(                                                     \
      const std::string& user_id, const std::string& conversation_id,                              \
      std::optional<std::int64_t> limit,                                                           \
      std::optional<std::chrono::system_clock::time_point> max_timestamp, const Map&) {            \
    return VORA_SQL_CORE.get_messages(user_id, conversation_id, limit, max_timestamp);             \
  }                                                                                                \
  Value Storage::do_update_message_metadata(const std::string& message_id, const Map& metadata_,   \
                                            const Map&) {                                          \
    return VORA_SQL_CORE.update_message_metadata(message_id, metadata_);                           \
  }                                                                                                \
  void Storage::do_delete_messages(const std::string& user_id,                                     \
                                   const std::vector<std::string>& message_ids,                    \
                                   const std::vector<std::string>& chatbot_ids, const Map&) {      \
    VORA_SQL_CORE.delete_messages(user_id, message_ids, chatbot_ids);                              \
  }                                                                                                \
  Value Storage::do_create_conversation_document(const std::string& conversation_id,               \
                                                 const std::string& status,                        \
                                                 const std::string& file_hash, const Map&) {       \
    return VORA_SQL_CORE.create_document(conversation_id, status, file_hash);                      \
  }                                                                                                \
  Value Storage::do_get_conversation_document(const std::string& document_id, const Map&) {        \
    return VORA_SQL_CORE.get_document(document_id);                                                \
  }                                                                                                \
  Value Storage::do_update_conversation_document(                                                  \
      const std::string& document_id, const std::string& status, std::int64_t number_of_chunks,    \
      std::optional<std::string> message, std::optional<std::string> object_key, const Map&) {     \
    return VORA_SQL_CORE.update_document(document_id, status, number_of_chunks, message,           \
                                         object_key);                                              \
  }                                                                                                \
  void Storage::do_save_feedback(const std::string& user_id, const std::string& message_id,        \
                                 const std::string& feedback, const Map&) {                        \
    VORA_SQL_CORE.save_feedback(user_id, message_id, feedback);                                    \
  }                                                                                                \
  Value Storage::do_get_deanonymized_message(const std::string& user_id,                           \
                                             const std::string& conversation_id,                   \
                                             const std::string& message_id, bool is_anonymized,    \
                                             const std::vector<Value>& mappings, const Map&) {     \
    return VORA_SQL_CORE.get_deanonymized_message(user_id, conversation_id, message_id,            \
                                                  is_anonymized, mappings);                        \
  }                                                                                                \
  std::vector<Value> Storage::do_get_deanonymized_messages(                                        \
      const std::vector<Value>& messages, bool is_anonymized,                                      \
      std::optional<std::vector<Value>> mappings, const Map&) {                                    \
    return VORA_SQL_CORE.get_deanonymized_messages(messages, is_anonymized, mappings);             \
  }                                                                                                \
  std::vector<Value> Storage::do_get_mappings_by_conversation_id(                                  \
      const std::string& conversation_id) {                                                        \
    return VORA_SQL_CORE.get_mappings(conversation_id);                                            \
  }                                                                                                \
  Value Storage::do_create_mapping(                                                                \
      const std::string& conversation_id, const std::string& pii_type,                             \
      const std::string& anonymized_value, const std::string& pii_value) {                         \
    return VORA_SQL_CORE.create_mapping(conversation_id, pii_type, anonymized_value, pii_value);   \
  }                                                                                                \
  void Storage::do_update_mapping(const std::string& conversation_id, bool is_anonymized,          \
                                  const MappingDataType& mapping_data_type) {                      \
    VORA_SQL_CORE.update_mapping(conversation_id, is_anonymized, mapping_data_type);               \
  }
