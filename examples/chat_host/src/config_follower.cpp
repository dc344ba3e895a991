/*
 * Keeps the running host on the newest configuration version in the store. `run` loops without
 * end: it waits for the listener to report a newer version, reads the newest one on the blocking
 * pool and hands it to the `apply_` callback. `serving_` and `refused_` together mark what has
 * been dealt with, and `served` moves the first of them forward.
 */
#include "config_follower.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "host_log.hpp"
#include "vora_plugin/host/logger.hpp"

namespace chat_host {

namespace {

const vora_plugin::host::Logger& follower_logger() {
  static const vora_plugin::host::Logger logger =
      vora_plugin::host::LoggerManager().get_logger("chat_host.config_versions");
  return logger;
}

}  // namespace

// The listener's callback captures `blocking` by reference, so the pool must outlive this object.
ConfigFollower::ConfigFollower(boost::asio::any_io_executor executor, BlockingPool& blocking,
                               ConfigVersionStore& store, std::string url, std::int64_t serving,
                               Apply apply)
    : blocking_(blocking),
      store_(store),
      listener_(std::move(executor), std::move(url),
                [&blocking](std::function<void()> work) { return blocking.run(std::move(work)); }),
      apply_(std::move(apply)),
      serving_(serving),
      newest_seen_(serving) {}

// Takes the maximum, so a late report of an older version cannot move either number back.
void ConfigFollower::served(std::int64_t version) noexcept {
  serving_ = std::max(serving_, version);
  newest_seen_ = std::max(newest_seen_, version);
}

boost::asio::awaitable<void> ConfigFollower::run() {
  const auto log_trouble = [](const std::string& line) {
    host_log::warning(follower_logger(), line);
  };
  for (;;) {
    // A refused version counts as known, so it is not tried again: serving 4 with 5 refused waits
    // for 6.
    const std::int64_t known = std::max(serving_, refused_);
    co_await listener_.wait_newer(known, log_trouble);

    std::optional<ConfigVersion> newest;
    std::string trouble;
    try {
      auto read = [this] { return store_.newest(); };
      newest = co_await blocking_.run(std::move(read));
    } catch (const ConfigStoreError& e) {
      trouble = e.what();
    }
    if (!trouble.empty()) {
      // The listener notices a lost connection too and reconnects; reading
      // again then catches up.
      log_trouble(trouble);
      continue;
    }
    // The marks are read again because `served` may have been called during the awaits.
    if (!newest || newest->number <= std::max(serving_, refused_)) continue;
    newest_seen_ = std::max(newest_seen_, newest->number);

    // Copied out first because `*newest` is moved from below.
    const std::int64_t number = newest->number;
    host_log::info(follower_logger(),
                   "Configuration version " + std::to_string(number) + " published; applying it");
    const bool applied = co_await apply_(std::move(*newest));
    if (applied) {
      served(number);
    } else {
      refused_ = number;
      host_log::warning(follower_logger(), "Configuration version " + std::to_string(number) +
                                               " not applied; still serving version " +
                                               std::to_string(serving_));
    }
  }
}

}  // namespace chat_host
