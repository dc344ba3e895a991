/*
 * Holds requests to per-minute request limits and to token limits per minute and per day, counted
 * in storage counters that are reached through a pool. Each subject also has an in-memory state,
 * so many admissions need no storage call: requests are reserved in batches ahead of use, and
 * tokens are admitted by a recent view of the count. Admission comes first and fills a ticket;
 * charging later uses the token counters listed in that ticket. The states are read and written
 * without a lock, and after each wait on the pool the code checks that the window is still the
 * same. A separate check compares stored message bytes with a quota.
 */
#include "conversations/rate_limiter.hpp"

#include <algorithm>
#include <exception>

#include "common/host_log.hpp"
#include "vora_plugin/host/logger.hpp"

namespace chat_host {

namespace {

namespace vs = vora_plugin::storage;

// Window lengths are in seconds, while the clock and the window ends are in milliseconds.
constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kDay = 86400;
// A counter's ceiling when nothing but the count matters (tokens are charged in full).
constexpr std::int64_t kNoCeiling = std::int64_t{1} << 62;
// How old the view of a token count may be when a request is admitted by it.
constexpr auto kTokenViewAge = std::chrono::seconds(1);
// How long a process keeps the tokens it charged before adding them to the shared count.
constexpr auto kTokenFlushAge = std::chrono::milliseconds(250);
// Counters of windows that ended this long ago are dropped (a margin for the
// clocks of hosts that share them).
constexpr std::int64_t kSweepMarginMs = 120'000;

const vora_plugin::host::Logger& limits_logger() {
  static const vora_plugin::host::Logger logger =
      vora_plugin::host::LoggerManager().get_logger("chat_host.limits");
  return logger;
}

// The windows need wall time: their numbers key the shared counters, and a steady clock has no
// epoch that hosts agree on.
std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How many requests one reservation takes from the shared counter.
std::int64_t quantum_of(std::int64_t limit) { return std::clamp<std::int64_t>(limit / 20, 1, 50); }

// Headers of one kind are stored as three neighbours in the order limit, remaining, reset. The
// lookup finds the middle one and reaches the others at i - 1 and i + 1, so that order must be
// kept.
void add_headers(LimitTicket& ticket, const char* kind, std::int64_t limit, std::int64_t remaining,
                 std::int64_t reset_ms) {
  // Of several scopes, the one with the least left is reported.
  const std::string limit_name = std::string("x-ratelimit-limit-") + kind;
  const std::string remaining_name = std::string("x-ratelimit-remaining-") + kind;
  const std::string reset_name = std::string("x-ratelimit-reset-") + kind;
  // Tokens are charged after admission, so usage can pass the limit: 1200 used of 1000 gives -200,
  // reported as 0.
  remaining = std::max<std::int64_t>(remaining, 0);
  for (std::size_t i = 0; i < ticket.headers.size(); ++i) {
    if (ticket.headers[i].first != remaining_name) continue;
    // On a tie the scope reported first stays.
    if (std::stoll(ticket.headers[i].second) <= remaining) return;
    ticket.headers[i - 1].second = std::to_string(limit);
    ticket.headers[i].second = std::to_string(remaining);
    ticket.headers[i + 1].second = reset_text(reset_ms);
    return;
  }
  ticket.headers.emplace_back(limit_name, std::to_string(limit));
  ticket.headers.emplace_back(remaining_name, std::to_string(remaining));
  ticket.headers.emplace_back(reset_name, reset_text(reset_ms));
}

// The usage shown is capped at the limit, so 1200 tokens used of 1000 reads "Limit 1000, Used
// 1000".
LimitRefusal rate_refusal(const LimitScope& scope, const char* kind, const char* per,
                          std::int64_t limit, std::int64_t used, std::int64_t reset_ms) {
  LimitRefusal out;
  out.type = kind;
  out.code = "rate_limit_exceeded";
  out.retry_after_s = retry_after_s(reset_ms);
  out.message = "Rate limit reached for " + scope.what + " on " + kind + " per " + per +
                ": Limit " + std::to_string(limit) + ", Used " +
                std::to_string(std::min(used, limit)) + ". Please try again in " +
                reset_text(reset_ms) + ".";
  return out;
}

}  // namespace

// An empty clock falls back to wall time; one passed in must count milliseconds too.
RateLimiter::RateLimiter(StoragePool& pool, Clock clock)
    : pool_(pool), clock_(clock ? std::move(clock) : Clock(wall_clock_ms)) {}

// Returns a shared pointer by value, so a coroutine keeps its state alive while it is suspended,
// whatever happens to the map.
std::shared_ptr<RateLimiter::State> RateLimiter::state_of(const std::string& subject) {
  std::shared_ptr<State>& state = states_[subject];
  if (!state) state = std::make_shared<State>();
  return state;
}

// Checks the scopes in the order given and stops at the first refusal; what earlier checks took
// stays taken. The scopes are held by value because the inner coroutines keep references to them
// across their waits.
boost::asio::awaitable<LimitTicket> RateLimiter::admit(std::vector<LimitScope> scopes) {
  LimitTicket ticket;
  for (const LimitScope& scope : scopes) {
    if (scope.limits.requests_per_minute) {
      if (auto refused = co_await admit_requests(scope, ticket)) {
        ticket.refused = std::move(refused);
        co_return ticket;
      }
    }
    if (scope.limits.tokens_per_minute || scope.limits.tokens_per_day) {
      if (auto refused = co_await admit_tokens(scope, ticket)) {
        ticket.refused = std::move(refused);
        co_return ticket;
      }
    }
  }
  co_return ticket;
}

boost::asio::awaitable<std::optional<LimitRefusal>> RateLimiter::admit_requests(
    const LimitScope& scope, LimitTicket& ticket) {
  const std::int64_t limit = *scope.limits.requests_per_minute;
  const std::int64_t now = clock_();
  const Window window = window_at(now, kMinute);
  const std::shared_ptr<State> state = state_of(scope.subject);
  Requests& requests = state->requests;
  // Reservations left over from an earlier window are worthless in the new one and go with the old
  // record.
  if (requests.window != window.number) requests = Requests{window.number, 0, 0, false};
  if (requests.left == 0 && !requests.exhausted) {
    // A twentieth of the limit, between 1 and 50: a limit of 10 reserves 1, 600 reserves 30, 2000
    // reserves 50.
    const std::int64_t quantum = quantum_of(limit);
    // Counters of windows long over go with a reservation, once per ten minutes.
    const Window sweep = window_at(now, 600);
    const bool sweep_now = sweep.number != swept_window_;
    // Set before the wait, so requests arriving meanwhile do not sweep as well.
    swept_window_ = sweep.number;
    auto reserve = [subject = scope.subject + "/rpm", window, quantum, limit, sweep_now,
                    before = now - kSweepMarginMs](const Storage& storage) {
      const vs::CounterTake take = storage.counters->take_from_counter(
          subject, window.number, window.end_ms, quantum, limit);
      if (sweep_now) storage.counters->drop_counters_before(before);
      return take;
    };
    const vs::CounterTake take = co_await pool_.run(std::move(reserve));
    // Another request may have moved the state to a newer window during the wait; this grant
    // belongs to the old one and must not be added there.
    if (requests.window == window.number) {
      // Added rather than assigned, since several requests can find nothing left and reserve at
      // the same time.
      requests.left += take.granted;
      requests.shared_used = std::max(requests.shared_used, take.used);
      // A short grant means the shared counter has reached the limit. What was granted is still
      // spent, but no more storage calls are made in this window.
      if (take.granted < quantum) requests.exhausted = true;
    }
  }
  const std::int64_t reset_ms = window.end_ms - now;
  if (requests.window != window.number || requests.left == 0) {
    add_headers(ticket, "requests", limit, 0, reset_ms);
    co_return rate_refusal(scope, "requests", "min (RPM)", limit, limit, reset_ms);
  }
  --requests.left;
  // Requests reserved but not yet spent count as remaining. With a limit of 100, a shared count of
  // 5 and 4 still left here, the header says 99.
  add_headers(ticket, "requests", limit, limit - requests.shared_used + requests.left, reset_ms);
  co_return std::nullopt;
}

// Only compares the count with the limit and adds nothing, as the cost of the answer is not known
// yet. At 999 of 1000 a request is admitted whatever it will use; at 1000 it is refused.
boost::asio::awaitable<std::optional<LimitRefusal>> RateLimiter::admit_tokens(
    const LimitScope& scope, LimitTicket& ticket) {
  const std::shared_ptr<State> state = state_of(scope.subject);
  for (const bool per_day : {false, true}) {
    const std::optional<std::int64_t>& setting =
        per_day ? scope.limits.tokens_per_day : scope.limits.tokens_per_minute;
    if (!setting) continue;
    const std::int64_t limit = *setting;
    const std::int64_t now = clock_();
    const Window window = window_at(now, per_day ? kDay : kMinute);
    Tokens& tokens = per_day ? state->day : state->minute;
    if (tokens.window != window.number) tokens = Tokens{window.number, 0, 0, false, {}, {}};
    const auto steady = std::chrono::steady_clock::now();
    // A default time point marks a view that was never read in this window.
    if (tokens.read_at == std::chrono::steady_clock::time_point{} ||
        steady - tokens.read_at >= kTokenViewAge) {
      auto read = [subject = scope.subject + (per_day ? "/tpd" : "/tpm"),
                   window](const Storage& storage) {
        // Taking 0 reads the shared count without raising it.
        return storage.counters->take_from_counter(subject, window.number, window.end_ms, 0,
                                                   kNoCeiling);
      };
      const vs::CounterTake take = co_await pool_.run(std::move(read));
      if (tokens.window == window.number) {
        // The shared count lacks what this process has not flushed: 800 there and 50 pending make
        // 850. The maximum keeps a late reply from lowering the view.
        tokens.used = std::max(tokens.used, take.used + tokens.pending);
        // Uses the time from before the call, so the view's age includes the wait.
        tokens.read_at = steady;
      }
    }
    const std::int64_t reset_ms = window.end_ms - now;
    // The headers speak of the minute's tokens; a day's stand in where no minute limit is.
    if (!per_day || !scope.limits.tokens_per_minute) {
      add_headers(ticket, "tokens", limit, limit - tokens.used, reset_ms);
    }
    if (tokens.used >= limit) {
      co_return rate_refusal(scope, "tokens", per_day ? "day (TPD)" : "min (TPM)", limit,
                             tokens.used, reset_ms);
    }
    ticket.token_counters.push_back({scope.subject, per_day, limit});
  }
  co_return std::nullopt;
}

// Charges the window that is current now, not the one of admission: a turn admitted at second 59
// and charged at second 61 counts in the next minute. The ticket is held by reference and must
// outlive the coroutine.
boost::asio::awaitable<void> RateLimiter::charge(const LimitTicket& ticket, std::int64_t tokens) {
  if (tokens <= 0) co_return;
  for (const LimitTicket::TokenCounter& counter : ticket.token_counters) {
    const Window window = window_at(clock_(), counter.per_day ? kDay : kMinute);
    const std::shared_ptr<State> state = state_of(counter.subject);
    Tokens& view = counter.per_day ? state->day : state->minute;
    if (view.window != window.number) {
      // Charges of a window that ended are dropped with it.
      view = Tokens{window.number, 0, 0, false, {}, {}};
    }
    view.pending += tokens;
    view.used += tokens;
    const auto steady = std::chrono::steady_clock::now();
    // One flush runs at a time per counter. Otherwise tokens gather until 250 ms have passed or a
    // twentieth of the limit is pending, 500 for a limit of 10000; a later charge carries them.
    if (view.flushing || (steady - view.flushed_at < kTokenFlushAge &&
                          view.pending < std::max<std::int64_t>(1, counter.limit / 20))) {
      continue;
    }
    view.flushing = true;
    const std::int64_t amount = view.pending;
    // Cleared before the wait, so charges made meanwhile gather separately and none is sent twice.
    view.pending = 0;
    auto add = [subject = counter.subject + (counter.per_day ? "/tpd" : "/tpm"), window,
                amount](const Storage& storage) {
      return storage.counters->take_from_counter(subject, window.number, window.end_ms, amount,
                                                 kNoCeiling);
    };
    try {
      const vs::CounterTake take = co_await pool_.run(std::move(add));
      if (view.window == window.number) {
        view.used = std::max(view.used, take.used + view.pending);
        view.read_at = std::chrono::steady_clock::now();
      }
    } catch (const std::exception& e) {
      // The failed amount returns to pending for a later flush, unless its window is over. The
      // error is logged, not thrown, so the remaining counters are still charged.
      if (view.window == window.number) view.pending += amount;
      host_log::warning(limits_logger(),
                        std::string("Cannot count the tokens of a turn: ") + e.what());
    }
    view.flushing = false;
    // Also set after a failure, which spaces out retries while the pending amount is small.
    view.flushed_at = std::chrono::steady_clock::now();
  }
}

// Adds the new message to what is stored and allows an exact fit: with a quota of 1000 and 900
// stored, 100 bytes pass and 101 are refused. The chatbot id is used only when of_chatbot is set.
boost::asio::awaitable<std::optional<LimitRefusal>> RateLimiter::check_storage(
    std::string user, bool of_chatbot, std::string chatbot_id, std::string what, std::int64_t quota,
    std::int64_t new_bytes) {
  auto stored = [user, of_chatbot, chatbot_id](const Storage& storage) {
    return storage.counters->stored_message_bytes(
        user, of_chatbot ? std::optional<std::string>(chatbot_id) : std::nullopt);
  };
  const std::int64_t used = co_await pool_.run(std::move(stored));
  if (used + new_bytes <= quota) co_return std::nullopt;
  LimitRefusal out;
  out.type = "insufficient_quota";
  out.code = "insufficient_quota";
  out.message = "You exceeded the storage quota of " + what + ": " + std::to_string(used) + " of " +
                std::to_string(quota) + " bytes are stored and this message takes " +
                std::to_string(new_bytes) +
                " more; delete conversations (DELETE /v1/conversations/{id}) or ask an operator "
                "for a larger quota.";
  co_return out;
}

}  // namespace chat_host
