#include "vora_plugin/storage/sqlite_storage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/common/sql_core.hpp"
#include "storage/common/sql_storage_impl.hpp"

namespace vora_plugin::storage {

namespace {

// Version 1 of the schema. Strings are BLOBs: compared and returned byte for byte.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE conversations (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id BLOB NOT NULL UNIQUE,
  user_id BLOB NOT NULL,
  chatbot_id BLOB NOT NULL,
  title BLOB NOT NULL,
  title_folded BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX conversations_by_user ON conversations (user_id, seq);
CREATE TABLE messages (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id BLOB NOT NULL UNIQUE,
  conversation_id BLOB NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
  role BLOB NOT NULL,
  content BLOB NOT NULL,
  metadata BLOB NOT NULL,
  attachments BLOB NOT NULL,
  feedback BLOB,
  created_at INTEGER NOT NULL);
CREATE INDEX messages_by_conversation ON messages (conversation_id, seq);
CREATE TABLE documents (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id BLOB NOT NULL UNIQUE,
  conversation_id BLOB NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
  status BLOB NOT NULL,
  file_hash BLOB NOT NULL,
  number_of_chunks INTEGER NOT NULL,
  message BLOB,
  object_key BLOB,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX documents_by_conversation ON documents (conversation_id);
CREATE TABLE anonymizer_mappings (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id BLOB NOT NULL UNIQUE,
  conversation_id BLOB NOT NULL REFERENCES conversations (id) ON DELETE CASCADE,
  pii_type BLOB NOT NULL,
  anonymized_value BLOB NOT NULL,
  pii_value BLOB NOT NULL,
  UNIQUE (conversation_id, anonymized_value));
)sql";

// Version 2 adds the user keys and the conversations' metadata ("{}" until given).
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE conversations ADD COLUMN metadata BLOB NOT NULL DEFAULT X'7b7d';
CREATE TABLE user_keys (
  key_id BLOB PRIMARY KEY,
  user_id BLOB NOT NULL,
  salt BLOB NOT NULL,
  hash BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER);
)sql";

// Version 3 gives user keys a name, an expiry, the chatbots they are limited
// to (NULL: all their user's) and when they were last used.
constexpr const char* kSchemaV3 = R"sql(
ALTER TABLE user_keys ADD COLUMN name BLOB NOT NULL DEFAULT X'';
ALTER TABLE user_keys ADD COLUMN expires_at INTEGER;
ALTER TABLE user_keys ADD COLUMN chatbots BLOB;
ALTER TABLE user_keys ADD COLUMN last_used_at INTEGER;
CREATE INDEX user_keys_by_user ON user_keys (user_id, created_at);
)sql";

// Version 4 adds the daily usage rows: counts per UTC day (days since
// 1970-01-01), user, key, chatbot, model and token source, which several
// hosts add to.
constexpr const char* kSchemaV4 = R"sql(
CREATE TABLE IF NOT EXISTS usage_daily (
  day INTEGER NOT NULL,
  user_id BLOB NOT NULL,
  key_id BLOB NOT NULL,
  chatbot_id BLOB NOT NULL,
  model_id BLOB NOT NULL,
  token_source BLOB NOT NULL,
  prompt_tokens INTEGER NOT NULL,
  completion_tokens INTEGER NOT NULL,
  requests INTEGER NOT NULL,
  errors INTEGER NOT NULL,
  PRIMARY KEY (day, user_id, key_id, chatbot_id, model_id, token_source));
)sql";

// Version 5 adds the limits a key was issued with (a row only for a key with
// some) and the counters the limits are held to, per subject and window.
constexpr const char* kSchemaV5 = R"sql(
CREATE TABLE IF NOT EXISTS user_key_limits (
  key_id BLOB PRIMARY KEY,
  requests_per_minute INTEGER,
  tokens_per_minute INTEGER,
  tokens_per_day INTEGER,
  storage_bytes INTEGER);
CREATE TABLE IF NOT EXISTS limit_counters (
  subject BLOB NOT NULL,
  window_start INTEGER NOT NULL,
  window_end INTEGER NOT NULL,
  used INTEGER NOT NULL,
  last_grant INTEGER NOT NULL,
  PRIMARY KEY (subject, window_start));
CREATE INDEX IF NOT EXISTS limit_counters_by_end ON limit_counters (window_end);
)sql";

// The statements are written for PostgreSQL: "$n" becomes "?n", casts go, and
// row locks go too (a write transaction holds the database's write lock).
std::string translate(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$') {
      out += '?';
    } else if (text.substr(i, 2) == "::") {
      i += 2;
      while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      --i;
    } else if (text.substr(i, 11) == " FOR UPDATE") {
      i += 10;
    } else if (text.substr(i, 14) == " FOR KEY SHARE") {
      i += 13;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A list parameter, bound as a pointer of this type, and the function that
// looks in it: vora_in_list(list, value) is 1 when the list holds the value's
// bytes.
using ByteStringSet = std::unordered_set<std::string_view>;
constexpr const char* kListPointer = "vora_byte_string_set";

void in_list(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* list =
      static_cast<const ByteStringSet*>(sqlite3_value_pointer(args[0], kListPointer));
  if (list == nullptr) {
    sqlite3_result_error(context, "vora_in_list takes a list parameter", -1);
    return;
  }
  const void* data = sqlite3_value_blob(args[1]);
  const int size = sqlite3_value_bytes(args[1]);
  const std::string_view value(data != nullptr ? static_cast<const char*>(data) : "",
                               static_cast<std::size_t>(size));
  sqlite3_result_int(context, list->contains(value) ? 1 : 0);
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Which file a path names now: device and inode, or none when it names none.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_at(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileId{status.st_dev, status.st_ino};
}

// The database holds personal data: a new file is its owner's alone, whatever
// the umask and the directory, and SQLite gives its write-ahead log and
// shared-memory files the same permissions. An existing file is left as it is;
// a failure here is SQLite's to report when it opens the path.
void create_private_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return;
  (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  ::close(fd);
}

bool is_file_path(const std::string& path) { return !path.empty() && path != ":memory:"; }

}  // namespace

class sql::SqliteDatabase {
 public:
  explicit SqliteDatabase(const SqliteOptions& options)
      : path_(options.path), wal_path_(options.path + "-wal") {
    if (is_file_path(path_)) create_private_file(path_);
    const int rc = sqlite3_open_v2(
        options.path.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    if (rc != SQLITE_OK) {
      std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw StorageError("sqlite storage: cannot open the database: " + reason);
    }
    try {
      sqlite3_busy_timeout(db_, static_cast<int>(options.busy_timeout.count()));
      if (sqlite3_create_function_v2(db_, "vora_in_list", 2, SQLITE_UTF8 | SQLITE_INNOCUOUS,
                                     nullptr, in_list, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("cannot add the list function");
      run("PRAGMA foreign_keys = ON");
      use_wal(options.busy_timeout);
      run("PRAGMA synchronous = NORMAL");
      if (is_file_path(path_)) note_files();
      migrate();
      // The log is open once a transaction ran.
      if (is_file_path(path_) && file_) wal_ = file_at(wal_path_);
      if (is_file_path(path_) && !read_only_) start_checkpoints(options);
    } catch (...) {
      stop_checkpoints();
      statements_.clear();
      sqlite3_close(db_);
      throw;
    }
  }

  ~SqliteDatabase() {
    stop_checkpoints();
    statements_.clear();
    sqlite3_close(db_);
  }

  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // A transaction: the statements of one operation.
  class Tx {
   public:
    explicit Tx(SqliteDatabase& db) : db_(db) {}

    sql::Rows exec(const sql::Sql& sql, std::initializer_list<sql::Param> params) {
      auto found = db_.statements_.find(sql.name);
      if (found == db_.statements_.end()) {
        found = db_.statements_
                    .emplace(sql.name,
                             db_.prepare(sql.sqlite_text != nullptr ? std::string(sql.sqlite_text)
                                                                    : translate(sql.text)))
                    .first;
      }
      return db_.step(found->second.get(), params.begin(), params.size());
    }

    sql::Rows exec_dynamic(const std::string& text, const std::vector<sql::Param>& params) {
      Statement statement = db_.prepare(translate(text));
      return db_.step(statement.get(), params.data(), params.size());
    }

   private:
    SqliteDatabase& db_;
  };

  // A read fails once the file is known to be gone: what it would read is no
  // longer the database at the path.
  template <class F>
  auto read(F&& f) {
    if (in_batch()) {
      Tx tx(*this);
      return f(tx);
    }
    std::lock_guard lock(mutex_);
    if (gone_) throw StorageError(*fault());
    return transact("BEGIN", std::forward<F>(f));
  }

  // A write is acknowledged only when it is stored: after its commit, the
  // path still names the files it went to. When it does not (the file or its
  // directory was deleted, moved or replaced), the write fails, and so does
  // every operation after it.
  template <class F>
  auto write(F&& f) {
    if (in_batch()) return savepoint(std::forward<F>(f));
    std::lock_guard lock(mutex_);
    if (gone_ || read_only_) throw StorageError(*fault());
    auto result = transact("BEGIN IMMEDIATE", std::forward<F>(f));
    if (!still_the_opened_files()) throw StorageError(*fault());
    return result;
  }

  // One write transaction around `work`: the operations the calling thread
  // makes meanwhile join it, reads as they are, writes as savepoints (one that
  // throws is undone alone). Where nothing can be written, `work` runs as
  // outside, each operation failing or not as it would.
  template <class Work>
  void in_one_transaction(const Work& work) {
    if (in_batch()) {
      work();
      return;
    }
    std::unique_lock lock(mutex_);
    if (gone_ || read_only_) {
      lock.unlock();
      work();
      return;
    }
    batch_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    struct Done {
      std::atomic<std::thread::id>& owner;
      ~Done() { owner.store(std::thread::id(), std::memory_order_relaxed); }
    } done{batch_thread_};
    transact("BEGIN IMMEDIATE", [&](Tx&) {
      work();
      return 0;
    });
    if (!still_the_opened_files()) throw StorageError(*fault());
  }

  // Why nothing can be stored, or none. Takes no lock but its own.
  std::optional<std::string> fault() const {
    std::lock_guard lock(fault_mutex_);
    return fault_;
  }

  // Looks at the path now; the fault, if any.
  std::optional<std::string> check_files() {
    {
      std::lock_guard lock(mutex_);
      still_the_opened_files();
    }
    return fault();
  }

 private:
  template <class F>
  auto transact(const char* begin, F&& f) {
    run(begin);
    try {
      Tx tx(*this);
      auto result = f(tx);
      run("COMMIT");
      return result;
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  // Whether the calling thread runs a transaction of in_one_transaction (and
  // so holds the lock). Only that thread stores its own id.
  bool in_batch() const {
    return batch_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  template <class F>
  auto savepoint(F&& f) {
    run("SAVEPOINT vora_operation");
    try {
      Tx tx(*this);
      auto result = f(tx);
      run("RELEASE vora_operation");
      return result;
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK TO vora_operation", nullptr, nullptr, nullptr);
      sqlite3_exec(db_, "RELEASE vora_operation", nullptr, nullptr, nullptr);
      throw;
    }
  }

  // Which file was opened, whether it can be written, and whether others can
  // read it. SQLite opened the path just now; it confirms that the file found
  // at the path is the one it holds.
  void note_files() {
    file_ = file_at(path_);
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
      file_.reset();  // a file system SQLite cannot tell it for: not checked
    } else if (moved != 0) {
      mark_gone();  // replaced while it was being opened
    }
    if (sqlite3_db_readonly(db_, "main") == 1) {
      read_only_ = true;
      set_fault("sqlite storage: the database file " + path_ +
                " is read-only, so nothing can be stored: make it and its directory writable "
                "by this user, then reopen the storage (restart the host)");
    }
  }

  // Called with the connection's lock held. Two stat calls.
  bool still_the_opened_files() {
    if (gone_) return false;
    if (!file_) return true;  // in memory, or not known
    if (file_at(path_) == file_ && (!wal_ || file_at(wal_path_) == wal_)) return true;
    mark_gone();
    return false;
  }

  void mark_gone() {
    gone_ = true;
    set_fault("sqlite storage: the database file " + path_ +
              " (or its write-ahead log) was deleted, moved or replaced after it was opened; "
              "nothing written since is stored: put the file back or remove it, then reopen "
              "the storage (restart the host)");
  }

  void set_fault(std::string text) {
    std::lock_guard lock(fault_mutex_);
    if (!fault_) fault_ = std::move(text);
  }

  [[noreturn]] void fail(std::string_view what) const {
    // Reads the connection's latest error, so it must run before another call on db_ replaces the
    // message.
    throw StorageError("sqlite storage: " + std::string(what) + ": " + sqlite3_errmsg(db_));
  }

  // Checkpoints (copying the write-ahead log into the database file, with its
  // fsync calls) run on a thread of the storage's own, on a connection of
  // their own, instead of inside the commit that crossed SQLite's
  // wal_autocheckpoint mark: a commit only wakes that thread once the log
  // holds kCheckpointPages pages. A PASSIVE checkpoint takes no lock a write
  // waits for. Should the log still grow to kInlineCheckpointPages (the thread
  // cannot keep up, or readers hold old pages), the commit that finds it so
  // checkpoints itself, as SQLite would, so the log stays bounded.
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kInlineCheckpointPages = 8000;

  void start_checkpoints(const SqliteOptions& options) {
    if (sqlite3_open_v2(path_.c_str(), &checkpoint_db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                        nullptr) != SQLITE_OK) {
      // No thread then: SQLite's own automatic checkpoints stay on.
      sqlite3_close(checkpoint_db_);
      checkpoint_db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(checkpoint_db_, static_cast<int>(options.busy_timeout.count()));
    // A connection learns that the database is in WAL mode when it first
    // reads it; until then a checkpoint does nothing.
    if (sqlite3_exec(checkpoint_db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
      sqlite3_close(checkpoint_db_);
      checkpoint_db_ = nullptr;
      return;
    }
    // Replaces the hook behind wal_autocheckpoint.
    sqlite3_wal_hook(db_, &SqliteDatabase::on_commit, this);
    checkpointer_ = std::thread([this] { checkpoint_loop(); });
  }

  void stop_checkpoints() {
    if (checkpointer_.joinable()) {
      {
        std::lock_guard lock(checkpoint_mutex_);
        stopping_ = true;
      }
      checkpoint_wanted_.notify_one();
      checkpointer_.join();
    }
    if (checkpoint_db_ != nullptr) sqlite3_close(checkpoint_db_);
    checkpoint_db_ = nullptr;
  }

  // SQLite's wal hook: after each commit, with the pages in the log.
  static int on_commit(void* self, sqlite3* db, const char* name, int pages) {
    auto* database = static_cast<SqliteDatabase*>(self);
    if (pages >= kInlineCheckpointPages) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
      {
        std::lock_guard lock(database->checkpoint_mutex_);
        database->checkpoint_due_ = true;
      }
      database->checkpoint_wanted_.notify_one();
    }
    return SQLITE_OK;
  }

  void checkpoint_loop() {
    std::unique_lock lock(checkpoint_mutex_);
    for (;;) {
      checkpoint_wanted_.wait(lock, [&] { return stopping_ || checkpoint_due_; });
      if (stopping_) return;
      checkpoint_due_ = false;
      lock.unlock();
      // BUSY (another process checkpoints) or an I/O fault: the next commit
      // past the mark asks again, and a fault shows on the next write.
      sqlite3_wal_checkpoint_v2(checkpoint_db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
      lock.lock();
    }
  }

  // Switching to WAL needs the database to itself, and SQLite reports BUSY at
  // once, without the busy handler, while another process opens or creates
  // it at the same moment (workers of one host starting together): retried
  // here within the busy timeout.
  void use_wal(std::chrono::milliseconds busy_timeout) {
    const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
    for (;;) {
      const int rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return;
      // The connection reports extended codes, whose low byte is the primary code: 517
      // (SQLITE_BUSY_SNAPSHOT) & 0xff gives 5, SQLITE_BUSY.
      const bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
      if (!busy || std::chrono::steady_clock::now() >= deadline) fail("PRAGMA journal_mode = WAL");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void run(const char* text) {
    if (sqlite3_exec(db_, text, nullptr, nullptr, nullptr) != SQLITE_OK) fail(text);
  }

  Statement prepare(const std::string& text) {
    sqlite3_stmt* statement = nullptr;
    // The tail pointer is null, so only the first statement of a text is compiled. The schema
    // scripts hold several and need sqlite3_exec instead.
    if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                           SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
      fail("cannot prepare a statement");
    return Statement(statement);
  }

  sql::Rows step(sqlite3_stmt* statement, const sql::Param* params, std::size_t count) {
    // The sets that list parameters point to, until the statement is reset.
    std::vector<std::unique_ptr<ByteStringSet>> lists;
    // Leaves the statement reset and its parameters cleared, also on failure.
    struct Reset {
      sqlite3_stmt* statement;
      ~Reset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
      }
    } reset{statement};
    for (std::size_t i = 0; i < count; ++i) {
      const int index = static_cast<int>(i) + 1;
      const sql::Param& param = params[i];
      int rc = SQLITE_OK;
      switch (param.kind) {
        case sql::Param::Kind::Null:
          rc = sqlite3_bind_null(statement, index);
          break;
        case sql::Param::Kind::Int:
          rc = sqlite3_bind_int64(statement, index, param.integer);
          break;
        case sql::Param::Kind::Bytes:
          // A null pointer would bind NULL, not an empty BLOB.
          rc = sqlite3_bind_blob64(statement, index,
                                   param.bytes.data() != nullptr ? param.bytes.data() : "",
                                   param.bytes.size(), SQLITE_TRANSIENT);
          break;
        case sql::Param::Kind::BytesList:
          lists.push_back(std::make_unique<ByteStringSet>(param.list->begin(), param.list->end()));
          rc = sqlite3_bind_pointer(statement, index, lists.back().get(), kListPointer, nullptr);
          break;
      }
      if (rc != SQLITE_OK) fail("cannot bind a parameter");
    }
    sql::Rows rows;
    for (;;) {
      const int rc = sqlite3_step(statement);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail("statement failed");
      const int columns = sqlite3_column_count(statement);
      sql::Row row(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        sql::Cell& cell = row[static_cast<std::size_t>(c)];
        switch (sqlite3_column_type(statement, c)) {
          case SQLITE_NULL:
            break;
          case SQLITE_INTEGER:
            cell.null = false;
            cell.integer = sqlite3_column_int64(statement, c);
            break;
          default: {
            cell.null = false;
            const void* data = sqlite3_column_blob(statement, c);
            const int size = sqlite3_column_bytes(statement, c);
            if (data != nullptr) cell.bytes.assign(static_cast<const char*>(data), size);
          }
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Before any other thread can have the object. A read-only file is
  // migrated only when it needs nothing.
  void migrate() {
    transact(read_only_ ? "BEGIN" : "BEGIN IMMEDIATE", [&](Tx& tx) {
      run("CREATE TABLE IF NOT EXISTS vora_schema_version (version INTEGER NOT NULL)");
      sql::Rows rows = tx.exec_dynamic("SELECT max(version) FROM vora_schema_version", {});
      const std::int64_t version = rows.at(0).at(0).null ? 0 : rows[0][0].integer;
      if (version > sql::kSchemaVersion) {
        throw StorageError("sqlite storage: the database has schema version " +
                           std::to_string(version) + ", newer than version " +
                           std::to_string(sql::kSchemaVersion) + " that this code knows");
      }
      if (version < 1) {
        if (sqlite3_exec(db_, kSchemaV1, nullptr, nullptr, nullptr) != SQLITE_OK)
          fail("cannot create the schema");
      }
      if (version < 2) {
        if (sqlite3_exec(db_, kSchemaV2, nullptr, nullptr, nullptr) != SQLITE_OK)
          fail("cannot add the user keys to the schema");
      }
      if (version < 3) {
        if (sqlite3_exec(db_, kSchemaV3, nullptr, nullptr, nullptr) != SQLITE_OK)
          fail("cannot add the user keys' names, expiry and chatbots to the schema");
      }
      if (version < 4) {
        if (sqlite3_exec(db_, kSchemaV4, nullptr, nullptr, nullptr) != SQLITE_OK)
          fail("cannot add the usage rows to the schema");
      }
      if (version < 5) {
        if (sqlite3_exec(db_, kSchemaV5, nullptr, nullptr, nullptr) != SQLITE_OK)
          fail("cannot add the user keys' limits and the limit counters to the schema");
      }
      if (version < sql::kSchemaVersion) {
        tx.exec_dynamic("DELETE FROM vora_schema_version", {});
        tx.exec_dynamic("INSERT INTO vora_schema_version (version) VALUES ($1)",
                        {sql::int_param(sql::kSchemaVersion)});
      }
      return 0;
    });
  }

  std::string path_;
  std::string wal_path_;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  // The thread whose in_one_transaction holds mutex_, or none.
  std::atomic<std::thread::id> batch_thread_{};
  std::unordered_map<std::string, Statement> statements_;
  std::optional<FileId> file_;  // the database file opened; none in memory
  std::optional<FileId> wal_;   // its write-ahead log, once open
  bool gone_ = false;           // the path no longer names them
  bool read_only_ = false;
  mutable std::mutex fault_mutex_;
  std::optional<std::string> fault_;
  // The checkpoints' thread and connection (a database file that can be
  // written only), and what wakes it.
  sqlite3* checkpoint_db_ = nullptr;
  std::thread checkpointer_;
  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_wanted_;
  bool checkpoint_due_ = false;
  bool stopping_ = false;
};

// The one instantiation of the shared operations for this backend (exported
// as the header declares it).
template class SqlStorage<sql::SqliteDatabase>;

SqliteStorage::SqliteStorage(SqliteOptions options)
    : SqlStorage(std::make_unique<sql::SqliteDatabase>(options)) {}

SqliteStorage::~SqliteStorage() = default;

std::int64_t SqliteStorage::schema_version() noexcept { return sql::kSchemaVersion; }

std::optional<std::string> SqliteStorage::fault() const { return database().fault(); }

std::optional<std::string> SqliteStorage::check_file() { return database().check_files(); }

void SqliteStorage::in_one_transaction(const std::function<void()>& work) {
  database().in_one_transaction(work);
}

}  // namespace vora_plugin::storage
