// Limits on what a user or a key may use: requests and tokens per window,
// bytes stored, and the window arithmetic that counting them rests on.
//
// Counts are per fixed window: a minute (the Unix minute, from :00 to :59) or
// a day (the UTC day). A window's count starts at 0 when it begins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chat_host {

// What a limit bounds. Unset members do not bound.
struct LimitSettings {
  std::optional<std::int64_t> requests_per_minute;
  std::optional<std::int64_t> tokens_per_minute;
  std::optional<std::int64_t> tokens_per_day;
  std::optional<std::int64_t> storage_bytes;

  bool any() const {
    return requests_per_minute || tokens_per_minute || tokens_per_day || storage_bytes;
  }
  // `over`'s set members in place of these.
  LimitSettings overridden_by(const LimitSettings& over) const;
  bool operator==(const LimitSettings&) const = default;
};

// The member of `limits` named `name`, or null for a name that is no limit.
// `Limits` is LimitSettings or a key's stored limits, which have its members.
template <class Limits>
std::optional<std::int64_t>* limit_named(Limits& limits, std::string_view name) {
  if (name == "requests_per_minute") return &limits.requests_per_minute;
  if (name == "tokens_per_minute") return &limits.tokens_per_minute;
  if (name == "tokens_per_day") return &limits.tokens_per_day;
  if (name == "storage_bytes") return &limits.storage_bytes;
  return nullptr;
}

// The window of `length_s` seconds that the Unix time `now_ms` (milliseconds)
// falls in: its number (the same for every time in it, one more for the next)
// and when it ends, in Unix milliseconds.
struct Window {
  std::int64_t number = 0;
  std::int64_t end_ms = 0;
  bool operator==(const Window&) const = default;
};
Window window_at(std::int64_t now_ms, std::int64_t length_s);

// A span as OpenAI's x-ratelimit-reset-* headers write it: "250ms" under a
// second, else hours, minutes and seconds with the leading zero units left
// out ("1s", "6m0s", "1h0m5s"), seconds rounded up; negative spans are "0s".
std::string reset_text(std::int64_t span_ms);

// Whole seconds until `span_ms` has passed, at least 1: a Retry-After value.
std::int64_t retry_after_s(std::int64_t span_ms);

}  // namespace chat_host
