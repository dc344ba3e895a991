#include "vora_plugin/storage/postgres_storage.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pqxx/pqxx>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/common/sql_core.hpp"
#include "storage/common/sql_storage_impl.hpp"

namespace vora_plugin::storage {

namespace {

// Version 1 of the schema. Strings are BYTEA: any byte, NUL included, is kept.
// User ids are indexed by hash, as a B-tree entry could not hold a long one.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE conversations (
  seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id BYTEA NOT NULL UNIQUE,
  user_id BYTEA NOT NULL,
  chatbot_id BYTEA NOT NULL,
  title BYTEA NOT NULL,
  title_folded BYTEA NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL);
CREATE INDEX conversations_by_user ON conversations USING hash (user_id);
CREATE TABLE messages (
  seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id BYTEA NOT NULL UNIQUE,
  conversation_id BYTEA NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
  role BYTEA NOT NULL,
  content BYTEA NOT NULL,
  metadata BYTEA NOT NULL,
  attachments BYTEA NOT NULL,
  feedback BYTEA,
  created_at BIGINT NOT NULL);
CREATE INDEX messages_by_conversation ON messages (conversation_id, seq);
CREATE TABLE documents (
  seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id BYTEA NOT NULL UNIQUE,
  conversation_id BYTEA NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
  status BYTEA NOT NULL,
  file_hash BYTEA NOT NULL,
  number_of_chunks BIGINT NOT NULL,
  message BYTEA,
  object_key BYTEA,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL);
CREATE INDEX documents_by_conversation ON documents (conversation_id);
CREATE TABLE anonymizer_mappings (
  seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id BYTEA NOT NULL UNIQUE,
  conversation_id BYTEA NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
  pii_type BYTEA NOT NULL,
  anonymized_value BYTEA NOT NULL,
  pii_value BYTEA NOT NULL,
  UNIQUE (conversation_id, anonymized_value));
CREATE FUNCTION instr(haystack BYTEA, needle BYTEA) RETURNS INTEGER
  LANGUAGE sql IMMUTABLE STRICT AS 'SELECT position(needle IN haystack)';
)sql";

// Version 2 adds the user keys and the conversations' metadata ("{}" until given).
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE conversations ADD COLUMN metadata BYTEA NOT NULL DEFAULT '\x7b7d'::bytea;
CREATE TABLE user_keys (
  key_id BYTEA PRIMARY KEY,
  user_id BYTEA NOT NULL,
  salt BYTEA NOT NULL,
  hash BYTEA NOT NULL,
  created_at BIGINT NOT NULL,
  revoked_at BIGINT);
)sql";

// Version 3 gives user keys a name, an expiry, the chatbots they are limited
// to (NULL: all their user's) and when they were last used.
constexpr const char* kSchemaV3 = R"sql(
ALTER TABLE user_keys ADD COLUMN name BYTEA NOT NULL DEFAULT ''::bytea;
ALTER TABLE user_keys ADD COLUMN expires_at BIGINT;
ALTER TABLE user_keys ADD COLUMN chatbots BYTEA;
ALTER TABLE user_keys ADD COLUMN last_used_at BIGINT;
CREATE INDEX user_keys_by_user ON user_keys (user_id, created_at);
)sql";

// Version 4 adds the daily usage rows: counts per UTC day (days since
// 1970-01-01), user, key, chatbot, model and token source, which several
// hosts add to.
constexpr const char* kSchemaV4 = R"sql(
CREATE TABLE IF NOT EXISTS usage_daily (
  day BIGINT NOT NULL,
  user_id BYTEA NOT NULL,
  key_id BYTEA NOT NULL,
  chatbot_id BYTEA NOT NULL,
  model_id BYTEA NOT NULL,
  token_source BYTEA NOT NULL,
  prompt_tokens BIGINT NOT NULL,
  completion_tokens BIGINT NOT NULL,
  requests BIGINT NOT NULL,
  errors BIGINT NOT NULL,
  PRIMARY KEY (day, user_id, key_id, chatbot_id, model_id, token_source));
)sql";

// Version 5 adds the limits a key was issued with (a row only for a key with
// some) and the counters the limits are held to, per subject and window.
constexpr const char* kSchemaV5 = R"sql(
CREATE TABLE IF NOT EXISTS user_key_limits (
  key_id BYTEA PRIMARY KEY,
  requests_per_minute BIGINT,
  tokens_per_minute BIGINT,
  tokens_per_day BIGINT,
  storage_bytes BIGINT);
CREATE TABLE IF NOT EXISTS limit_counters (
  subject BYTEA NOT NULL,
  window_start BIGINT NOT NULL,
  window_end BIGINT NOT NULL,
  used BIGINT NOT NULL,
  last_grant BIGINT NOT NULL,
  PRIMARY KEY (subject, window_start));
CREATE INDEX IF NOT EXISTS limit_counters_by_end ON limit_counters (window_end);
)sql";

constexpr pqxx::oid kBytea = 17;

void put_int32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// A BYTEA[] in the server's binary form: dimensions, no nulls, the element
// type, the length and lower bound of the one dimension, then each element as
// its length and bytes.
pqxx::binarystring bytea_array(const std::vector<std::string>& values) {
  if (values.size() > 0x7FFFFFFF) throw StorageError("postgres storage: too many values in a list");
  std::string out;
  put_int32(out, values.empty() ? 0 : 1);
  put_int32(out, 0);
  put_int32(out, kBytea);
  if (!values.empty()) {
    put_int32(out, static_cast<std::uint32_t>(values.size()));
    put_int32(out, 1);
  }
  for (const std::string& value : values) {
    if (value.size() > 0x7FFFFFFF) throw StorageError("postgres storage: a value is too long");
    put_int32(out, static_cast<std::uint32_t>(value.size()));
    out += value;
  }
  return pqxx::binarystring(out.data(), out.size());
}

// Parameters go in binary form: bytes as they are, integers as 8 bytes in
// network order (the statements use them where the server takes them for BIGINT).
pqxx::binarystring binary(const sql::Param& param) {
  if (param.kind == sql::Param::Kind::BytesList) return bytea_array(*param.list);
  if (param.kind == sql::Param::Kind::Int) {
    unsigned char bytes[8];
    auto value = static_cast<std::uint64_t>(param.integer);
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<unsigned char>(value & 0xFF);
    return pqxx::binarystring(bytes, sizeof bytes);
  }
  // Only the unused value of a CASE is ever null; an empty value stands for it.
  return pqxx::binarystring(param.bytes.data() != nullptr ? param.bytes.data() : "",
                            param.bytes.size());
}

std::vector<pqxx::binarystring> binaries(const sql::Param* params, std::size_t count) {
  std::vector<pqxx::binarystring> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(binary(params[i]));
  return out;
}

sql::Rows rows_of(const pqxx::result& result) {
  sql::Rows rows;
  rows.reserve(result.size());
  for (const pqxx::row& row : result) {
    sql::Row out(row.size());
    for (pqxx::row::size_type c = 0; c < row.size(); ++c) {
      const pqxx::field field = row[c];
      sql::Cell& cell = out[static_cast<std::size_t>(c)];
      if (field.is_null()) continue;
      cell.null = false;
      if (field.type() == kBytea) {
        cell.bytes = pqxx::binarystring(field).str();
      } else {
        cell.integer = field.as<std::int64_t>();
      }
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

struct Connection {
  std::unique_ptr<pqxx::connection> connection;
  std::unordered_set<std::string> prepared;
};

// The connection broke under an operation; the pool does not keep it.
class DroppedConnection : public StorageError {
 public:
  using StorageError::StorageError;
};

}  // namespace

class sql::PostgresDatabase {
 public:
  explicit PostgresDatabase(PostgresOptions options) : options_(std::move(options)) {
    if (options_.pool_size == 0) options_.pool_size = 1;
    migrate();
  }

  class Tx {
   public:
    Tx(Connection& connection, pqxx::transaction_base& work)
        : connection_(connection), work_(work) {}

    sql::Rows exec(const sql::Sql& sql, std::initializer_list<sql::Param> params) {
      if (connection_.prepared.insert(sql.name).second) {
        try {
          connection_.connection->prepare(sql.name, sql.text);
        } catch (...) {
          connection_.prepared.erase(sql.name);
          throw;
        }
      }
      const auto args = binaries(params.begin(), params.size());
      return rows_of(work_.exec_prepared(sql.name, pqxx::prepare::make_dynamic_params(args)));
    }

    sql::Rows exec_dynamic(const std::string& text, const std::vector<sql::Param>& params) {
      const auto args = binaries(params.data(), params.size());
      return rows_of(work_.exec_params(text, pqxx::prepare::make_dynamic_params(args)));
    }

    pqxx::transaction_base& work() { return work_; }

   private:
    Connection& connection_;
    pqxx::transaction_base& work_;
  };

  // Reads run without BEGIN and COMMIT: under read committed, each statement
  // of a transaction would see a snapshot of its own anyway.
  //
  // A read that finds its pooled connection dropped by the server meanwhile (a
  // restart, terminated backends) is run once more on a fresh connection: it
  // changed nothing, so the caller need not see the failure. What dropped one
  // idle connection has most likely dropped the others, so they go too.
  template <class F>
  auto read(F&& f) {
    try {
      return transact<pqxx::nontransaction>(f);
    } catch (const DroppedConnection&) {
      discard_idle();
      return transact<pqxx::nontransaction>(f);
    }
  }
  template <class F>
  auto write(F&& f) {
    return transact<pqxx::work>(std::forward<F>(f));
  }

 private:
  // A connection of the pool for the duration of one operation.
  class Lease {
   public:
    explicit Lease(PostgresDatabase& db) : db_(db), connection_(db.acquire()) {}
    ~Lease() { db_.release(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() { return connection_; }

   private:
    PostgresDatabase& db_;
    Connection connection_;
  };

  template <class Transaction, class F>
  auto transact(F&& f) {
    Lease lease(*this);
    try {
      Transaction work(*(*lease).connection);
      Tx tx(*lease, work);
      auto result = f(tx);
      work.commit();
      return result;
    } catch (const pqxx::broken_connection& e) {
      throw DroppedConnection(std::string("postgres storage: ") + e.what());
    } catch (const pqxx::failure& e) {
      throw StorageError(std::string("postgres storage: ") + e.what());
    } catch (const pqxx::usage_error& e) {
      throw StorageError(std::string("postgres storage: ") + e.what());
    } catch (const pqxx::conversion_error& e) {
      throw StorageError(std::string("postgres storage: ") + e.what());
    }
  }

  Connection connect() {
    try {
      Connection out;
      out.connection = std::make_unique<pqxx::connection>(options_.url);
      pqxx::nontransaction setup(*out.connection);
      setup.exec("SET client_min_messages = warning");
      setup.exec("SET search_path TO " + out.connection->quote_name(options_.schema));
      return out;
    } catch (const pqxx::failure& e) {
      throw StorageError(std::string("postgres storage: cannot connect: ") + e.what());
    }
  }

  Connection acquire() {
    std::unique_lock lock(mutex_);
    if (!available_.wait_for(lock, options_.acquire_timeout,
                             [&] { return !idle_.empty() || open_ < options_.pool_size; }))
      throw StorageError("postgres storage: no free connection within the acquire timeout");
    if (!idle_.empty()) {
      Connection out = std::move(idle_.back());
      idle_.pop_back();
      return out;
    }
    ++open_;
    lock.unlock();
    try {
      return connect();
    } catch (...) {
      lock.lock();
      --open_;
      available_.notify_one();
      throw;
    }
  }

  void discard_idle() noexcept {
    std::vector<Connection> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(idle_);
      open_ -= gone.size();
    }
    available_.notify_all();
    // Closed here, outside the lock.
  }

  void release(Connection connection) noexcept {
    const bool usable = connection.connection && connection.connection->is_open();
    {
      std::lock_guard lock(mutex_);
      if (usable) {
        idle_.push_back(std::move(connection));
      } else {
        --open_;
      }
    }
    available_.notify_one();
    // An unusable connection is closed here, outside the lock.
  }

  void migrate() {
    transact<pqxx::work>([&](Tx& tx) {
      pqxx::transaction_base& work = tx.work();
      // One migration at a time in the whole database, so that storages
      // starting together do not race to create the same schema.
      work.exec("SELECT pg_advisory_xact_lock(7419283640)");
      work.exec("CREATE SCHEMA IF NOT EXISTS " + work.quote_name(options_.schema));
      work.exec("CREATE TABLE IF NOT EXISTS vora_schema_version (version BIGINT NOT NULL)");
      const pqxx::result rows = work.exec("SELECT max(version) FROM vora_schema_version");
      const std::int64_t version = rows[0][0].is_null() ? 0 : rows[0][0].as<std::int64_t>();
      if (version > sql::kSchemaVersion) {
        throw StorageError("postgres storage: the database has schema version " +
                           std::to_string(version) + ", newer than version " +
                           std::to_string(sql::kSchemaVersion) + " that this code knows");
      }
      if (version < 1) work.exec(kSchemaV1);
      if (version < 2) work.exec(kSchemaV2);
      if (version < 3) work.exec(kSchemaV3);
      if (version < 4) work.exec(kSchemaV4);
      if (version < 5) work.exec(kSchemaV5);
      if (version < sql::kSchemaVersion) {
        work.exec("DELETE FROM vora_schema_version");
        work.exec("INSERT INTO vora_schema_version (version) VALUES (" +
                  std::to_string(sql::kSchemaVersion) + ")");
      }
      return 0;
    });
  }

  PostgresOptions options_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Connection> idle_;
  std::size_t open_ = 0;
};

PostgresOptions PostgresOptions::from_environment(const char* variable) {
  const char* url = std::getenv(variable);
  if (url == nullptr || *url == '\0')
    throw StorageError(std::string("postgres storage: ") + variable + " is not set");
  PostgresOptions options;
  options.url = url;
  return options;
}

// The one instantiation of the shared operations for this backend (exported
// as the header declares it).
template class SqlStorage<sql::PostgresDatabase>;

PostgresStorage::PostgresStorage(PostgresOptions options)
    : SqlStorage(std::make_unique<sql::PostgresDatabase>(std::move(options))) {}

PostgresStorage::~PostgresStorage() = default;

std::int64_t PostgresStorage::schema_version() noexcept { return sql::kSchemaVersion; }

}  // namespace vora_plugin::storage
