/*
 * Arithmetic for limits over fixed windows. Spans turned into whole seconds are rounded up, so
 * that waiting them out does not end early.
 */
#include "common/limits.hpp"

namespace chat_host {

LimitSettings LimitSettings::overridden_by(const LimitSettings& over) const {
  LimitSettings out = *this;
  if (over.requests_per_minute) out.requests_per_minute = over.requests_per_minute;
  if (over.tokens_per_minute) out.tokens_per_minute = over.tokens_per_minute;
  if (over.tokens_per_day) out.tokens_per_day = over.tokens_per_day;
  if (over.storage_bytes) out.storage_bytes = over.storage_bytes;
  return out;
}

// length_s must be above zero, as it divides.
Window window_at(std::int64_t now_ms, std::int64_t length_s) {
  const std::int64_t length_ms = length_s * 1000;
  // Floor division: a time before 1970 still falls in the window below it.
  std::int64_t number = now_ms / length_ms;
  // Division truncates toward zero: -1 ms in 60 s windows gives 0, lowered here to -1, the window
  // that ends at 0.
  if (now_ms % length_ms != 0 && now_ms < 0) --number;
  return {number, (number + 1) * length_ms};
}

std::string reset_text(std::int64_t span_ms) {
  if (span_ms <= 0) return "0s";
  if (span_ms < 1000) return std::to_string(span_ms) + "ms";
  // 61001 ms counts as 62 seconds and reads "1m2s".
  const std::int64_t seconds = (span_ms + 999) / 1000;
  const std::int64_t h = seconds / 3600;
  const std::int64_t m = seconds % 3600 / 60;
  const std::int64_t s = seconds % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

std::int64_t retry_after_s(std::int64_t span_ms) {
  // At least 1, even when the span has passed.
  if (span_ms <= 1000) return 1;
  return (span_ms + 999) / 1000;
}

}  // namespace chat_host
