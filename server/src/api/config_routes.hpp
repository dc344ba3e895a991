// The admin routes of configuration versions (admin token; the router checks it):
//
//   GET  /admin/config                  the configuration served: its version (0 for the
//                                       file), source, base_dir and document (its text)
//   GET  /admin/config/versions         ?limit=N&before=V  the versions, newest first, each
//                                       with its publisher, time, base_dir, size and how many
//                                       hosts applied it, failed it or are applying it
//   POST /admin/config?base_dir=DIR     a configuration to check, publish and apply; its
//                                       relative paths point into DIR (absolute), by default
//                                       where this host's file's do
//   POST /admin/config/rollback         {"version": N}: publishes version N's document (and
//                                       base) again as the next version, checked as any publish
//
// Without a database the versions, the rollback and the publish are 409; the
// current configuration is then the file as it reads now.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "chat/chat_service.hpp"
#include "common/answer.hpp"
#include "common/blocking_pool.hpp"
#include "config_sync/config_versions.hpp"

namespace chat_host {

class ConfigApi {
 public:
  // Every argument is borrowed and must outlive the routes; `versions` is
  // null for a host without a database. Database calls run on `blocking`.
  ConfigApi(ChatService& service, BlockingPool& blocking, ConfigVersionStore* versions)
      : service_(service), blocking_(blocking), versions_(versions) {}

  // GET /admin/config. 503 when the database or the file cannot be read.
  boost::asio::awaitable<HttpAnswer> current();
  // GET /admin/config/versions; `target` is the request target, for its query
  // (400 for a malformed or unknown parameter).
  boost::asio::awaitable<HttpAnswer> versions(std::string target);
  // POST /admin/config: the query's base_dir checked (400 unless absolute,
  // 422 unless a directory here), then ChatService::publish_config.
  boost::asio::awaitable<HttpAnswer> publish(std::string target, std::string body);
  // POST /admin/config/rollback: 400 for a body that is not {"version": N},
  // 404 for a version that is not stored, else as a publish answers.
  boost::asio::awaitable<HttpAnswer> rollback(std::string body);

 private:
  ChatService& service_;
  BlockingPool& blocking_;
  ConfigVersionStore* versions_;
};

}  // namespace chat_host
