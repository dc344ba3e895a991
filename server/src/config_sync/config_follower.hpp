// Keeps a host serving the newest configuration version of the database it
// shares with other hosts (config_versions.hpp).
//
// It waits for notifications on the event loop, reads the newest version off
// it, and hands a version newer than the one served to `apply`, one at a
// time: versions published while one is applied coalesce into the newest. A
// version that `apply` refuses is not tried again; the host keeps serving what
// it served, and the next version is tried when it comes.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/blocking_pool.hpp"
#include "config_sync/config_versions.hpp"

namespace chat_host {

class ConfigFollower {
 public:
  // Applies a version; true when the host now serves it.
  using Apply = std::function<boost::asio::awaitable<bool>(ConfigVersion version)>;
  // The version the host serves now (0 for none), whoever applied it.
  using Serving = std::function<std::int64_t()>;

  // `store` and `blocking` are borrowed and must outlive the follower.
  ConfigFollower(boost::asio::any_io_executor executor, BlockingPool& blocking,
                 ConfigVersionStore& store, std::string url, Serving serving, Apply apply);

  // Follows the versions until stop(). Database trouble is logged and
  // retried; it never ends the loop.
  boost::asio::awaitable<void> run();
  // Ends run() at its next wait; a version being applied is applied to the
  // end first, so that a shutdown never leaves a reload half done.
  void stop();

  // Versions up to `version` are not applied: the host skipped them at its
  // start (each failed here, or could not be read or applied).
  void skip_through(std::int64_t version) noexcept { refused_ = std::max(refused_, version); }

  // The newest version this host knows was published.
  std::int64_t newest_seen() const noexcept { return newest_seen_; }

 private:
  BlockingPool& blocking_;
  ConfigVersionStore& store_;
  ConfigVersionListener listener_;
  Serving serving_;
  Apply apply_;
  std::int64_t newest_seen_ = 0;
  std::int64_t refused_ = 0;  // the newest version `apply` refused
  bool stopped_ = false;
  std::optional<boost::asio::steady_timer> pause_;  // before reading again after trouble
};

}  // namespace chat_host
