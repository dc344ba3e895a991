/// @file
/// Chat history and anonymizer storage on SQLite (component `sqlite_storage`,
/// target `vora_plugin::sqlite_storage`).
///
/// Records are those of `storage_records.hpp`, which also says what every
/// operation does beyond the interfaces' contracts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vora_plugin/export.hpp"
#include "vora_plugin/storage/base_anonymizer_storage.hpp"
#include "vora_plugin/storage/base_chat_history_storage.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace vora_plugin::storage {

/// Where and how a `SqliteStorage` opens its database.
struct SqliteOptions {
  /// The database file, created when absent; ":memory:" for a private database
  /// in memory that ends with the storage object.
  std::string path;
  /// How long a statement waits for another connection's write lock before it
  /// fails with StorageError.
  std::chrono::milliseconds busy_timeout{10000};
};

/// A chat history and anonymizer storage in one SQLite database.
///
/// The object owns one connection, in write-ahead-log mode with foreign keys on;
/// operations take it in turn (a mutex), so any number of threads may call them.
/// Several objects (or processes) may open the same file: each operation is one
/// transaction, writes take the database's write lock at their start and wait
/// for it up to the busy timeout. A process killed in the middle of a write
/// leaves the transaction undone, never half done.
///
/// Opening creates the schema, or migrates an older one, recording its version;
/// a database whose schema is newer than this code knows is refused with
/// StorageError, as is a file that cannot be opened.
class VORA_PLUGIN_EXPORT SqliteStorage final : public BaseChatHistoryStorage,
                                               public BaseAnonymizerStorage {
 public:
  explicit SqliteStorage(SqliteOptions options);
  ~SqliteStorage() override;
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  /// The schema version this code creates and reads.
  static std::int64_t schema_version() noexcept;

  class Database;  ///< the connection and its statements; internal

 protected:
  // The records travel as Values holding the objects of storage_records.hpp.
  Value do_create_conversation(const std::string& user_id, const std::string& conversation_title,
                               const std::string& chatbot_id, const Map& kwargs) override;
  Value do_get_conversation(const std::string& user_id, const std::string& conversation_id,
                            const Map& kwargs) override;
  std::vector<Value> do_get_conversations(const std::string& user_id, const std::string& query,
                                          std::optional<std::vector<std::string>> chatbot_ids,
                                          std::optional<std::string> cursor,
                                          std::optional<std::int64_t> limit,
                                          const Map& kwargs) override;
  Value do_rename_conversation(const std::string& user_id, const std::string& conversation_id,
                               const std::string& new_title, const Map& kwargs) override;
  void do_delete_conversation(const std::string& user_id, const std::string& conversation_id,
                              const Map& kwargs) override;
  void do_delete_conversations(const std::string& user_id, const std::string& chatbot_id,
                               const Map& kwargs) override;
  std::vector<Value> do_save_message(const std::string& user_id, const std::string& conversation_id,
                                     const List& message_list, std::optional<Map> attachments,
                                     const Map& kwargs) override;
  Value do_get_message_by_id(const std::string& message_id, const Map& kwargs) override;
  std::vector<Value> do_get_messages_by_ids(const std::vector<std::string>& message_ids,
                                            const Map& kwargs) override;
  std::vector<Value> do_get_messages(
      const std::string& user_id, const std::string& conversation_id,
      std::optional<std::int64_t> limit,
      std::optional<std::chrono::system_clock::time_point> max_timestamp,
      const Map& kwargs) override;
  Value do_update_message_metadata(const std::string& message_id, const Map& metadata_,
                                   const Map& kwargs) override;
  void do_delete_messages(const std::string& user_id, const std::vector<std::string>& message_ids,
                          const std::vector<std::string>& chatbot_ids, const Map& kwargs) override;
  Value do_create_conversation_document(const std::string& conversation_id,
                                        const std::string& status, const std::string& file_hash,
                                        const Map& kwargs) override;
  Value do_get_conversation_document(const std::string& document_id, const Map& kwargs) override;
  Value do_update_conversation_document(const std::string& document_id, const std::string& status,
                                        std::int64_t number_of_chunks,
                                        std::optional<std::string> message,
                                        std::optional<std::string> object_key,
                                        const Map& kwargs) override;
  void do_save_feedback(const std::string& user_id, const std::string& message_id,
                        const std::string& feedback, const Map& kwargs) override;
  Value do_get_deanonymized_message(const std::string& user_id, const std::string& conversation_id,
                                    const std::string& message_id, bool is_anonymized,
                                    const std::vector<Value>& mappings, const Map& kwargs) override;
  std::vector<Value> do_get_deanonymized_messages(const std::vector<Value>& messages,
                                                  bool is_anonymized,
                                                  std::optional<std::vector<Value>> mappings,
                                                  const Map& kwargs) override;

  std::vector<Value> do_get_mappings_by_conversation_id(
      const std::string& conversation_id) override;
  Value do_create_mapping(const std::string& conversation_id, const std::string& pii_type,
                          const std::string& anonymized_value,
                          const std::string& pii_value) override;
  void do_update_mapping(const std::string& conversation_id, bool is_anonymized,
                         const MappingDataType& mapping_data_type) override;

 private:
  std::unique_ptr<Database> db_;
};

}  // namespace vora_plugin::storage
