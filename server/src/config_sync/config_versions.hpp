// Configuration documents kept in PostgreSQL, so that every host sharing the
// database serves the same chatbots.
//
// A publish stores the document as the next version and, in the same
// transaction, notifies the channel "vora_config_versions" with the version
// number; PostgreSQL delivers the notification at commit, so a host that is
// told of a version can always read it. Hosts listen on a connection of their
// own and read the newest version when told; notifications that arrive while
// a host is busy coalesce into one, and a host that was disconnected compares
// versions when it is back, so none is missed for good.
//
// The tables, created on first use:
//   vora_config_versions(version BIGINT identity primary key, document TEXT,
//                        published_at TIMESTAMPTZ, publisher TEXT, base_dir TEXT)
//   vora_config_applied(host TEXT, version BIGINT, state TEXT, detail TEXT,
//                       updated_at TIMESTAMPTZ, primary key (host, version))
// The second is each host's record of what it did with a version: "applying"
// from before it touches its pipelines until it serves the version, then
// "applied" (it serves it, every pipeline built or not: `detail` names those
// that failed) or "failed" (refused, or the host ended while applying it).
// Deleting a version deletes its records. `base_dir` is the absolute folder
// that the version's relative paths point into on every host (empty for a
// version stored before hosts recorded one: each host's own, as then).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace chat_host {

// The database cannot be reached or refused an operation; the message names
// what failed and never holds a password.
class ConfigStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConfigVersion {
  std::int64_t number = 0;  // ascending; 0 is no version at all
  std::string document;     // the configuration file's text, as published
  std::string base_dir;     // where its relative paths point; empty: not recorded
};

// One version as an operator lists it, without its document.
struct VersionSummary {
  std::int64_t number = 0;
  std::string publisher;
  std::int64_t published_at = 0;  // Unix seconds
  std::string base_dir;
  std::int64_t bytes = 0;  // the document's size
  // How many hosts recorded each outcome (config_versions.hpp's table).
  std::int64_t applied = 0, failed = 0, applying = 0;
};

enum class ApplyState { applying, applied, failed };
const char* apply_state_name(ApplyState state) noexcept;

// What one host recorded of one version.
struct ApplyRecord {
  std::int64_t version = 0;
  ApplyState state = ApplyState::applying;
  std::string detail;
};

// The versioned documents. Every operation blocks on the database (run it off
// the event loop) and may be called from any thread: calls take the one
// connection in turn, reconnecting once when it was lost.
class ConfigVersionStore {
 public:
  // Connects and creates the table when it is not there. Throws ConfigStoreError.
  explicit ConfigVersionStore(std::string url);
  ~ConfigVersionStore();
  ConfigVersionStore(const ConfigVersionStore&) = delete;
  ConfigVersionStore& operator=(const ConfigVersionStore&) = delete;

  // The newest version, or none when nothing was published yet.
  std::optional<ConfigVersion> newest();
  // The newest version numbered below `below`, or none.
  std::optional<ConfigVersion> newest_below(std::int64_t below);
  // Version `number`, or none when it is not stored.
  std::optional<ConfigVersion> version(std::int64_t number);
  // At most `limit` versions numbered below `below`, newest first.
  std::vector<VersionSummary> list(std::int64_t below, int limit);
  // Stores `document` as the next version and notifies every listener when it
  // commits; returns the version's number. A document equal to the newest
  // version, with the same base, is not stored again: its number is returned.
  // `publisher` says who, for operators; `base_dir` (absolute) is where its
  // relative paths point.
  std::int64_t publish(const std::string& document, const std::string& publisher,
                       const std::string& base_dir = {});

  // Records what `host` did with `version`, in place of what it recorded
  // before. Throws ConfigStoreError, also for a version that is not stored.
  void record_apply(const std::string& host, std::int64_t version, ApplyState state,
                    const std::string& detail);
  // Removes `host`'s record of `version`, if any.
  void forget_apply(const std::string& host, std::int64_t version);
  // Every record of `host`, by version.
  std::vector<ApplyRecord> applies_of(const std::string& host);
  // A host other than `host` whose record of `version` is "failed" with
  // `detail`, or none.
  std::optional<std::string> other_host_failed(std::int64_t version, const std::string& host,
                                               const std::string& detail);

 private:
  template <class Work>
  auto with_connection(const char* what, Work&& work);

  std::string url_;
  std::mutex mutex_;
  struct Database;
  std::unique_ptr<Database> db_;
};

// Waits on the event loop for versions published by any host. It listens on a
// connection of its own, whose socket the loop awaits; connecting runs through
// `run_blocking` so that the loop never blocks on the network. Lives and is
// used on the event loop only.
class ConfigVersionListener {
 public:
  // Runs `connect` off the loop and resumes the caller on it.
  using RunBlocking =
      std::function<boost::asio::awaitable<void>(std::function<void()> blocking_work)>;

  ConfigVersionListener(boost::asio::any_io_executor executor, std::string url,
                        RunBlocking run_blocking);
  ~ConfigVersionListener();
  ConfigVersionListener(const ConfigVersionListener&) = delete;
  ConfigVersionListener& operator=(const ConfigVersionListener&) = delete;

  // Suspends until some version above `known` may exist and returns the
  // highest number it was told of. Each time it (re)connects it returns
  // `known + 1` at once, so that the caller reads the newest version and
  // catches up on what was published before it listened; attempts to connect
  // are `retry_delay` apart, doubling up to five seconds. `on_disconnect` hears of each lost
  // connection (with a message fit for the log). Ended by stop() or by
  // cancellation.
  boost::asio::awaitable<std::int64_t> wait_newer(
      std::int64_t known, const std::function<void(const std::string&)>& on_disconnect);

  std::chrono::milliseconds retry_delay{200};

  // Ends a wait in progress, which then throws operation_aborted. For a
  // shutdown; the listener is not to be waited on again.
  void stop();

 private:
  struct Connection;
  boost::asio::awaitable<void> connect();

  bool stopped_ = false;
  std::optional<boost::asio::steady_timer> retry_;  // the pause between attempts to connect

  boost::asio::any_io_executor executor_;
  std::string url_;
  RunBlocking run_blocking_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace chat_host
