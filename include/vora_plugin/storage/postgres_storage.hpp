/// @file
/// Chat history and anonymizer storage on PostgreSQL through libpqxx
/// (component `postgres_storage`, target `vora_plugin::postgres_storage`).
///
/// Records are those of `storage_records.hpp`, which also says what every
/// operation does beyond the interfaces' contracts.
#pragma once

#include <chrono>
#include <cstddef>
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

/// Where and how a `PostgresStorage` reaches its database.
struct VORA_PLUGIN_EXPORT PostgresOptions {
  /// A libpq connection string or URI ("postgresql://user@host:port/db",
  /// "host=/run/pg dbname=app"). Keep the password out of it: libpq reads it from
  /// PGPASSWORD or the password file (PGPASSFILE, ~/.pgpass). The URL is never
  /// logged nor put in an error message.
  std::string url;
  /// The schema that holds the tables, created when absent.
  std::string schema = "public";
  /// Most connections open at once; operations beyond it wait for one.
  std::size_t pool_size = 4;
  /// How long an operation waits for a free connection before it fails with
  /// StorageError.
  std::chrono::milliseconds acquire_timeout{30000};

  /// Options whose URL is the value of the environment variable `variable`;
  /// throws StorageError when it is unset or empty.
  static PostgresOptions from_environment(const char* variable = "VORA_POSTGRES_URL");
};

/// A chat history and anonymizer storage in a PostgreSQL database.
///
/// The object keeps a pool of connections, opened as needed up to
/// `pool_size`, each with the storage's statements prepared on it; any number of
/// threads may call operations at once. Each write is one transaction (read
/// committed; a read-modify-write such as a metadata merge locks its row); reads
/// run without one, each statement on its own snapshot. Several objects or
/// processes may share one database. A connection that
/// breaks is dropped and replaced by the next operation that needs one; the
/// operation it served fails with StorageError.
///
/// Construction connects, creates the schema or migrates an older one,
/// recording its version, and throws StorageError when the server cannot be
/// reached or the schema is newer than this code knows.
class VORA_PLUGIN_EXPORT PostgresStorage final : public BaseChatHistoryStorage,
                                                 public BaseAnonymizerStorage {
 public:
  explicit PostgresStorage(PostgresOptions options);
  ~PostgresStorage() override;
  PostgresStorage(const PostgresStorage&) = delete;
  PostgresStorage& operator=(const PostgresStorage&) = delete;

  /// The schema version this code creates and reads.
  static std::int64_t schema_version() noexcept;

  class Database;  ///< the connection pool and its statements; internal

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
