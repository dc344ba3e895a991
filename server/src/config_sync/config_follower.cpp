/*
 * Runs a loop that waits for news of a configuration version, reads the newest one on the blocking
 * pool and hands it to apply_. The larger of the served and the refused version is the floor:
 * nothing at or below it is applied. Calling stop sets a flag and cancels the pending wait, and
 * the loop checks the flag once the wait is over. The flag has no lock, so stop must not run at
 * the same time as the loop on another thread.
 */
#include "config_sync/config_follower.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "common/host_log.hpp"
#include "vora_plugin/host/logger.hpp"

namespace chat_host {

namespace {

const vora_plugin::host::Logger& follower_logger() {
  static const vora_plugin::host::Logger logger =
      vora_plugin::host::LoggerManager().get_logger("chat_host.config_versions");
  return logger;
}

}  // namespace

void ConfigFollower::stop() {
  stopped_ = true;
  listener_.stop();
  if (pause_) pause_->cancel();
}

ConfigFollower::ConfigFollower(boost::asio::any_io_executor executor, BlockingPool& blocking,
                               ConfigVersionStore& store, std::string url, Serving serving,
                               Apply apply)
    : blocking_(blocking),
      store_(store),
      listener_(std::move(executor), std::move(url),
                [&blocking](std::function<void()> work) { return blocking.run(std::move(work)); }),
      serving_(std::move(serving)),
      apply_(std::move(apply)) {}

boost::asio::awaitable<void> ConfigFollower::run() {
  const auto log_trouble = [](const std::string& line) {
    host_log::warning(follower_logger(), line);
  };
  // Set after a failed read. The announcement has been used up by then, so waiting again could
  // miss the version it named.
  bool read_again = false;
  while (!stopped_) {
    if (!read_again) {
      try {
        co_await listener_.wait_newer(std::max(serving_(), refused_), log_trouble);
      } catch (const boost::system::system_error& e) {
        // A cancelled wait is the normal end only after stop; any other error goes on to whoever
        // awaits run.
        if (stopped_ && e.code() == boost::asio::error::operation_aborted) co_return;
        throw;
      }
    }
    if (stopped_) co_return;
    read_again = false;

    std::optional<ConfigVersion> newest;
    // The message is carried out of the handler because a coroutine cannot co_await inside a catch
    // block.
    std::string trouble;
    try {
      auto read = [this] { return store_.newest(); };
      newest = co_await blocking_.run(std::move(read));
    } catch (const ConfigStoreError& e) {
      trouble = e.what();
    }
    if (!trouble.empty()) {
      // What was announced is read again after a pause, whether or not the
      // listening connection noticed the trouble too.
      log_trouble(trouble);
      // Made on the first trouble and kept as a member, so that stop can cancel it.
      if (!pause_) pause_.emplace(co_await boost::asio::this_coro::executor);
      pause_->expires_after(std::chrono::seconds(1));
      auto [ec] = co_await pause_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;  // stop() ends the pause early
      read_again = true;
      continue;
    }
    if (!newest) continue;
    // Raised before the check below, so it also counts versions that are refused or already
    // served.
    newest_seen_ = std::max(newest_seen_, newest->number);
    // Also what this host published and applied itself ends here.
    if (newest->number <= std::max(serving_(), refused_)) continue;

    // Saved now, because the version is moved into apply_ and its number is still needed
    // afterwards.
    const std::int64_t number = newest->number;
    host_log::info(follower_logger(),
                   "Configuration version " + std::to_string(number) + " published; applying it");
    const bool applied = co_await apply_(std::move(*newest));
    if (!applied) {
      // Raises the floor: serving 4 with 5 refused, the loop next acts on 6 or higher.
      refused_ = number;
      host_log::warning(follower_logger(), "Configuration version " + std::to_string(number) +
                                               " not applied; still serving version " +
                                               std::to_string(serving_()));
    }
  }
}

}  // namespace chat_host
