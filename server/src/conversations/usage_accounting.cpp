#include "conversations/usage_accounting.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>

#include "common/host_log.hpp"

namespace chat_host {

namespace vs = vora_plugin::storage;

namespace {

const vora_plugin::host::Logger& usage_logger() {
  static const vora_plugin::host::Logger logger =
      vora_plugin::host::LoggerManager().get_logger("chat_host.usage");
  return logger;
}

constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

UsageAccounting::UsageAccounting(UsageMeter& meter, StoragePool& pool,
                                 std::chrono::milliseconds interval)
    : meter_(meter), pool_(pool), interval_(interval) {}

boost::asio::awaitable<void> UsageAccounting::flush() {
  if (meter_.empty() || pool_.storage().usage == nullptr) co_return;
  std::vector<vs::UsageRecord> rows = meter_.take();
  ++writing_;
  std::string failure;
  try {
    auto job = [rows](const Storage& storage) { storage.usage->add_usage(rows); };
    co_await pool_.run(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    --writing_;
    meter_.restore(rows);
    throw;
  }
  --writing_;
  if (failure.empty()) {
    if (failing_) host_log::info(usage_logger(), "Usage rows are stored again");
    failing_ = false;
    co_return;
  }
  meter_.restore(rows);
  if (!failing_) {
    host_log::warning(usage_logger(),
                      "Usage rows could not be stored; they are kept and tried again: " + failure);
  }
  failing_ = true;
}

boost::asio::awaitable<void> UsageAccounting::run(boost::asio::steady_timer& timer) {
  for (;;) {
    timer.expires_after(interval_);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) break;
    co_await flush();
  }
  co_await flush();
}

boost::asio::awaitable<std::vector<vs::UsageRecord>> UsageAccounting::find(vs::UsageFilter filter) {
  co_await flush();
  // A write still on its way would be missed by the read: wait for it, a
  // bounded number of short waits (a write holds at most one transaction).
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer pause(executor);
  for (int i = 0; writing_ > 0 && i < 1000; ++i) {
    pause.expires_after(std::chrono::milliseconds(5));
    auto [ec] = co_await pause.async_wait(use_tuple);
    (void)ec;
  }
  if (pool_.storage().usage == nullptr) co_return std::vector<vs::UsageRecord>{};
  auto job = [filter = std::move(filter)](const Storage& storage) {
    return storage.usage->find_usage(filter);
  };
  co_return co_await pool_.run(std::move(job));
}

}  // namespace chat_host
