// Where the host keeps conversations and user keys, and how the event loop
// reaches it.
//
// The storage is one object of a storage component (SQLite in a data
// directory, the default, or PostgreSQL) seen through the four interfaces the
// host uses. Its operations are synchronous, so they run on a small pool of
// threads of their own; a coroutine of the event loop awaits the result and
// the loop serves others meanwhile.
//
// Both components may be called from any number of threads at once:
// PostgresStorage gives each operation a connection of its pool (sized to the
// thread pool here, so no thread waits for a connection), SqliteStorage takes
// its one connection in turn behind a mutex, so on SQLite the pool's threads
// queue for the database and only keep the waiting off the loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/blocking_pool.hpp"
#include "vora_plugin/storage/base_anonymizer_storage.hpp"
#include "vora_plugin/storage/base_chat_history_storage.hpp"
#include "vora_plugin/storage/limit_counter_store.hpp"
#include "vora_plugin/storage/usage_store.hpp"
#include "vora_plugin/storage/user_key_store.hpp"

namespace chat_host {

// Which database to open. A URL wins over the data directory.
struct StorageOptions {
  std::filesystem::path data_dir;  // SQLite: the file chat.sqlite3 in it, created as needed
  std::optional<std::string> url;  // PostgreSQL: a postgresql:// URL or libpq string
  std::size_t threads = 4;         // the pool's threads (and PostgreSQL connections)
};

// One open storage object through its four faces; the faces share its lifetime.
struct Storage {
  std::shared_ptr<vora_plugin::BaseChatHistoryStorage> chat;
  vora_plugin::BaseAnonymizerStorage* anonymizer = nullptr;
  vora_plugin::storage::UserKeyStore* keys = nullptr;
  vora_plugin::storage::LimitCounterStore* counters = nullptr;
  vora_plugin::storage::UsageStore* usage = nullptr;
  std::string description;  // for the log: the backend and where, a password masked
  // Why the storage cannot store anything until an operator acts (SQLite: its
  // file is read-only, or was deleted or replaced under it), or none. No I/O:
  // callable on the event loop. Empty for a backend without such faults.
  std::function<std::optional<std::string>()> fault;
  // Looks at the storage's files now (I/O: on a storage thread) and returns the
  // fault. Empty where `fault` is.
  std::function<std::optional<std::string>()> check;
  // Runs a function whose storage calls from the calling thread share one
  // transaction, committed when it returns and undone when it throws (SQLite;
  // see SqliteStorage::in_one_transaction). Empty for a backend without it.
  std::function<void(const std::function<void()>&)> in_one_transaction;
  // What the operator should know from the start (log lines): files or a
  // directory that other users of the machine can reach.
  std::vector<std::string> warnings;

  std::optional<std::string> current_fault() const { return fault ? fault() : std::nullopt; }
};

// Opens (creating the data directory, the database file and the schema as
// needed) or connects. Throws std::runtime_error with a message fit for the
// operator, never holding a password. A SQLite database the host cannot
// write opens for reading, with its fault set.
Storage open_storage(const StorageOptions& options);

// `url` with the password of its user-info part, if any, replaced by "****";
// any other text unchanged. For every message that names a database URL.
std::string mask_password(const std::string& url);

// The storage and the threads its calls run on: a BlockingPool of its own,
// sized to the PostgreSQL connections, so that no storage call waits for a
// connection and no other blocking work takes a storage thread.
class StoragePool {
 public:
  StoragePool(Storage storage, std::size_t threads);
  StoragePool(const StoragePool&) = delete;
  StoragePool& operator=(const StoragePool&) = delete;

  const Storage& storage() const { return storage_; }

  // Runs `f(storage)` on a pool thread, as BlockingPool::run runs its work
  // (and with its rules: `f` owns what it captures; pass a named lambda).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, const Storage&>> run(F f) {
    // The storage outlives the call: the destructor joins the threads first.
    auto bound = [storage = &storage_, job = std::move(f)]() mutable { return job(*storage); };
    co_return co_await threads_.run(std::move(bound));
  }

 private:
  Storage storage_;
  BlockingPool threads_;  // after storage_: joined before the storage closes
};

}  // namespace chat_host
