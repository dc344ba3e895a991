/// @file
/// Chat history and anonymizer storage on SQLite (component `sqlite_storage`,
/// target `vora_plugin::sqlite_storage`).
///
/// Records are those of `storage_records.hpp`, which also says what every
/// operation does beyond the interfaces' contracts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vora_plugin/export.hpp"
#include "vora_plugin/storage/sql_storage.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace vora_plugin::storage {

namespace sql {
class SqliteDatabase;  // the backend's connections and statements; internal
}  // namespace sql

// Instantiated and exported by the component. Exported by name: its argument is
// a hidden type, which would otherwise hide the instantiation too, and a call
// of an operation on the final storage type (made directly, not through the
// vtable) would not link.
extern template class VORA_PLUGIN_EXPORT SqlStorage<sql::SqliteDatabase>;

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
/// transaction (or joins that of `in_one_transaction`), writes take the database's write lock at
/// their start and wait for it up to the busy timeout. A process killed in the middle of a write
/// leaves the transaction undone, never half done; one killed after a write
/// returned keeps it (`synchronous = NORMAL`: a power loss may lose the last
/// writes before a checkpoint, never half of one).
///
/// A database file that can be written gets a thread and a second connection
/// of the object's own that checkpoint the write-ahead log (PASSIVE) once it
/// holds 1000 pages, instead of the commit that crossed that mark; a commit
/// checkpoints itself only when the log still reaches 8000 pages. The thread
/// ends with the object.
///
/// Opening creates the schema, or migrates an older one, recording its version;
/// a database whose schema is newer than this code knows is refused with
/// StorageError, as is a file that cannot be opened. A new database file is
/// created readable and writable by its owner only (0600, whatever the umask),
/// and so are the write-ahead log and shared-memory files SQLite makes beside it.
///
/// A write is acknowledged only once it is stored: after each commit the
/// storage checks that the path still names the file (and write-ahead log) it
/// opened, by device and inode; when it does not, the write fails with
/// StorageError and the storage is faulted (`fault`).
class VORA_PLUGIN_EXPORT SqliteStorage final : public SqlStorage<sql::SqliteDatabase> {
 public:
  explicit SqliteStorage(SqliteOptions options);
  ~SqliteStorage() override;

  /// The schema version this code creates and reads.
  static std::int64_t schema_version() noexcept;

  /// Why this storage cannot store what it is given, or none while it can: the
  /// database file was read-only when it was opened (reads still work), or it
  /// or its write-ahead log was deleted, moved or replaced since (found by a
  /// write, which then fails, or by `check_file`; from then on every operation
  /// fails with this text as its StorageError). Stays so for the object's life:
  /// the remedy is to fix the file and open a new storage. Does no I/O and
  /// waits for no operation; any thread.
  std::optional<std::string> fault() const;

  /// Looks at the path now (two stat calls, after any operation in progress)
  /// and returns `fault()`.
  std::optional<std::string> check_file();

  /// Runs `work` in one write transaction: the operations it makes on this
  /// storage from the calling thread join it (each write as a savepoint, so
  /// that one that throws is undone alone) and are stored together when `work`
  /// returns, with one file check after the commit, or none of them when it
  /// throws, which reaches the caller. Other threads' operations wait until it
  /// ends, so `work` must not wait for a thread that uses this storage. Where
  /// nothing can be stored (`fault`), `work` runs with each operation in its
  /// own transaction. Nests: an inner call just runs `work`.
  void in_one_transaction(const std::function<void()>& work);
};

}  // namespace vora_plugin::storage
