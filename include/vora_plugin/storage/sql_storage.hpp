/// @file
/// What the SQL storages (`sqlite_storage.hpp`, `postgres_storage.hpp`) share:
/// both storage interfaces and the user key store, implemented once over a
/// backend's database.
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
#include "vora_plugin/storage/limit_counter_store.hpp"
#include "vora_plugin/storage/storage_records.hpp"
#include "vora_plugin/storage/usage_store.hpp"
#include "vora_plugin/storage/user_key_store.hpp"

namespace vora_plugin::storage {

/// Both storage interfaces, a UserKeyStore and a UsageStore over one SQL database of type
/// `Database`, the connection or pool of a backend (internal to its component). What each operation
/// does is that of `storage_records.hpp`; backends differ only in how they reach their database. A
/// backend derives from it and provides its construction.
template <class Database>
class VORA_PLUGIN_EXPORT SqlStorage : public BaseChatHistoryStorage,
                                      public BaseAnonymizerStorage,
                                      public UserKeyStore,
                                      public LimitCounterStore,
                                      public UsageStore {
 public:
  // Declared here and defined out of line because the backend headers only forward-declare their
  // `Database`: destroying `db_` needs the complete type, so an inline or defaulted body here
  // would not compile for code that includes only those headers.
  ~SqlStorage() override;
  // Declaring the copy operations, even as deleted, also suppresses the implicit moves, so a
  // storage stays where it was built and is shared by pointer or reference.
  SqlStorage(const SqlStorage&) = delete;
  SqlStorage& operator=(const SqlStorage&) = delete;

  UserKeyRecord add_user_key(const UserKeyRecord& record) override;
  std::optional<UserKeyRecord> find_user_key(const std::string& key_id) override;
  bool revoke_user_key(const std::string& key_id) override;
  std::int64_t count_user_keys() override;
  std::vector<UserKeyRecord> list_user_keys(const std::optional<std::string>& user_id) override;
  bool mark_user_key_used(const std::string& key_id, Timestamp at) override;
  // The counts are increments, so passing the same records again counts them twice: a row holding
  // 5 requests that is given 2 becomes 7, then 9.
  void add_usage(const std::vector<UsageRecord>& records) override;
  // An unset filter field and an empty one differ: no `user_id` reads the rows of every user, an
  // empty `user_id` only those of requests made without a user. Both day bounds are inclusive, so
  // equal bounds read one day.
  std::vector<UsageRecord> find_usage(const UsageFilter& filter) override;

  // Four integers of one type follow the subject, so swapped arguments still compile; keep the
  // order start, end, amount, ceiling.
  CounterTake take_from_counter(const std::string& subject, std::int64_t window_start,
                                std::int64_t window_end, std::int64_t amount,
                                std::int64_t ceiling) override;
  std::int64_t drop_counters_before(std::int64_t time) override;
  std::int64_t stored_message_bytes(const std::string& user_id,
                                    const std::optional<std::string>& chatbot_id) override;

 protected:
  // Takes sole ownership of the backend's database. `db` must not be null, as `database()`
  // dereferences it unchecked.
  explicit SqlStorage(std::unique_ptr<Database> db);

  /// The backend's database, for the backend's own operations.
  Database& database() const noexcept { return *db_; }

  // The records travel as Values holding the objects of storage_records.hpp.
  Value do_create_conversation(const std::string& user_id, const std::string& conversation_title,
                               const std::string& chatbot_id, const Map& kwargs) override;
  Value do_get_conversation(const std::string& user_id, const std::string& conversation_id,
                            const Map& kwargs) override;
  // With E, D, C, B, A newest first and a limit of 2, the first page is E, D; passing D's cursor
  // gives C, B, even if F was created in between.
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
  // One `attachments` map serves the whole call, so messages that need different attachments have
  // to be saved by separate calls, which are then no longer stored all or none together.
  std::vector<Value> do_save_message(const std::string& user_id, const std::string& conversation_id,
                                     const List& message_list, std::optional<Map> attachments,
                                     const Map& kwargs) override;
  Value do_get_message_by_id(const std::string& message_id, const Map& kwargs) override;
  // The result can be shorter than the request: for a, x, b with x unknown it holds a, b. Match
  // results by their `id`, not by position.
  std::vector<Value> do_get_messages_by_ids(const std::vector<std::string>& message_ids,
                                            const Map& kwargs) override;
  // For messages 1 to 5, a limit of 2 gives 4, 5; with `max_timestamp` at the time of message 3 it
  // gives 2, 3.
  std::vector<Value> do_get_messages(
      const std::string& user_id, const std::string& conversation_id,
      std::optional<std::int64_t> limit,
      std::optional<std::chrono::system_clock::time_point> max_timestamp,
      const Map& kwargs) override;
  // Stored {a: 1, b: 2} merged with {b: 3, c: 4} becomes {a: 1, b: 3, c: 4}; leaving a key out
  // does not remove it.
  Value do_update_message_metadata(const std::string& message_id, const Map& metadata_,
                                   const Map& kwargs) override;
  void do_delete_messages(const std::string& user_id, const std::vector<std::string>& message_ids,
                          const std::vector<std::string>& chatbot_ids, const Map& kwargs) override;
  /// One indexed query of the three columns a turn reads; known metadata texts
  /// are not parsed again.
  void do_get_history_window(const std::string& user_id, const std::string& conversation_id,
                             std::int64_t limit, std::vector<HistoryEntry>& out,
                             const Map& kwargs) override;
  Value do_create_conversation_document(const std::string& conversation_id,
                                        const std::string& status, const std::string& file_hash,
                                        const Map& kwargs) override;
  Value do_get_conversation_document(const std::string& document_id, const Map& kwargs) override;
  // Status and chunk count have no "leave as is" value, so pass the current ones to keep them.
  // Null keeps an earlier message, so it cannot clear one.
  Value do_update_conversation_document(const std::string& document_id, const std::string& status,
                                        std::int64_t number_of_chunks,
                                        std::optional<std::string> message,
                                        std::optional<std::string> object_key,
                                        const Map& kwargs) override;
  void do_save_feedback(const std::string& user_id, const std::string& message_id,
                        const std::string& feedback, const Map& kwargs) override;
  // An empty `mappings` does not mean "replace nothing": it selects the conversation's stored
  // mappings. Pass `is_anonymized` as false to get the message unchanged.
  Value do_get_deanonymized_message(const std::string& user_id, const std::string& conversation_id,
                                    const std::string& message_id, bool is_anonymized,
                                    const std::vector<Value>& mappings, const Map& kwargs) override;
  std::vector<Value> do_get_deanonymized_messages(const std::vector<Value>& messages,
                                                  bool is_anonymized,
                                                  std::optional<std::vector<Value>> mappings,
                                                  const Map& kwargs) override;

  // These objects can go straight into `deanonymize_text`, since `mapping_pair` accepts
  // `AnonymizerMapping` objects as well as Maps.
  std::vector<Value> do_get_mappings_by_conversation_id(
      const std::string& conversation_id) override;
  Value do_create_mapping(const std::string& conversation_id, const std::string& pii_type,
                          const std::string& anonymized_value,
                          const std::string& pii_value) override;
  // One conflicting entry also keeps the new entries of the same call from being stored; with no
  // return value, the exception is the only sign of it.
  void do_update_mapping(const std::string& conversation_id, bool is_anonymized,
                         const MappingDataType& mapping_data_type) override;

 private:
  // The only state of this class. It holds no lock of its own, so the coordination that lets
  // threads call operations at once has to come from `Database`.
  std::unique_ptr<Database> db_;
};

}  // namespace vora_plugin::storage
