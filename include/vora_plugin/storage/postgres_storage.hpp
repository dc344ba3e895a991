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
#include "vora_plugin/storage/sql_storage.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace vora_plugin::storage {

namespace sql {
class PostgresDatabase;  // the backend's connections and statements; internal
}  // namespace sql

// Instantiated and exported by the component. Exported by name: its argument is
// a hidden type, which would otherwise hide the instantiation too, and a call
// of an operation on the final storage type (made directly, not through the
// vtable) would not link.
extern template class VORA_PLUGIN_EXPORT SqlStorage<sql::PostgresDatabase>;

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
class VORA_PLUGIN_EXPORT PostgresStorage final : public SqlStorage<sql::PostgresDatabase> {
 public:
  explicit PostgresStorage(PostgresOptions options);
  ~PostgresStorage() override;

  /// The schema version this code creates and reads.
  static std::int64_t schema_version() noexcept;
};

}  // namespace vora_plugin::storage
