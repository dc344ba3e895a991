// The operations of the SQL storages, written once against a small database
// interface that each backend provides:
//
//   db.read(f), db.write(f)   run f(tx) in a read or a write transaction,
//                             committed when f returns, rolled back when it throws
//   tx.exec(sql, params)      runs a statement of this file (prepared once per
//                             connection, named by sql.name) and gives its rows
//   tx.exec_dynamic(text, params)
//                             runs a statement whose text depends on a count of
//                             parameters (never on their contents)
//
// Statements are in PostgreSQL's dialect with $n placeholders; a backend may
// translate them. Every value goes in as a parameter: strings as bytes (BYTEA,
// BLOB), so that any byte, NUL included, round-trips and compares exactly.
// Internal to the storage components; a class template so that each backend
// gets its own instance.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/common/sql_common.hpp"

namespace vora_plugin::storage::sql {

/// A bound parameter: null, an integer, bytes, or a list of byte strings (each
/// borrowed for the call). A list is one parameter however long it is: a
/// PostgreSQL BYTEA[], a set that SQLite's `vora_in_list(list, value)` looks in.
struct Param {
  // Says which of the fields below carries the value; the others keep their defaults and mean
  // nothing.
  enum class Kind { Null, Int, Bytes, BytesList };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  // A view, not a copy: the string behind it must live until exec returns. That is why callers
  // below keep ids, folded titles and JSON texts in named locals.
  std::string_view bytes;
  // Set for BytesList and null for the other kinds.
  const std::vector<std::string>* list = nullptr;
};
inline Param null_param() { return {}; }
// These helpers fill Param by position (kind, integer, bytes, list), so reordering its fields
// would put values in the wrong place.
inline Param int_param(std::int64_t value) { return {Param::Kind::Int, value, {}}; }
inline Param bytes_param(std::string_view value) { return {Param::Kind::Bytes, 0, value}; }
// Keeps the address of `values`, so the vector has to outlive the statement. An empty vector is
// still a list, not a null.
inline Param bytes_list_param(const std::vector<std::string>& values) {
  return {Param::Kind::BytesList, 0, {}, &values};
}

/// One column of a result row: null, or an integer, or bytes.
struct Cell {
  // While this is true the other two fields hold just their defaults, so code reading a nullable
  // column must test it first.
  bool null = true;
  std::int64_t integer = 0;
  // Owned by the cell, so rows can be used after the transaction that read them has ended, as
  // get_history_window does.
  std::string bytes;
};
using Row = std::vector<Cell>;
using Rows = std::vector<Row>;

/// A statement of the storage: its name (unique) and text, and SQLite's own
/// text where the translation of PostgreSQL's would not do.
struct Sql {
  const char* name;
  const char* text;
  // Null means that `text` is translated. get_conversations sets it because its unnest over an
  // array has no counterpart in SQLite.
  const char* sqlite_text = nullptr;
};

// Keeps a NULL column apart from one that holds zero bytes: the first becomes nullopt, the second
// an empty string.
inline std::optional<std::string> optional_bytes(const Cell& cell) {
  if (cell.null) return std::nullopt;
  return cell.bytes;
}
// Borrows the string inside the optional, so the optional must outlive the statement. An unset one
// is bound as NULL.
inline Param optional_param(const std::optional<std::string>& value) {
  return value ? bytes_param(*value) : null_param();
}

// The order of the names is a contract with conversation(), which reads the columns by index: seq
// is 0 and metadata is 7. A change here needs the same change there.
#define VORA_CONVERSATION_COLUMNS \
  "seq, id, user_id, chatbot_id, title, created_at, updated_at, metadata"
// Read by index in message(). update_message_metadata also depends on metadata being column 4.
#define VORA_MESSAGE_COLUMNS \
  "id, conversation_id, role, content, metadata, attachments, feedback, created_at"
// Read by index in document(), where columns 5 and 6, message and object_key, may be NULL.
#define VORA_DOCUMENT_COLUMNS                                                                   \
  "id, conversation_id, status, file_hash, number_of_chunks, message, object_key, created_at, " \
  "updated_at"
// Read by index in mapping(), from id at 0 to pii_value at 4.
#define VORA_MAPPING_COLUMNS "id, conversation_id, pii_type, anonymized_value, pii_value"
// Read by index in user_key(). Columns 5, 7, 8 and 9 may be NULL: the revocation, the expiry, the
// chatbots and the last use.
#define VORA_USER_KEY_COLUMNS \
  "key_id, user_id, salt, hash, created_at, revoked_at, name, expires_at, chatbots, last_used_at"
// These six columns identify a usage row. They are also the conflict target of add_usage, so the
// table needs a unique index over exactly this set.
#define VORA_USAGE_KEY_COLUMNS "day, user_id, key_id, chatbot_id, model_id, token_source"
// Puts the four counters after the six key columns, which places them at indexes 6 to 9 in
// find_usage.
#define VORA_USAGE_COLUMNS \
  VORA_USAGE_KEY_COLUMNS ", prompt_tokens, completion_tokens, requests, errors"

namespace statements {
// $6 is used twice, so a new conversation has equal creation and update times. seq is not
// supplied: the database assigns it and RETURNING brings it back for the cursor.
inline constexpr Sql insert_conversation{
    "insert_conversation",
    "INSERT INTO conversations (id, user_id, chatbot_id, title, title_folded, created_at, "
    "updated_at, metadata) VALUES ($1, $2, $3, $4, $5, $6, $6, $7) "
    "RETURNING " VORA_CONVERSATION_COLUMNS};
// The user is part of the condition, so another user's conversation looks the same as one that
// does not exist.
inline constexpr Sql get_conversation{"get_conversation",
                                      "SELECT " VORA_CONVERSATION_COLUMNS
                                      " FROM conversations WHERE id = $1 AND user_id = $2"};
// $5 says whether $6, the list of chatbot ids, filters.
inline constexpr Sql get_conversations{
    "get_conversations",
    "SELECT " VORA_CONVERSATION_COLUMNS
    " FROM conversations WHERE user_id = $1 AND seq < $2 "
    "AND (length($3::bytea) = 0 OR instr(title_folded, $3::bytea) > 0) "
    "AND ($5::bigint = 0 OR chatbot_id IN (SELECT unnest($6::bytea[]))) "
    "ORDER BY seq DESC LIMIT $4",
    "SELECT " VORA_CONVERSATION_COLUMNS
    " FROM conversations WHERE user_id = ?1 AND seq < ?2 "
    "AND (length(?3) = 0 OR instr(title_folded, ?3) > 0) "
    "AND (?5 = 0 OR vora_in_list(?6, chatbot_id)) "
    "ORDER BY seq DESC LIMIT ?4"};
// Writes the folded title together with the title; if one changed alone, searches would go by the
// old name.
inline constexpr Sql rename_conversation{
    "rename_conversation",
    "UPDATE conversations SET title = $3, title_folded = $4, updated_at = $5 "
    "WHERE id = $1 AND user_id = $2 RETURNING " VORA_CONVERSATION_COLUMNS};
// Does two jobs for save_message: it moves updated_at, and the returned id proves that the
// conversation exists and belongs to the user.
inline constexpr Sql touch_conversation{
    "touch_conversation",
    "UPDATE conversations SET updated_at = $3 WHERE id = $1 AND user_id = $2 RETURNING id"};
// Matching no row is not an error, so a repeated delete has no further effect.
inline constexpr Sql delete_conversation{
    "delete_conversation", "DELETE FROM conversations WHERE id = $1 AND user_id = $2"};
inline constexpr Sql delete_conversations{
    "delete_conversations", "DELETE FROM conversations WHERE user_id = $1 AND chatbot_id = $2"};
// Locks the conversation's row against a delete until the transaction ends,
// so that a write whose parent it checked cannot lose that parent before it
// commits (PostgreSQL would otherwise report the foreign key).
inline constexpr Sql conversation_exists{"conversation_exists",
                                         "SELECT 1 FROM conversations WHERE id = $1 FOR KEY SHARE"};

inline constexpr Sql insert_message{
    "insert_message",
    "INSERT INTO messages (id, conversation_id, role, content, metadata, attachments, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING " VORA_MESSAGE_COLUMNS};
// Reads without a lock; the variant for a later write in the same transaction is lock_message.
inline constexpr Sql get_message{"get_message",
                                 "SELECT " VORA_MESSAGE_COLUMNS " FROM messages WHERE id = $1"};
// FOR UPDATE holds the row until the transaction ends, so two concurrent metadata merges run one
// after the other and neither overwrites the keys of the other.
inline constexpr Sql lock_message{
    "lock_message", "SELECT " VORA_MESSAGE_COLUMNS " FROM messages WHERE id = $1 FOR UPDATE"};
// The inner query picks the newest $4 messages and the outer one puts them back in ascending
// order. With seq 1 to 5 and a limit of 2, the inner query gives 5, 4 and the result is 4, 5. The
// time bound applies before the limit and includes $3 itself.
inline constexpr Sql get_messages{
    "get_messages", "SELECT " VORA_MESSAGE_COLUMNS " FROM (SELECT seq, " VORA_MESSAGE_COLUMNS
                    " FROM messages WHERE conversation_id = $1 AND EXISTS (SELECT 1 FROM "
                    "conversations c WHERE c.id = $1 AND c.user_id = $2) AND created_at <= $3 "
                    "ORDER BY seq DESC LIMIT $4) AS latest ORDER BY seq"};
// Newest first: the caller turns the window round. messages_by_conversation
// serves both the filter and the order.
inline constexpr Sql history_window{
    "history_window",
    "SELECT role, content, metadata FROM messages WHERE conversation_id = $1 AND EXISTS "
    "(SELECT 1 FROM conversations c WHERE c.id = $1 AND c.user_id = $2) "
    "ORDER BY seq DESC LIMIT $3"};
// Replaces the whole stored text, so the caller has to pass the merged metadata and not just the
// changes.
inline constexpr Sql set_message_metadata{
    "set_message_metadata",
    "UPDATE messages SET metadata = $2 WHERE id = $1 RETURNING " VORA_MESSAGE_COLUMNS};
// One query answers two questions of delete_messages: a row means that the user owns the message,
// and its single column is the chatbot to filter by.
inline constexpr Sql owned_message_chatbot{
    "owned_message_chatbot",
    "SELECT c.chatbot_id FROM messages m JOIN conversations c ON c.id = m.conversation_id "
    "WHERE m.id = $1 AND c.user_id = $2"};
// Takes the id alone; delete_messages runs owned_message_chatbot first to check the owner.
inline constexpr Sql delete_message{"delete_message", "DELETE FROM messages WHERE id = $1"};
// The owner is checked through the parent conversation, and the returned id tells save_feedback
// whether a row matched.
inline constexpr Sql set_feedback{
    "set_feedback",
    "UPDATE messages SET feedback = $3 WHERE id = $1 AND EXISTS (SELECT 1 FROM conversations c "
    "WHERE c.id = messages.conversation_id AND c.user_id = $2) RETURNING id"};
// Requires both links to hold: the message lies in conversation $2, and that conversation belongs
// to user $3.
inline constexpr Sql get_owned_message{
    "get_owned_message",
    "SELECT " VORA_MESSAGE_COLUMNS
    " FROM messages WHERE id = $1 AND conversation_id = $2 AND EXISTS (SELECT 1 FROM "
    "conversations c WHERE c.id = $2 AND c.user_id = $3)"};

// A new document starts with 0 chunks and with equal creation and update times, both from $5.
inline constexpr Sql insert_document{
    "insert_document",
    "INSERT INTO documents (id, conversation_id, status, file_hash, number_of_chunks, created_at, "
    "updated_at) VALUES ($1, $2, $3, $4, 0, $5, $5) RETURNING " VORA_DOCUMENT_COLUMNS};
inline constexpr Sql get_document{"get_document",
                                  "SELECT " VORA_DOCUMENT_COLUMNS " FROM documents WHERE id = $1"};
// $4 and $6 are switches: 1 writes the parameter that follows, 0 keeps the stored value. Without
// them a NULL parameter could mean either "leave alone" or "set to NULL".
inline constexpr Sql update_document{
    "update_document",
    "UPDATE documents SET status = $2, number_of_chunks = $3, "
    "message = CASE WHEN $4::bigint = 1 THEN $5 ELSE message END, "
    "object_key = CASE WHEN $6::bigint = 1 THEN $7 ELSE object_key END, updated_at = $8 "
    "WHERE id = $1 RETURNING " VORA_DOCUMENT_COLUMNS};

// Ordering by seq makes repeated reads give the mappings in the same order.
inline constexpr Sql get_mappings{"get_mappings", "SELECT " VORA_MAPPING_COLUMNS
                                                  " FROM anonymizer_mappings "
                                                  "WHERE conversation_id = $1 ORDER BY seq"};
// On a conflict this returns no row instead of raising an error. insert_mapping relies on that to
// go on in the same transaction, which PostgreSQL would abort after a unique violation.
inline constexpr Sql insert_mapping{
    "insert_mapping",
    "INSERT INTO anonymizer_mappings (id, conversation_id, pii_type, anonymized_value, pii_value) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (conversation_id, anonymized_value) DO NOTHING "
    "RETURNING " VORA_MAPPING_COLUMNS};
// Finds at most one row, since the pair in its condition is the conflict target of insert_mapping.
inline constexpr Sql get_mapping{"get_mapping",
                                 "SELECT " VORA_MAPPING_COLUMNS
                                 " FROM anonymizer_mappings "
                                 "WHERE conversation_id = $1 AND anonymized_value = $2"};

// $7 and $9 say whether $8 (expires_at) and $10 (chatbots) are given.
inline constexpr Sql insert_user_key{
    "insert_user_key",
    "INSERT INTO user_keys (key_id, user_id, salt, hash, created_at, name, expires_at, chatbots) "
    "VALUES ($1, $2, $3, $4, $5, $6, CASE WHEN $7::bigint = 1 THEN $8::bigint END, "
    "CASE WHEN $9::bigint = 1 THEN $10::bytea END) "
    "ON CONFLICT (key_id) DO NOTHING RETURNING " VORA_USER_KEY_COLUMNS};
inline constexpr Sql get_user_key{
    "get_user_key", "SELECT " VORA_USER_KEY_COLUMNS " FROM user_keys WHERE key_id = $1"};
// The test for NULL keeps the time of the first revocation: a second call matches no row and
// changes nothing.
inline constexpr Sql revoke_user_key{
    "revoke_user_key",
    "UPDATE user_keys SET revoked_at = $2 WHERE key_id = $1 AND revoked_at IS NULL "
    "RETURNING key_id"};
// Counts revoked and expired keys too, as it has no condition.
inline constexpr Sql count_user_keys{"count_user_keys", "SELECT count(*) FROM user_keys"};
// $1 says whether $2, a user id, filters.
inline constexpr Sql list_user_keys{"list_user_keys",
                                    "SELECT " VORA_USER_KEY_COLUMNS
                                    " FROM user_keys WHERE ($1::bigint = 0 OR user_id = $2) "
                                    "ORDER BY created_at, key_id"};
inline constexpr Sql mark_user_key_used{
    "mark_user_key_used",
    "UPDATE user_keys SET last_used_at = $2 WHERE key_id = $1 RETURNING key_id"};
// A key's limits: a negative value stands for one that is not set.
inline constexpr Sql insert_key_limits{
    "insert_key_limits",
    "INSERT INTO user_key_limits (key_id, requests_per_minute, tokens_per_minute, tokens_per_day, "
    "storage_bytes) VALUES ($1, CASE WHEN $2::bigint >= 0 THEN $2::bigint END, "
    "CASE WHEN $3::bigint >= 0 THEN $3::bigint END, CASE WHEN $4::bigint >= 0 THEN $4::bigint END, "
    "CASE WHEN $5::bigint >= 0 THEN $5::bigint END)"};
// A key without a row here has no limits set; find_user_key then leaves the defaults in place.
inline constexpr Sql get_key_limits{
    "get_key_limits",
    "SELECT key_id, requests_per_minute, tokens_per_minute, tokens_per_day, storage_bytes "
    "FROM user_key_limits WHERE key_id = $1"};
// $1 says whether $2, a user id, filters.
inline constexpr Sql list_key_limits{
    "list_key_limits",
    "SELECT key_id, requests_per_minute, tokens_per_minute, tokens_per_day, storage_bytes "
    "FROM user_key_limits WHERE key_id IN "
    "(SELECT key_id FROM user_keys WHERE ($1::bigint = 0 OR user_id = $2))"};
// Adds min($4, max($5 - used, 0)) to the counter (subject $1, window $2), made
// with the window's end $3 when it is new, and says what it added.
inline constexpr Sql take_from_counter{
    "take_from_counter",
    "INSERT INTO limit_counters (subject, window_start, window_end, used, last_grant) "
    "VALUES ($1, $2::bigint, $3::bigint, "
    "CASE WHEN $4::bigint <= $5::bigint THEN $4::bigint ELSE $5::bigint END, "
    "CASE WHEN $4::bigint <= $5::bigint THEN $4::bigint ELSE $5::bigint END) "
    "ON CONFLICT (subject, window_start) DO UPDATE SET "
    "used = limit_counters.used + CASE WHEN $5::bigint - limit_counters.used >= $4::bigint "
    "THEN $4::bigint WHEN $5::bigint > limit_counters.used THEN $5::bigint - limit_counters.used "
    "ELSE 0 END, "
    "last_grant = CASE WHEN $5::bigint - limit_counters.used >= $4::bigint "
    "THEN $4::bigint WHEN $5::bigint > limit_counters.used THEN $5::bigint - limit_counters.used "
    "ELSE 0 END "
    "RETURNING used, last_grant"};
// Returns one row for each deleted counter, so the number of rows is the count. The comparison is
// strict: a counter whose window ends exactly at $1 stays.
inline constexpr Sql drop_counters{
    "drop_counters", "DELETE FROM limit_counters WHERE window_end < $1::bigint RETURNING 1"};
// $2 says whether $3, a chatbot id, filters.
inline constexpr Sql stored_message_bytes{
    "stored_message_bytes",
    "SELECT COALESCE(SUM(length(m.content)), 0) FROM messages m "
    "JOIN conversations c ON c.id = m.conversation_id "
    "WHERE c.user_id = $1 AND ($2::bigint = 0 OR c.chatbot_id = $3)"};
// Adds to the row rather than replacing it, so that hosts sharing the
// database each add their own counts.
inline constexpr Sql add_usage{
    "add_usage", "INSERT INTO usage_daily (" VORA_USAGE_COLUMNS
                 ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
                 "ON CONFLICT (" VORA_USAGE_KEY_COLUMNS
                 ") DO UPDATE SET "
                 "prompt_tokens = usage_daily.prompt_tokens + excluded.prompt_tokens, "
                 "completion_tokens = usage_daily.completion_tokens + excluded.completion_tokens, "
                 "requests = usage_daily.requests + excluded.requests, "
                 "errors = usage_daily.errors + excluded.errors"};
// $1, $3, $5 and $7 say whether $2 (user), $4 (key), $6 (chatbot) and $8
// (model) filter; $9 and $10 bound the day.
inline constexpr Sql find_usage{
    "find_usage", "SELECT " VORA_USAGE_COLUMNS
                  " FROM usage_daily WHERE ($1::bigint = 0 OR user_id = $2) "
                  "AND ($3::bigint = 0 OR key_id = $4) AND ($5::bigint = 0 OR chatbot_id = $6) "
                  "AND ($7::bigint = 0 OR model_id = $8) AND day >= $9 AND day <= $10 "
                  "ORDER BY " VORA_USAGE_KEY_COLUMNS};
}  // namespace statements

/// Longest anonymised value: it is a key of the mappings' unique index.
inline constexpr std::size_t kMaxAnonymizedValue = 1024;

/// Why a mapping is refused when its anonymised value stands for something else.
inline constexpr const char* kMappingTaken =
    "the conversation already maps this anonymised value to another PII value or type, and a "
    "mapping is never changed: use another anonymised value";

// Turns calls with plain C++ values into statements and the rows back into records. No operation
// opens more than one transaction, so its statements take effect together or not at all. Input
// that can be checked or serialised without the database is mostly handled before the transaction
// starts. The private helpers that take a `tx` run inside the caller's transaction and must not
// open their own.
template <class Db>
class SqlCore {
 public:
  // Keeps a reference and takes no ownership, so the database object must outlive this one.
  explicit SqlCore(Db& db) : db_(db) {}

  // Conversations.

  Value create_conversation(const std::string& user_id, const std::string& title,
                            const std::string& chatbot_id, const Map& metadata) {
    // Serialised before the transaction opens, and kept in a local because the bound parameter
    // only borrows it.
    const std::string metadata_json = to_json(metadata);
    return db_.write([&](auto& tx) -> Value {
      const std::string id = new_id();
      const std::string folded = fold_ascii(title);
      Rows rows = tx.exec(
          statements::insert_conversation,
          {bytes_param(id), bytes_param(user_id), bytes_param(chatbot_id), bytes_param(title),
           bytes_param(folded), int_param(now_micros()), bytes_param(metadata_json)});
      // An insert without a conflict clause gives its row or throws, so at(0) finds one.
      return conversation(rows.at(0));
    });
  }

  // Gives null both for an unknown id and for a conversation of another user.
  Value get_conversation(const std::string& user_id, const std::string& conversation_id) {
    return db_.read([&](auto& tx) -> Value {
      Rows rows = tx.exec(statements::get_conversation,
                          {bytes_param(conversation_id), bytes_param(user_id)});
      return rows.empty() ? Value() : conversation(rows[0]);
    });
  }

  // Lists the newest conversations first. To page, pass the cursor of the last one received:
  // "c1.42" decodes to 42, and the next page starts at the highest matching seq below 42.
  std::vector<Value> get_conversations(const std::string& user_id, const std::string& query,
                                       const std::optional<std::vector<std::string>>& chatbot_ids,
                                       const std::optional<std::string>& cursor,
                                       std::optional<std::int64_t> limit) {
    // The limit and the cursor are checked before the early return below, so a negative limit or a
    // malformed cursor is refused even when the answer would be empty.
    const std::int64_t max_rows = checked_limit(limit);
    // Without a cursor the bound is the largest 64-bit integer, which lets the same statement
    // serve the first page.
    const std::int64_t before =
        cursor ? decode_cursor(*cursor) : std::numeric_limits<std::int64_t>::max();
    // An unset list of chatbots means no filter, but a list that is given and empty matches
    // nothing, so the query can be skipped.
    if (max_rows == 0 || (chatbot_ids && chatbot_ids->empty())) return {};
    // Folded in the same way as the stored title_folded, so "Tax" finds "my TAX notes". Letters
    // outside ASCII must match exactly.
    const std::string folded = fold_ascii(query);
    // Stands in for an unset list. It has to be a named local, since bytes_list_param stores its
    // address.
    const std::vector<std::string> none;
    const std::vector<std::string>& ids = chatbot_ids ? *chatbot_ids : none;
    return db_.read([&](auto& tx) {
      std::vector<Value> out;
      for (const Row& row :
           tx.exec(statements::get_conversations,
                   {bytes_param(user_id), int_param(before), bytes_param(folded),
                    int_param(max_rows < 0 ? std::numeric_limits<std::int64_t>::max() : max_rows),
                    int_param(chatbot_ids ? 1 : 0), bytes_list_param(ids)}))
        out.push_back(conversation(row));
      return out;
    });
  }

  // Gives the renamed conversation, or null when the id and user match no row.
  Value rename_conversation(const std::string& user_id, const std::string& conversation_id,
                            const std::string& new_title) {
    return db_.write([&](auto& tx) -> Value {
      const std::string folded = fold_ascii(new_title);
      Rows rows = tx.exec(statements::rename_conversation,
                          {bytes_param(conversation_id), bytes_param(user_id),
                           bytes_param(new_title), bytes_param(folded), int_param(now_micros())});
      return rows.empty() ? Value() : conversation(rows[0]);
    });
  }

  // Reports nothing back: deleting an unknown conversation, or one of another user, leaves the
  // table as it was.
  void delete_conversation(const std::string& user_id, const std::string& conversation_id) {
    db_.write([&](auto& tx) {
      tx.exec(statements::delete_conversation,
              {bytes_param(conversation_id), bytes_param(user_id)});
      // Just gives the callback a value to return; the result of write is dropped here.
      return 0;
    });
  }

  // Needs both the user and the chatbot to match, so the user's conversations with other chatbots
  // stay.
  void delete_conversations(const std::string& user_id, const std::string& chatbot_id) {
    db_.write([&](auto& tx) {
      tx.exec(statements::delete_conversations, {bytes_param(user_id), bytes_param(chatbot_id)});
      return 0;
    });
  }

  // Messages.

  std::vector<Value> save_message(const std::string& user_id, const std::string& conversation_id,
                                  const List& message_list, const std::optional<Map>& attachments) {
    // Checks the whole list first: if the third message has a bad role, the call fails before the
    // first one is written.
    const std::vector<NewMessage> messages = new_messages(message_list);
    std::vector<std::string> metadata;
    // Runs parallel to `messages`: metadata[i] belongs to messages[i]. The texts are kept here
    // because the parameters borrow them.
    for (const NewMessage& message : messages) metadata.push_back(to_json(message.metadata));
    // The same attachments go to each message of the call; an unset value is stored as an empty
    // map.
    const std::string attachments_json = to_json(attachments.value_or(Map()));
    return db_.write([&](auto& tx) {
      // Read once, so the conversation and the new messages carry the same time. The order among
      // the messages comes from seq, not from created_at.
      const std::int64_t now = now_micros();
      // Must come before the inserts: it confirms the owner and, by updating the row, locks it
      // against a concurrent delete. An empty list of messages still moves updated_at.
      if (tx.exec(statements::touch_conversation,
                  {bytes_param(conversation_id), bytes_param(user_id), int_param(now)})
              .empty()) {
        throw ValueError("no conversation with that id for that user");
      }
      std::vector<Value> out;
      for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string id = new_id();
        Rows rows =
            tx.exec(statements::insert_message,
                    {bytes_param(id), bytes_param(conversation_id), bytes_param(messages[i].role),
                     bytes_param(messages[i].content), bytes_param(metadata[i]),
                     bytes_param(attachments_json), int_param(now)});
        out.push_back(message(rows.at(0)));
      }
      return out;
    });
  }

  Value get_message_by_id(const std::string& message_id) {
    return db_.read([&](auto& tx) -> Value {
      Rows rows = tx.exec(statements::get_message, {bytes_param(message_id)});
      return rows.empty() ? Value() : Value(message(rows[0]));
    });
  }

  // Follows the order of the ids given. Unknown ids are skipped, so the result can be shorter than
  // the input and must not be matched by index; an id given twice comes back twice.
  std::vector<Value> get_messages_by_ids(const std::vector<std::string>& message_ids) {
    return db_.read([&](auto& tx) {
      std::vector<Value> out;
      for (const std::string& id : message_ids) {
        Rows rows = tx.exec(statements::get_message, {bytes_param(id)});
        if (!rows.empty()) out.push_back(message(rows[0]));
      }
      return out;
    });
  }

  // Gives the newest messages up to the limit, oldest first. An unset limit gives the whole
  // conversation, and a limit of 0 gives none.
  std::vector<Value> get_messages(const std::string& user_id, const std::string& conversation_id,
                                  std::optional<std::int64_t> limit,
                                  std::optional<Timestamp> max_timestamp) {
    const std::int64_t max_rows = checked_limit(limit);
    // Stored times and this bound are both in whole microseconds, so passing a message's own
    // created_at includes that message.
    const std::int64_t latest =
        max_timestamp ? to_micros(*max_timestamp) : std::numeric_limits<std::int64_t>::max();
    return db_.read([&](auto& tx) {
      std::vector<Value> out;
      for (const Row& row :
           tx.exec(statements::get_messages,
                   {bytes_param(conversation_id), bytes_param(user_id), int_param(latest),
                    int_param(max_rows < 0 ? std::numeric_limits<std::int64_t>::max() : max_rows)}))
        out.push_back(message(row));
      return out;
    });
  }

  // Builds the window from three columns, without making Message records. The result is oldest
  // first, with the content as stored.
  void get_history_window(const std::string& user_id, const std::string& conversation_id,
                          std::int64_t limit, std::vector<HistoryEntry>& out) {
    // The limit is a plain integer here, so checked_limit cannot give -1 and the value can go
    // straight into LIMIT. A negative one throws before `out` is touched.
    const std::int64_t max_rows = checked_limit(limit);
    out.clear();
    // The rows are copied out and the transaction ends before the conversion, so metadata is not
    // parsed while it is open.
    Rows rows = db_.read([&](auto& tx) {
      return tx.exec(statements::history_window,
                     {bytes_param(conversation_id), bytes_param(user_id), int_param(max_rows)});
    });
    out.reserve(rows.size());
    // The rows come newest first and are walked from the back. With three rows i takes 2, 1, 0;
    // the test comes before the decrement, so the unsigned index also copes with no rows.
    for (std::size_t i = rows.size(); i-- > 0;) {
      Row& row = rows[i];
      HistoryEntry& entry = out.emplace_back();
      // `rows` is local and not read again, so the texts can be moved out instead of copied.
      entry.role = std::move(row.at(0).bytes);
      entry.content = std::move(row[1].bytes);
      // A copy of what message_meta keeps for the thread, which is why moving fields out of it
      // below does not empty the kept one.
      MessageMeta meta = message_meta(row[2].bytes);
      entry.is_anonymized = meta.is_anonymized;
      entry.failed = meta.failed;
      entry.tool_call_id = std::move(meta.tool_call_id);
      entry.tool_calls = std::move(meta.tool_calls);
    }
  }

  // Merges at the top level: stored {"a":1,"b":2} and given {"b":3} become {"a":1,"b":3}. Keys
  // that are not given stay, and a nested map is replaced as a whole.
  Value update_message_metadata(const std::string& message_id, const Map& metadata) {
    return db_.write([&](auto& tx) -> Value {
      // Locks before reading. With a plain read, another merge could commit between this read and
      // the update, and its keys would be lost.
      Rows rows = tx.exec(statements::lock_message, {bytes_param(message_id)});
      if (rows.empty()) return Value();
      // Index 4 is metadata in the message columns. A stored text that parses to something other
      // than a map counts as an empty one.
      Map merged = map_from_json(rows[0][4].bytes);
      for (const auto& [key, value] : metadata) merged.set(key, value);
      const std::string json = to_json(merged);
      rows =
          tx.exec(statements::set_message_metadata, {bytes_param(message_id), bytes_param(json)});
      return message(rows.at(0));
    });
  }

  // Passes over ids that are unknown, belong to another user or lie outside the given chatbots,
  // and deletes the rest in one transaction.
  void delete_messages(const std::string& user_id, const std::vector<std::string>& message_ids,
                       const std::vector<std::string>& chatbot_ids) {
    db_.write([&](auto& tx) {
      for (const std::string& id : message_ids) {
        Rows rows =
            tx.exec(statements::owned_message_chatbot, {bytes_param(id), bytes_param(user_id)});
        if (rows.empty()) continue;
        // An empty list means no chatbot filter here, unlike get_conversations, where an empty
        // list matches nothing.
        if (!chatbot_ids.empty() && std::find(chatbot_ids.begin(), chatbot_ids.end(),
                                              rows[0][0].bytes) == chatbot_ids.end())
          continue;
        tx.exec(statements::delete_message, {bytes_param(id)});
      }
      return 0;
    });
  }

  // Documents.

  Value create_document(const std::string& conversation_id, const std::string& status,
                        const std::string& file_hash) {
    // An unknown status is refused before the transaction opens.
    check_status(status);
    return db_.write([&](auto& tx) -> Value {
      // Reports a missing conversation as a ValueError and locks its row, so the parent is still
      // there when the document is committed.
      if (tx.exec(statements::conversation_exists, {bytes_param(conversation_id)}).empty())
        throw ValueError("no conversation with that id");
      const std::string id = new_id();
      Rows rows = tx.exec(statements::insert_document,
                          {bytes_param(id), bytes_param(conversation_id), bytes_param(status),
                           bytes_param(file_hash), int_param(now_micros())});
      return document(rows.at(0));
    });
  }

  Value get_document(const std::string& document_id) {
    return db_.read([&](auto& tx) -> Value {
      Rows rows = tx.exec(statements::get_document, {bytes_param(document_id)});
      return rows.empty() ? Value() : document(rows[0]);
    });
  }

  // An unset text or object key keeps the stored one, while a set but empty string overwrites it.
  // Status and chunk count are written in each call. An unknown id gives null.
  Value update_document(const std::string& document_id, const std::string& status,
                        std::int64_t number_of_chunks, const std::optional<std::string>& text,
                        const std::optional<std::string>& object_key) {
    check_status(status);
    return db_.write([&](auto& tx) -> Value {
      Rows rows =
          tx.exec(statements::update_document,
                  {bytes_param(document_id), bytes_param(status), int_param(number_of_chunks),
                   int_param(text ? 1 : 0), optional_param(text), int_param(object_key ? 1 : 0),
                   optional_param(object_key), int_param(now_micros())});
      return rows.empty() ? Value() : document(rows[0]);
    });
  }

  // Feedback and deanonymisation.

  void save_feedback(const std::string& user_id, const std::string& message_id,
                     const std::string& feedback) {
    // New feedback replaces the earlier one. Matching no row is an error here, where the update
    // operations would answer null.
    db_.write([&](auto& tx) {
      if (tx.exec(statements::set_feedback,
                  {bytes_param(message_id), bytes_param(user_id), bytes_param(feedback)})
              .empty())
        throw ValueError("no message with that id for that user");
      return 0;
    });
  }

  // Looks for the message under both its conversation and its user, and gives null if either does
  // not match. Given mappings take precedence over the stored ones.
  Value get_deanonymized_message(const std::string& user_id, const std::string& conversation_id,
                                 const std::string& message_id, bool is_anonymized,
                                 const std::vector<Value>& mappings) {
    return db_.read([&](auto& tx) -> Value {
      Rows rows =
          tx.exec(statements::get_owned_message,
                  {bytes_param(message_id), bytes_param(conversation_id), bytes_param(user_id)});
      if (rows.empty()) return Value();
      std::shared_ptr<Message> found = message(rows[0]);
      // The content holds no placeholders in this case, so the message goes back as stored and no
      // mappings are read.
      if (!is_anonymized) return found;
      if (!mappings.empty()) return deanonymized(*found, mappings);
      // Reached when the caller gave no mappings. They are read through the same `tx` as the
      // message, so no second transaction is opened.
      return deanonymized(*found, stored_mappings(tx, conversation_id));
    });
  }

  // Gives one result per message, in the same order. The originals are not changed, since
  // deanonymized() builds a new Message.
  std::vector<Value> get_deanonymized_messages(const std::vector<Value>& messages,
                                               bool is_anonymized,
                                               const std::optional<std::vector<Value>>& mappings) {
    // Returns the values as they came, without checking that they are messages.
    if (!is_anonymized) return messages;
    // The types of the whole list are checked before a text is converted or the database is asked.
    // The shared pointers also keep the records alive.
    std::vector<std::shared_ptr<Message>> typed;
    for (const Value& value : messages) {
      auto found = value.object_as<Message>();
      if (!found) throw TypeError("a message to deanonymise must be a Message");
      typed.push_back(std::move(found));
    }
    // A list that is set but empty counts as not given and falls through to the stored mappings.
    if (mappings && !mappings->empty()) {
      std::vector<Value> out;
      for (const auto& found : typed) out.push_back(deanonymized(*found, *mappings));
      return out;
    }
    return db_.read([&](auto& tx) {
      std::vector<Value> out;
      std::string cached_id;
      std::vector<Value> cached;
      for (std::size_t i = 0; i < typed.size(); ++i) {
        // Keeps the mappings of one conversation at a time: messages from A, A, B, A cost three
        // loads. The test for i == 0 forces the first load, since cached_id holds no id yet.
        if (i == 0 || typed[i]->conversation_id != cached_id) {
          cached_id = typed[i]->conversation_id;
          cached = stored_mappings(tx, cached_id);
        }
        out.push_back(deanonymized(*typed[i], cached));
      }
      return out;
    });
  }

  // Anonymizer mappings.

  std::vector<Value> get_mappings(const std::string& conversation_id) {
    return db_.read([&](auto& tx) { return stored_mappings(tx, conversation_id); });
  }

  // Repeating a call with the same values gives the mapping stored the first time, with its
  // original id; other values for the same placeholder throw.
  Value create_mapping(const std::string& conversation_id, const std::string& pii_type,
                       const std::string& anonymized_value, const std::string& pii_value) {
    return db_.write([&](auto& tx) -> Value {
      return insert_mapping(tx, {pii_type, anonymized_value, pii_value}, conversation_id);
    });
  }

  // Does nothing for a conversation that is not anonymised; `data` is not even checked then.
  void update_mapping(const std::string& conversation_id, bool is_anonymized, const Value& data) {
    if (!is_anonymized) return;
    const std::vector<MappingUpdate> updates = mapping_updates(data);
    if (updates.empty()) return;
    // One transaction covers the list: if the third mapping conflicts with a stored one, the first
    // two are rolled back as well.
    db_.write([&](auto& tx) {
      for (const MappingUpdate& update : updates) insert_mapping(tx, update, conversation_id);
      return 0;
    });
  }

  // User keys.

  UserKeyRecord add_user_key(const UserKeyRecord& record) {
    // Kept in a local for the duration of the insert, because the parameter borrows it.
    const std::string chatbots = join_ids(record.chatbots);
    return db_.write([&](auto& tx) {
      Rows rows =
          tx.exec(statements::insert_user_key,
                  {bytes_param(record.key_id), bytes_param(record.user_id),
                   bytes_param(record.salt), bytes_param(record.hash), int_param(now_micros()),
                   bytes_param(record.name), int_param(record.expires_at ? 1 : 0),
                   int_param(record.expires_at ? to_micros(*record.expires_at) : 0),
                   int_param(record.chatbots.empty() ? 0 : 1), bytes_param(chatbots)});
      // The insert skips a key id that is taken and returns no row, which is turned into an error
      // so that the existing key stays as it was.
      if (rows.empty()) throw ValueError("a user key with that id exists");
      UserKeyRecord stored = user_key(rows[0]);
      if (record.limits.any()) {
        const UserKeyLimits& l = record.limits;
        // A negative limit must be refused, because the statement reads negative numbers as "not
        // set" and would store no limit at all. Throwing here also undoes the key inserted above.
        for (const auto& value :
             {l.requests_per_minute, l.tokens_per_minute, l.tokens_per_day, l.storage_bytes}) {
          if (value && *value < 0) throw ValueError("a key's limits must not be negative");
        }
        // Unset limits travel as -1 and become NULL, whereas 0 is a real limit and is stored as 0.
        tx.exec(
            statements::insert_key_limits,
            {bytes_param(record.key_id), int_param(l.requests_per_minute.value_or(-1)),
             int_param(l.tokens_per_minute.value_or(-1)), int_param(l.tokens_per_day.value_or(-1)),
             int_param(l.storage_bytes.value_or(-1))});
        // The row returned by the insert has no limits, as they live in another table, so they are
        // added by hand.
        stored.limits = l;
      }
      return stored;
    });
  }

  // Finds revoked and expired keys as well, with those times filled in; whether the key may be
  // used is for the caller to decide.
  std::optional<UserKeyRecord> find_user_key(const std::string& key_id) {
    return db_.read([&](auto& tx) -> std::optional<UserKeyRecord> {
      Rows rows = tx.exec(statements::get_user_key, {bytes_param(key_id)});
      if (rows.empty()) return std::nullopt;
      UserKeyRecord out = user_key(rows[0]);
      Rows limits = tx.exec(statements::get_key_limits, {bytes_param(key_id)});
      if (!limits.empty()) out.limits = key_limits(limits[0]);
      return out;
    });
  }

  // True for the call that revoked the key; false when the id is unknown or the key was revoked
  // before.
  bool revoke_user_key(const std::string& key_id) {
    return db_.write([&](auto& tx) {
      return !tx.exec(statements::revoke_user_key, {bytes_param(key_id), int_param(now_micros())})
                  .empty();
    });
  }

  // An aggregate without grouping gives one row even for an empty table, so both at(0) calls find
  // their cell.
  std::int64_t count_user_keys() {
    return db_.read(
        [&](auto& tx) { return tx.exec(statements::count_user_keys, {}).at(0).at(0).integer; });
  }

  // Reads keys and limits with two statements and joins them in memory, instead of one further
  // query per key. The order is by creation time, then by key id.
  std::vector<UserKeyRecord> list_user_keys(const std::optional<std::string>& user_id) {
    return db_.read([&](auto& tx) {
      std::vector<UserKeyRecord> out;
      for (const Row& row : tx.exec(statements::list_user_keys,
                                    {int_param(user_id ? 1 : 0), optional_param(user_id)}))
        out.push_back(user_key(row));
      // Indexed by key id, which is column 0 of the limit rows. Keys not found here keep their
      // default limits.
      std::unordered_map<std::string, UserKeyLimits> limits;
      for (const Row& row : tx.exec(statements::list_key_limits,
                                    {int_param(user_id ? 1 : 0), optional_param(user_id)}))
        limits.emplace(row.at(0).bytes, key_limits(row));
      for (UserKeyRecord& key : out) {
        if (auto found = limits.find(key.key_id); found != limits.end()) key.limits = found->second;
      }
      return out;
    });
  }

  // False means that no key has that id. The time is the caller's, not the clock's.
  bool mark_user_key_used(const std::string& key_id, Timestamp at) {
    return db_.write([&](auto& tx) {
      return !tx.exec(statements::mark_user_key_used,
                      {bytes_param(key_id), int_param(to_micros(at))})
                  .empty();
    });
  }

  // Limit counters.

  CounterTake take_from_counter(const std::string& subject, std::int64_t window_start,
                                std::int64_t window_end, std::int64_t amount,
                                std::int64_t ceiling) {
    // The statement assumes both are at least 0: a negative amount would lower the counter, and a
    // negative ceiling would start a new one below zero. An amount of 0 is allowed and reads the
    // current use.
    if (amount < 0 || ceiling < 0)
      throw ValueError("a counter's amount and ceiling must not be negative");
    // Taking 30 under a ceiling of 100 adds 30 to a new counter, 20 to one that stands at 80, and
    // 0 to one at 100 or above. Test and addition are one statement, so concurrent callers cannot
    // together pass the ceiling.
    return db_.write([&](auto& tx) {
      Rows rows = tx.exec(statements::take_from_counter,
                          {bytes_param(subject), int_param(window_start), int_param(window_end),
                           int_param(amount), int_param(ceiling)});
      // The statement returns the total first and the grant second, while CounterTake is built
      // from the grant first, hence the crossed indexes.
      return CounterTake{rows.at(0).at(1).integer, rows[0][0].integer};
    });
  }

  // Gives the number of counters removed. The time must be in the same unit as the window_end
  // passed to take_from_counter.
  std::int64_t drop_counters_before(std::int64_t time) {
    return db_.write([&](auto& tx) {
      return static_cast<std::int64_t>(
          tx.exec(statements::drop_counters, {int_param(time)}).size());
    });
  }

  // Adds up the length of message contents alone, without metadata or attachments. With no
  // messages the sum is 0, not NULL, so the cell can be read directly.
  std::int64_t stored_message_bytes(const std::string& user_id,
                                    const std::optional<std::string>& chatbot_id) {
    return db_.read([&](auto& tx) {
      return tx
          .exec(statements::stored_message_bytes,
                {bytes_param(user_id), int_param(chatbot_id ? 1 : 0), optional_param(chatbot_id)})
          .at(0)
          .at(0)
          .integer;
    });
  }

  // Usage.

  void add_usage(const std::vector<UsageRecord>& records) {
    // Avoids opening a write transaction that would do nothing.
    if (records.empty()) return;
    // The batch is added as a whole or not at all. A call repeated after success counts twice,
    // because the statement adds to the rows.
    db_.write([&](auto& tx) {
      for (const UsageRecord& r : records) {
        // Two records with the same six key columns end in one row: prompt tokens of 10 and 5 make
        // 15.
        tx.exec(statements::add_usage,
                {int_param(r.day), bytes_param(r.user_id), bytes_param(r.key_id),
                 bytes_param(r.chatbot_id), bytes_param(r.model_id), bytes_param(r.token_source),
                 int_param(r.prompt_tokens), int_param(r.completion_tokens), int_param(r.requests),
                 int_param(r.errors)});
      }
      return 0;
    });
  }

  std::vector<UsageRecord> find_usage(const UsageFilter& filter) {
    // Outlives the lambdas on purpose: value() returns a parameter that borrows its string. Both
    // arms of the conditional there are const strings, so no temporary is made that would leave
    // the view dangling.
    static const std::string none;
    // Tells the statement whether to apply a filter. For an unset field it passes 0, and the text
    // bound beside it has no effect.
    const auto given = [](const std::optional<std::string>& field) {
      return int_param(field ? 1 : 0);
    };
    const auto value = [](const std::optional<std::string>& field) {
      return bytes_param(field ? *field : none);
    };
    return db_.read([&](auto& tx) {
      std::vector<UsageRecord> out;
      for (const Row& row :
           tx.exec(statements::find_usage,
                   {given(filter.user_id), value(filter.user_id), given(filter.key_id),
                    value(filter.key_id), given(filter.chatbot_id), value(filter.chatbot_id),
                    given(filter.model_id), value(filter.model_id), int_param(filter.from_day),
                    int_param(filter.to_day)})) {
        UsageRecord r;
        // The indexes follow the usage columns: six key columns, then the four counters.
        r.day = row.at(0).integer;
        r.user_id = row[1].bytes;
        r.key_id = row[2].bytes;
        r.chatbot_id = row[3].bytes;
        r.model_id = row[4].bytes;
        r.token_source = row[5].bytes;
        r.prompt_tokens = row[6].integer;
        r.completion_tokens = row[7].integer;
        r.requests = row[8].integer;
        r.errors = row[9].integer;
        out.push_back(std::move(r));
      }
      return out;
    });
  }

 private:
  // Starts at column 1, as column 0 is the key id. NULL leaves a limit unset, which differs from a
  // stored 0.
  static UserKeyLimits key_limits(const Row& row) {
    UserKeyLimits out;
    if (!row.at(1).null) out.requests_per_minute = row[1].integer;
    if (!row.at(2).null) out.tokens_per_minute = row[2].integer;
    if (!row.at(3).null) out.tokens_per_day = row[3].integer;
    if (!row.at(4).null) out.storage_bytes = row[4].integer;
    return out;
  }

  // Leaves `limits` at its defaults, as they come from another table; callers that need them add
  // them afterwards.
  static UserKeyRecord user_key(const Row& row) {
    UserKeyRecord out;
    out.key_id = row.at(0).bytes;
    out.user_id = row[1].bytes;
    out.salt = row[2].bytes;
    out.hash = row[3].bytes;
    out.created_at = from_micros(row[4].integer);
    if (!row[5].null) out.revoked_at = from_micros(row[5].integer);
    out.name = row[6].bytes;
    if (!row[7].null) out.expires_at = from_micros(row[7].integer);
    // A NULL column leaves the list empty, the counterpart of add_user_key storing an empty list
    // as NULL.
    if (!row[8].null) out.chatbots = split_ids(row[8].bytes);
    if (!row[9].null) out.last_used_at = from_micros(row[9].integer);
    return out;
  }

  // A key's chatbots in one column: each id as its length in decimal, ':' and
  // its bytes, so that any byte of an id survives.
  static std::string join_ids(const std::vector<std::string>& ids) {
    std::string out;
    // The ids "ab" and "c:d" become "2:ab3:c:d". The length tells where an id ends, so a colon
    // inside one does no harm.
    for (const std::string& id : ids) out += std::to_string(id.size()) + ":" + id;
    return out;
  }
  static std::vector<std::string> split_ids(const std::string& joined) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // For "2:ab3:c:d" the first round finds the colon at 1, takes two bytes and moves to 4; the
    // second finds it at 5, takes three bytes and ends at 9, the size of the text.
    while (pos < joined.size()) {
      const std::size_t colon = joined.find(':', pos);
      if (colon == std::string::npos) throw StorageError("a user key's chatbots are corrupt");
      std::size_t length = 0;
      for (std::size_t i = pos; i < colon; ++i) {
        const char c = joined[i];
        // Testing the length before it is multiplied stops a long run of digits before the number
        // can overflow.
        if (c < '0' || c > '9' || length > joined.size())
          throw StorageError("a user key's chatbots are corrupt");
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
      // Refuses a missing length and one that runs past the end. The second test is needed because
      // substr would quietly return a shorter id. The subtraction cannot wrap, as colon is below
      // the size.
      if (colon == pos || length > joined.size() - colon - 1)
        throw StorageError("a user key's chatbots are corrupt");
      out.push_back(joined.substr(colon + 1, length));
      pos = colon + 1 + length;
    }
    return out;
  }

  // Takes the caller's transaction, so a message and its mappings can be read within the same one.
  template <class Tx>
  std::vector<Value> stored_mappings(Tx& tx, const std::string& conversation_id) {
    std::vector<Value> out;
    for (const Row& row : tx.exec(statements::get_mappings, {bytes_param(conversation_id)}))
      out.push_back(mapping(row));
    return out;
  }

  // Stores a mapping, or finds the same one stored already. A mapping is never
  // changed: another process may have shown its anonymised value to a model,
  // or saved it in a message, for the value it stands for now.
  template <class Tx>
  Value insert_mapping(Tx& tx, const MappingUpdate& update, const std::string& conversation_id) {
    // Measured in bytes, and exactly 1024 is accepted. It is tested first, so an overlong value
    // costs no query.
    if (update.anonymized_value.size() > kMaxAnonymizedValue)
      throw ValueError("an anonymised value must not be longer than 1024 bytes");
    // Comes before the insert: it turns an unknown conversation into a clear error and keeps the
    // parent from being deleted before the commit.
    if (tx.exec(statements::conversation_exists, {bytes_param(conversation_id)}).empty())
      throw ValueError("no conversation with that id");
    const std::string id = new_id();
    Rows rows =
        tx.exec(statements::insert_mapping,
                {bytes_param(id), bytes_param(conversation_id), bytes_param(update.pii_type),
                 bytes_param(update.anonymized_value), bytes_param(update.pii_value)});
    if (!rows.empty()) return mapping(rows[0]);
    // No row came back, so the conversation already has this anonymised value. The stored mapping
    // is fetched to see whether it says the same.
    rows = tx.exec(statements::get_mapping,
                   {bytes_param(conversation_id), bytes_param(update.anonymized_value)});
    std::shared_ptr<AnonymizerMapping> stored = mapping(rows.at(0));
    // Type and value must both agree. A placeholder stored for one name is refused for another
    // name, and also for the same text under another type.
    if (stored->pii_type != update.pii_type || stored->pii_value != update.pii_value)
      throw ValueError(kMappingTaken);
    return stored;
  }

  // The cursor is derived from seq and not stored. at(0) checks that the row has a first column;
  // the indexes after it rely on the column list.
  static std::shared_ptr<Conversation> conversation(const Row& row) {
    auto out = std::make_shared<Conversation>();
    out->cursor = encode_cursor(row.at(0).integer);
    out->id = row[1].bytes;
    out->user_id = row[2].bytes;
    out->chatbot_id = row[3].bytes;
    out->title = row[4].bytes;
    out->created_at = from_micros(row[5].integer);
    out->updated_at = from_micros(row[6].integer);
    out->metadata = map_from_json(row[7].bytes);
    return out;
  }

  static std::shared_ptr<Message> message(const Row& row) {
    auto out = std::make_shared<Message>();
    out->id = row.at(0).bytes;
    out->conversation_id = row[1].bytes;
    out->role = row[2].bytes;
    out->content = row[3].bytes;
    // Metadata and attachments go through the per-thread cache of parsed texts, since the same few
    // texts recur across messages.
    out->metadata = message_map_from_json(row[4].bytes);
    out->attachments = message_map_from_json(row[5].bytes);
    // Unset means that no feedback is stored, which differs from feedback that is an empty string.
    out->feedback = optional_bytes(row[6]);
    out->created_at = from_micros(row[7].integer);
    return out;
  }

  // The two optional fields stay unset while their columns are NULL, so a reader can tell "not
  // given" from an empty text.
  static std::shared_ptr<ConversationDocument> document(const Row& row) {
    auto out = std::make_shared<ConversationDocument>();
    out->id = row.at(0).bytes;
    out->conversation_id = row[1].bytes;
    out->status = row[2].bytes;
    out->file_hash = row[3].bytes;
    out->number_of_chunks = row[4].integer;
    out->message = optional_bytes(row[5]);
    out->object_key = optional_bytes(row[6]);
    out->created_at = from_micros(row[7].integer);
    out->updated_at = from_micros(row[8].integer);
    return out;
  }

  // Returns the typed pointer rather than a Value, so insert_mapping can compare the fields before
  // handing it on.
  static std::shared_ptr<AnonymizerMapping> mapping(const Row& row) {
    auto out = std::make_shared<AnonymizerMapping>();
    out->id = row.at(0).bytes;
    out->conversation_id = row[1].bytes;
    out->pii_type = row[2].bytes;
    out->anonymized_value = row[3].bytes;
    out->pii_value = row[4].bytes;
    return out;
  }

  // Borrowed from the constructor's caller. It is the only member, so the class itself keeps no
  // state between calls.
  Db& db_;
};

#undef VORA_CONVERSATION_COLUMNS
#undef VORA_MESSAGE_COLUMNS
#undef VORA_DOCUMENT_COLUMNS
#undef VORA_MAPPING_COLUMNS
#undef VORA_USER_KEY_COLUMNS
#undef VORA_USAGE_COLUMNS
#undef VORA_USAGE_KEY_COLUMNS

}  // namespace vora_plugin::storage::sql
