// Usage rows kept in the conversation storage: the meter's rows written on
// the storage's threads at a bounded interval and when the host stops, and
// read back for GET /admin/usage. Each write adds to the stored rows
// (usage_store.hpp), so the hosts sharing one database add up; a write that
// fails puts its rows back into the meter for the next one.
//
// A process that is killed loses what it counted since its last write: at
// most one interval.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <vector>

#include "common/usage_meter.hpp"
#include "conversations/storage_pool.hpp"
#include "vora_plugin/storage/usage_store.hpp"

namespace chat_host {

class UsageAccounting {
 public:
  // Borrows both, which must outlive it. `interval`: how long counts may wait
  // in memory before they are written.
  UsageAccounting(UsageMeter& meter, StoragePool& pool, std::chrono::milliseconds interval);

  UsageMeter& meter() noexcept { return meter_; }
  std::chrono::milliseconds interval() const noexcept { return interval_; }

  // Writes what the meter holds now. A storage failure is logged (once until
  // a write succeeds again) and the rows kept for the next write; it never throws
  // but for cancellation.
  boost::asio::awaitable<void> flush();

  // Flushes every interval until `timer` is cancelled, then flushes once more.
  // `timer` is the loop's own: cancelling it is how the host stops the loop.
  boost::asio::awaitable<void> run(boost::asio::steady_timer& timer);

  // The stored rows `filter` selects, after this host's counts so far are
  // written (rows of other hosts still waiting in their memory are not).
  // Throws StorageError when the storage fails.
  boost::asio::awaitable<std::vector<vora_plugin::storage::UsageRecord>> find(
      vora_plugin::storage::UsageFilter filter);

 private:
  UsageMeter& meter_;
  StoragePool& pool_;
  std::chrono::milliseconds interval_;
  int writing_ = 0;       // writes on the storage's threads now
  bool failing_ = false;  // the last write failed (and was logged)
};

}  // namespace chat_host
