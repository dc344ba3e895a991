/// @file
/// Limit counters: what a host counts its users' requests and tokens in, per
/// subject and window, so that hosts sharing one database share the counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vora_plugin/export.hpp"

namespace vora_plugin::storage {

/// What `take_from_counter` did: how much it added and the counter after.
struct CounterTake {
  std::int64_t granted = 0;  ///< what was added: `amount`, less when the ceiling stopped it
  std::int64_t used = 0;     ///< the counter of the window after the call
};

/// A durable store of counters and of what users keep stored. Every operation
/// is synchronous and atomic, may be called from any number of threads (and
/// hosts sharing the database) at once, and throws StorageError when the
/// database fails.
class VORA_PLUGIN_EXPORT LimitCounterStore {
 public:
  virtual ~LimitCounterStore() = default;

  /// Adds to the counter of (`subject`, `window_start`) as much of `amount`
  /// (0 or more) as keeps it at or below `ceiling` (0 or more), creating it at
  /// 0 first; `window_end` (any unit the caller compares with
  /// `drop_counters_before`) is kept with a new counter. An amount of 0 reads
  /// the counter.
  virtual CounterTake take_from_counter(const std::string& subject, std::int64_t window_start,
                                        std::int64_t window_end, std::int64_t amount,
                                        std::int64_t ceiling) = 0;

  /// Drops the counters whose window ended before `time`; returns how many.
  virtual std::int64_t drop_counters_before(std::int64_t time) = 0;

  /// The bytes of message text stored in `user_id`'s conversations, or in
  /// those of them with `chatbot_id` when it is given.
  virtual std::int64_t stored_message_bytes(const std::string& user_id,
                                            const std::optional<std::string>& chatbot_id) = 0;
};

}  // namespace vora_plugin::storage
