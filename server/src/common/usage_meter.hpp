// Usage accounting on the request path: each chat turn adds its tokens, one
// request and, when it got no answer, one error to a row of the current UTC
// day for its user, key, chatbot, model and token source, in memory. The rows
// are handed to the storage in batches (take / restore), where they add to
// what every host wrote, and the token counts also go to the metrics.
//
// Everything runs on the event loop: nothing is locked, and a turn whose row
// exists already allocates nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/metrics.hpp"
#include "vora_plugin/storage/usage_store.hpp"

namespace chat_host {

// What one turn took. The ids are borrowed for the call.
struct UsageEvent {
  std::string_view user_id;  // empty without a user
  std::string_view key_id;   // empty without a key
  std::string_view chatbot_id;
  std::string_view model_id;  // the model that answered, or the last one that failed
  bool reported = false;      // true: the model server gave the counts; false: the host counted
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  bool failed = false;  // the turn got no answer
};

// Whose turn it is: the user and the key's public id, each empty when the
// request had none.
struct UsageHolder {
  std::string user_id;
  std::string key_id;
};

// The source names a row carries.
inline constexpr std::string_view kTokensReported = "reported";
inline constexpr std::string_view kTokensCounted = "counted";

// Days since 1970-01-01 in UTC, and back and forth as "YYYY-MM-DD".
std::int64_t utc_day(std::chrono::system_clock::time_point at);
std::string day_text(std::int64_t day);
// None for a text that is not a valid date "YYYY-MM-DD".
std::optional<std::int64_t> parse_day(std::string_view text);

class UsageMeter {
 public:
  // `metrics` (borrowed, may be null) gets the tokens of every turn.
  explicit UsageMeter(Metrics* metrics = nullptr) : metrics_(metrics) {}

  // Adds a turn of `chatbot_id`'s `model_id`: its tokens, or an error when
  // `reply` is null (none came) or `failed` (the answer could not be given).
  template <class Reply>
  void record_turn(const UsageHolder& holder, std::string_view chatbot_id,
                   std::string_view model_id, const Reply* reply, bool failed = false) {
    UsageEvent event{holder.user_id, holder.key_id, chatbot_id, model_id};
    if (reply != nullptr) {
      event.reported = !reply->sent_usage.empty();
      event.prompt_tokens = reply->usage.prompt_tokens;
      event.completion_tokens = reply->usage.completion_tokens;
    }
    event.failed = failed || reply == nullptr;
    record(event);
  }

  // Adds the turn to today's row (UTC, now).
  void record(const UsageEvent& event) { record(event, utc_day(std::chrono::system_clock::now())); }
  // Adds the turn to the row of `day`.
  void record(const UsageEvent& event, std::int64_t day);

  // The rows added since the last take, whose counts are increments; the
  // meter holds none after it.
  std::vector<vora_plugin::storage::UsageRecord> take();
  // Adds rows that were taken and could not be stored back, so that the next
  // take has them again.
  void restore(const std::vector<vora_plugin::storage::UsageRecord>& rows);
  bool empty() const noexcept { return pending_.empty(); }

  // What this process counted for the user and key on `day` since it
  // started, stored or not (other hosts' counts are in the storage only).
  // Only the current day is kept: an earlier day answers zeros.
  struct Totals {
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t requests = 0;
    std::int64_t errors = 0;
  };
  Totals day_totals(std::string_view user_id, std::string_view key_id, std::int64_t day) const;
  // The same for the user, all its keys together.
  Totals user_day_totals(std::string_view user_id, std::int64_t day) const;

 private:
  // (day, user, key, chatbot, model, source).
  using Key =
      std::tuple<std::int64_t, std::string, std::string, std::string, std::string, std::string>;
  std::map<Key, Totals, std::less<>> pending_;
  std::int64_t totals_day_ = -1;
  std::map<std::tuple<std::string, std::string>, Totals, std::less<>> totals_;
  std::map<std::string, Totals, std::less<>> user_totals_;
  Metrics* metrics_;
};

}  // namespace chat_host
