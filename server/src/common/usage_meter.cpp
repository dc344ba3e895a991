/*
 * Adds up the tokens, requests and errors of chat turns in memory and converts between day numbers
 * and date texts. Each turn goes to a row in pending_, which take empties for the storage, and, if
 * it belongs to the newest day seen, to running totals that take leaves alone. Rows that could not
 * be stored come back through restore into pending_ only, because the totals and the metrics have
 * counted them already.
 */
#include "common/usage_meter.hpp"

#include <cstdio>

namespace chat_host {

namespace vs = vora_plugin::storage;

// Rounds down rather than towards zero, so one second before 1970 is day -1, not day 0.
std::int64_t utc_day(std::chrono::system_clock::time_point at) {
  return std::chrono::floor<std::chrono::days>(at).time_since_epoch().count();
}

// Day 0 gives 1970-01-01 and day 31 gives 1970-02-01.
std::string day_text(std::int64_t day) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
  char text[16];
  const int year = static_cast<int>(date.year());
  const auto month = static_cast<unsigned>(date.month());
  const auto mday = static_cast<unsigned>(date.day());
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, month, mday);
  return text;
}

// The length is checked first, because the fixed positions read after it must exist.
std::optional<std::int64_t> parse_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Takes digits only, so a sign or a space inside a field makes the whole text invalid.
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto mday = number(8, 2);
  if (!year || !month || !mday) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*mday)}};
  // Digits alone do not make a date: 2023-02-30 gets this far and is turned away here.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date}.time_since_epoch().count();
}

namespace {

void add(UsageMeter::Totals& totals, const UsageEvent& event) {
  totals.prompt_tokens += event.prompt_tokens;
  totals.completion_tokens += event.completion_tokens;
  totals.requests += 1;
  totals.errors += event.failed ? 1 : 0;
}

}  // namespace

void UsageMeter::record(const UsageEvent& event, std::int64_t day) {
  // The source is part of the key, so counts given by the model server and counts made by the host
  // never mix in one row.
  const std::string_view source = event.reported ? kTokensReported : kTokensCounted;
  const std::tuple<std::int64_t, std::string_view, std::string_view, std::string_view,
                   std::string_view, std::string_view>
      key{day, event.user_id, event.key_id, event.chatbot_id, event.model_id, source};
  // Looked up with borrowed text; the strings are copied only for a new row.
  auto row = pending_.find(key);
  if (row == pending_.end()) {
    row = pending_
              .emplace(Key{day, std::string(event.user_id), std::string(event.key_id),
                           std::string(event.chatbot_id), std::string(event.model_id),
                           std::string(source)},
                       Totals{})
              .first;
  }
  add(row->second, event);

  // A later day starts the totals afresh. With totals for day 100, a turn of day 101 clears them,
  // while a turn of day 99 changes only its pending row.
  if (day > totals_day_) {
    totals_.clear();
    user_totals_.clear();
    totals_day_ = day;
  }
  if (day == totals_day_) {
    const std::tuple<std::string_view, std::string_view> holder{event.user_id, event.key_id};
    auto totals = totals_.find(holder);
    if (totals == totals_.end()) {
      totals =
          totals_
              .emplace(std::tuple{std::string(event.user_id), std::string(event.key_id)}, Totals{})
              .first;
    }
    add(totals->second, event);
    // Kept beside the totals per key, so that a user's sum over all keys is a single look-up.
    auto user = user_totals_.find(event.user_id);
    if (user == user_totals_.end()) {
      user = user_totals_.emplace(std::string(event.user_id), Totals{}).first;
    }
    add(user->second, event);
  }
  // A turn without tokens, such as one that got no answer, makes no token series.
  if (metrics_ != nullptr && (event.prompt_tokens != 0 || event.completion_tokens != 0)) {
    metrics_->count_tokens(event.chatbot_id, event.model_id, event.prompt_tokens,
                           event.completion_tokens);
  }
}

// The caller owns the returned rows. If storing them fails it must pass them to restore, or their
// counts are lost to the storage.
std::vector<vs::UsageRecord> UsageMeter::take() {
  std::vector<vs::UsageRecord> out;
  out.reserve(pending_.size());
  for (auto& [key, totals] : pending_) {
    auto& [day, user, key_id, chatbot, model, source] = key;
    out.push_back(vs::UsageRecord{day, user, key_id, chatbot, model, source, totals.prompt_tokens,
                                  totals.completion_tokens, totals.requests, totals.errors});
  }
  pending_.clear();
  return out;
}

void UsageMeter::restore(const std::vector<vs::UsageRecord>& rows) {
  for (const vs::UsageRecord& r : rows) {
    // Adds instead of replacing, since turns may have been recorded in the same row after the
    // take: 3 requests restored onto 2 new ones make 5. A missing row starts at zero.
    Totals& totals =
        pending_[Key{r.day, r.user_id, r.key_id, r.chatbot_id, r.model_id, r.token_source}];
    totals.prompt_tokens += r.prompt_tokens;
    totals.completion_tokens += r.completion_tokens;
    totals.requests += r.requests;
    totals.errors += r.errors;
  }
}

UsageMeter::Totals UsageMeter::day_totals(std::string_view user_id, std::string_view key_id,
                                          std::int64_t day) const {
  // Any day but the one kept answers zeros, including a new day that has had no turn yet.
  if (day != totals_day_) return {};
  const std::tuple<std::string_view, std::string_view> holder{user_id, key_id};
  const auto found = totals_.find(holder);
  return found == totals_.end() ? Totals{} : found->second;
}

UsageMeter::Totals UsageMeter::user_day_totals(std::string_view user_id, std::int64_t day) const {
  if (day != totals_day_) return {};
  const auto found = user_totals_.find(user_id);
  return found == user_totals_.end() ? Totals{} : found->second;
}

}  // namespace chat_host
