// A PostgreSQL database of a test's own on the test cluster
// (VORA_TEST_POSTGRES_URL), dropped when the object goes: tests that run at
// the same time each see only their own tables.
#pragma once

#include <unistd.h>

#include <pqxx/pqxx>
#include <random>
#include <string>

namespace chat_host_test {

class TestDatabase {
 public:
  // `cluster_url` names any database of the cluster; `prefix` is a plain SQL name.
  TestDatabase(std::string cluster_url, const std::string& prefix)
      : cluster_url_(std::move(cluster_url)),
        name_(prefix + "_" + std::to_string(::getpid()) + "_" +
              std::to_string(std::random_device{}() % 1000000)) {
    pqxx::connection admin(cluster_url_);
    pqxx::nontransaction tx(admin);
    tx.exec("CREATE DATABASE " + name_);
    url_ = with_database(cluster_url_, name_);
  }
  ~TestDatabase() {
    try {
      pqxx::connection admin(cluster_url_);
      pqxx::nontransaction tx(admin);
      tx.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
      // The cluster is thrown away after the tests anyway.
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

  // `url` (postgresql://[user@host]/DATABASE[?...]) naming `database` instead.
  static std::string with_database(const std::string& url, const std::string& database) {
    const std::size_t authority = url.find("://") + 3;
    const std::size_t path = url.find('/', authority);
    const std::size_t end = url.find('?', path);
    return url.substr(0, path + 1) + database + (end == std::string::npos ? "" : url.substr(end));
  }

 private:
  std::string cluster_url_;
  std::string name_;
  std::string url_;
};

}  // namespace chat_host_test
