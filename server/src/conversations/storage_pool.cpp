#include "conversations/storage_pool.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "vora_plugin/storage/postgres_storage.hpp"
#include "vora_plugin/storage/sqlite_storage.hpp"

namespace chat_host {

namespace vs = vora_plugin::storage;

namespace {

template <class S>
Storage faces_of(std::shared_ptr<S> storage, std::string description) {
  Storage out;
  out.anonymizer = storage.get();
  out.keys = storage.get();
  out.counters = storage.get();
  out.usage = storage.get();
  out.chat = std::move(storage);
  out.description = std::move(description);
  return out;
}

// The data directory and the database files when other users of the
// machine can reach them: the files hold conversations and the raw values
// the anonymizer replaced. The storage makes new files its owner's alone; an
// older file, or a directory the operator made, may still be open to others.
std::vector<std::string> reachable_by_others(const std::filesystem::path& dir,
                                             const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  constexpr fs::perms others = fs::perms::group_all | fs::perms::others_all;
  std::vector<std::string> out;
  std::error_code ec;
  const fs::perms dir_perms = fs::status(dir, ec).permissions();
  if (!ec && (dir_perms & (fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none) {
    out.push_back("The data directory " + dir.string() +
                  " can be entered by other users of this machine; the database files in it "
                  "are this user's alone, but its names and any other file are not: chmod 700 " +
                  dir.string());
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path path = file.string() + suffix;
    const fs::perms perms = fs::status(path, ec).permissions();
    if (!ec && (perms & others) != fs::perms::none) {
      out.push_back("The database file " + path.string() +
                    " can be read or written by other users of this machine, and it holds "
                    "conversations and personal data: chmod 600 " +
                    path.string());
    }
  }
  return out;
}

}  // namespace

std::string mask_password(const std::string& url) {
  std::string out = url;
  // postgresql://user:password@host/...: the user-info part ends at the last
  // '@' before the path.
  if (const auto scheme = out.find("://"); scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(out.find_first_of("/?#", start), out.size());
    const std::size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start) {
      const std::size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "****");
    }
  }
  // password=... as a query parameter or a key of a libpq connection string.
  for (std::size_t from = 0;;) {
    const std::size_t key = out.find("password=", from);
    if (key == std::string::npos) break;
    const std::size_t value = key + 9;
    std::size_t end = value;
    if (end < out.size() && out[end] == '\'') {
      end = out.find('\'', end + 1);
      end = end == std::string::npos ? out.size() : end + 1;
    } else {
      end = std::min(out.find_first_of(" &#", value), out.size());
    }
    out.replace(value, end - value, "****");
    from = value + 4;
  }
  return out;
}

Storage open_storage(const StorageOptions& options) {
  if (options.url) {
    const std::string where = "PostgreSQL at " + mask_password(*options.url);
    vs::PostgresOptions postgres;
    postgres.url = *options.url;
    postgres.pool_size = options.threads;
    try {
      return faces_of(std::make_shared<vs::PostgresStorage>(postgres), where);
    } catch (const std::exception& e) {
      // The component's messages never hold the URL; this one names it masked.
      throw std::runtime_error("cannot open the database, " + where + ": " + e.what());
    }
  }
  std::error_code ec;
  if (std::filesystem::create_directories(options.data_dir, ec)) {
    // Conversations are personal: the directory is the host user's alone.
    std::filesystem::permissions(options.data_dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec) {
    throw std::runtime_error("cannot create the data directory " + options.data_dir.string() +
                             ": " + ec.message() + " (choose another with --data-dir DIR)");
  }
  const std::filesystem::path file = options.data_dir / "chat.sqlite3";
  std::shared_ptr<vs::SqliteStorage> sqlite;
  try {
    sqlite = std::make_shared<vs::SqliteStorage>(vs::SqliteOptions{file.string()});
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot open the database " + file.string() + ": " + e.what());
  }
  vs::SqliteStorage* raw = sqlite.get();
  Storage out = faces_of(std::move(sqlite), "SQLite at " + file.string());
  out.fault = [raw] { return raw->fault(); };
  out.check = [raw] { return raw->check_file(); };
  out.in_one_transaction = [raw](const std::function<void()>& work) {
    raw->in_one_transaction(work);
  };
  out.warnings = reachable_by_others(options.data_dir, file);
  return out;
}

StoragePool::StoragePool(Storage storage, std::size_t threads)
    : storage_(std::move(storage)), threads_(threads) {}

}  // namespace chat_host
