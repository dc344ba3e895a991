/*
 * Runs each conformance test against a real database and hides how that database is reached. A
 * test obtains a backend from one of the factories, asks `unavailable` first, then calls `open`
 * for storage objects. `execute` goes around those objects on a connection of its own. Storage
 * objects must be released before their backend, whose destruction removes the folder or drops the
 * schema.
 */
#include "backends.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <pqxx/pqxx>
#include <stdexcept>
#include <string>
#include <vector>

#include "vora_plugin/storage/postgres_storage.hpp"
#include "vora_plugin/storage/sqlite_storage.hpp"

namespace vora_plugin::storage::testing {
namespace {

class SqliteMemory final : public Backend {
 public:
  Opened open() override {
    // A `:memory:` database belongs to the connection that made it, so a second object would start
    // empty; the first one is kept and shared.
    if (!storage_) storage_ = std::make_shared<SqliteStorage>(SqliteOptions{":memory:"});
    return Opened::of(storage_);
  }
  bool persistent() const override { return false; }
  std::vector<std::string> writer_arguments() const override { return {}; }
  void execute(const std::string&) override {}

 private:
  std::shared_ptr<SqliteStorage> storage_;
};

class SqliteFile final : public Backend {
 public:
  Opened open() override {
    return Opened::of(std::make_shared<SqliteStorage>(SqliteOptions{file()}));
  }
  std::vector<std::string> writer_arguments() const override { return {"sqlite", file()}; }
  void execute(const std::string& statement) override {
    sqlite3* db = nullptr;
    if (sqlite3_open(file().c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr);
    // Closed before the result is checked, so a failed statement does not leave the file open.
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot run: " + statement);
  }

 private:
  std::string file() const { return (dir_.path() / "chat.sqlite").string(); }
  TempDir dir_;
};

class Postgres final : public Backend {
 public:
  Postgres() {
    if (const char* url = std::getenv("VORA_TEST_POSTGRES_URL"); url != nullptr && *url != '\0')
      url_ = url;
  }
  ~Postgres() override {
    // A skipped test made no schema and may have no server to connect to.
    if (!created_) return;
    try {
      pqxx::connection connection(url_);
      pqxx::nontransaction work(connection);
      work.exec("SET client_min_messages = warning");
      work.exec("DROP SCHEMA IF EXISTS " + work.quote_name(schema_) + " CASCADE");
    } catch (const std::exception&) {
      // The cluster is thrown away after the run anyway.
    }
  }
  std::string unavailable() const override {
    return url_.empty() ? "VORA_TEST_POSTGRES_URL is not set" : std::string();
  }
  Opened open() override {
    // Set before connecting, so a schema left by an `open` that failed halfway is dropped too.
    created_ = true;
    PostgresOptions options;
    options.url = url_;
    options.schema = schema_;
    options.pool_size = 3;
    return Opened::of(std::make_shared<PostgresStorage>(options));
  }
  std::vector<std::string> writer_arguments() const override { return {"postgres", schema_}; }
  void execute(const std::string& statement) override {
    pqxx::connection connection(url_);
    pqxx::work work(connection);
    // SET LOCAL ends with the transaction, so statement and search path must share one.
    work.exec("SET LOCAL search_path TO " + work.quote_name(schema_));
    work.exec(statement);
    work.commit();
  }

 private:
  std::string url_;
  std::string schema_ = unique_name("vora_test_");
  bool created_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_sqlite_memory() { return std::make_unique<SqliteMemory>(); }
std::unique_ptr<Backend> make_sqlite_file() { return std::make_unique<SqliteFile>(); }
std::unique_ptr<Backend> make_postgres() { return std::make_unique<Postgres>(); }

}  // namespace vora_plugin::storage::testing
