// The databases the conformance suite runs on: SQLite in memory, SQLite on a
// file in a temporary folder, and PostgreSQL in a schema of its own on the
// server VORA_TEST_POSTGRES_URL names (the tests skip when it is unset).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vora_plugin/storage/base_anonymizer_storage.hpp"
#include "vora_plugin/storage/base_chat_history_storage.hpp"
#include "vora_plugin/storage/limit_counter_store.hpp"
#include "vora_plugin/storage/usage_store.hpp"
#include "vora_plugin/storage/user_key_store.hpp"

namespace vora_plugin::storage::testing {

/// One storage object seen through both interfaces and as a user key store.
struct Opened {
  std::shared_ptr<BaseChatHistoryStorage> chat;
  BaseAnonymizerStorage* anonymizer = nullptr;
  UserKeyStore* keys = nullptr;
  LimitCounterStore* counters = nullptr;
  UsageStore* usage = nullptr;

  template <class S>
  static Opened of(std::shared_ptr<S> storage) {
    Opened out;
    out.anonymizer = storage.get();
    out.keys = storage.get();
    out.counters = storage.get();
    out.usage = storage.get();
    out.chat = std::move(storage);
    return out;
  }
};

/// A database for one test. `open` gives a storage on it: each call a new
/// object with connections of its own, except in memory, where a database
/// exists only in its one object and `open` gives that object again.
class Backend {
 public:
  virtual ~Backend() = default;
  /// Empty when the backend can run here; else why it is skipped.
  virtual std::string unavailable() const { return {}; }
  virtual Opened open() = 0;
  /// True when the data outlives the storage objects (reopening, other processes).
  virtual bool persistent() const { return true; }
  /// The arguments by which the writer helper opens this database.
  virtual std::vector<std::string> writer_arguments() const = 0;
  /// Runs one SQL statement on the database, outside any storage object
  /// (unqualified names are the storage's tables).
  virtual void execute(const std::string& statement) = 0;
  /// Writes `version` into the database's schema version table.
  void set_schema_version(std::int64_t version) {
    execute("UPDATE vora_schema_version SET version = " + std::to_string(version));
  }
};

/// A fresh temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vora-storage-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A name no other test process uses at the same time.
inline std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device device;
  return prefix + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(device() % 100000);
}

std::unique_ptr<Backend> make_sqlite_memory();
std::unique_ptr<Backend> make_sqlite_file();
std::unique_ptr<Backend> make_postgres();

}  // namespace vora_plugin::storage::testing
