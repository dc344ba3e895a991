// Holding users and keys to their limits: requests per minute, tokens per
// minute and per day, and the bytes a user keeps stored.
//
// Counts live in the storage's limit counters, one per subject (a key, a user,
// a user's use of one chatbot) and window, so that hosts sharing a PostgreSQL
// database share them and the workers of one host share the SQLite file.
// Requests are reserved from the shared counter in quanta (a twentieth of the
// limit, 1 to 50 at a time) and spent locally, so a busy key costs one storage
// call per quantum; a reservation never takes the counter past the limit, so
// the requests admitted over all hosts never exceed it (a host may hold up to
// a quantum that it does not spend, which others then cannot use).
// Tokens are known only after the answer: a request is admitted while the
// window's count (as last read, at most a second ago, with this process's own
// charges) is below the limit, and the tokens it took are added afterwards,
// which may take the count past the limit by the turns that were in flight.
// A process adds its charges to the shared count at most every 250 ms, or
// once they reach a twentieth of the limit, so that an answer seldom waits
// for the storage.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/limits.hpp"
#include "conversations/storage_pool.hpp"

namespace chat_host {

// One counted subject and the limits it is held to.
struct LimitScope {
  std::string subject;  // unique per counted thing: "k:" key id, "u:" user, ...
  std::string what;     // how a refusal names it: "key `k1`", "user `alice`"
  LimitSettings limits;
};

// Why a request was refused, in OpenAI's terms.
struct LimitRefusal {
  std::string message;
  std::string type;                // "requests", "tokens" or "insufficient_quota"
  std::string code;                // "rate_limit_exceeded" or "insufficient_quota"
  std::int64_t retry_after_s = 0;  // 0: retrying does not help (storage quota)
};

// What admitting a request gave: a refusal, or the headers to answer with and
// the token counters to charge once the answer is known.
struct LimitTicket {
  std::optional<LimitRefusal> refused;
  std::vector<std::pair<std::string, std::string>> headers;  // x-ratelimit-*
  // The token counters charge() adds to: a scope's subject, per minute or per day.
  struct TokenCounter {
    std::string subject;
    bool per_day = false;
    std::int64_t limit = 0;
  };
  std::vector<TokenCounter> token_counters;
};

class RateLimiter {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix milliseconds

  // Borrows the pool, which must outlive it. `clock` is the wall clock unless given.
  explicit RateLimiter(StoragePool& pool, Clock clock = {});

  // Admits one request under every scope (none: admitted at once, without a
  // storage call), or refuses it at the first scope over a limit; on the
  // event loop only. A storage failure throws what the storage throws.
  boost::asio::awaitable<LimitTicket> admit(std::vector<LimitScope> scopes);

  // Adds the `tokens` an admitted request took to its token counters: at once
  // here, to the shared count with the next flush (see above), which this
  // call may make. A storage failure is logged, not thrown, and the tokens
  // wait for the next flush.
  boost::asio::awaitable<void> charge(const LimitTicket& ticket, std::int64_t tokens);

  // Refuses a conversation turn that would take `user`'s stored message bytes
  // (with `of_chatbot`, in `chatbot_id`'s conversations only) past `quota` by
  // adding `new_bytes`. One storage call.
  boost::asio::awaitable<std::optional<LimitRefusal>> check_storage(
      std::string user, bool of_chatbot, std::string chatbot_id, std::string what,
      std::int64_t quota, std::int64_t new_bytes);

 private:
  struct Requests {
    std::int64_t window = -1;
    std::int64_t left = 0;         // reserved and not yet spent
    std::int64_t shared_used = 0;  // the counter as the last reservation left it
    bool exhausted = false;        // the counter reached the limit in this window
  };
  struct Tokens {
    std::int64_t window = -1;
    std::int64_t used = 0;     // the shared count as last read, and this process's pending
    std::int64_t pending = 0;  // charged here and not yet added to the shared count
    bool flushing = false;
    std::chrono::steady_clock::time_point read_at{};
    std::chrono::steady_clock::time_point flushed_at{};
  };
  struct State {
    Requests requests;
    Tokens minute;
    Tokens day;
  };

  std::shared_ptr<State> state_of(const std::string& subject);
  boost::asio::awaitable<std::optional<LimitRefusal>> admit_requests(const LimitScope& scope,
                                                                     LimitTicket& ticket);
  boost::asio::awaitable<std::optional<LimitRefusal>> admit_tokens(const LimitScope& scope,
                                                                   LimitTicket& ticket);

  StoragePool& pool_;
  Clock clock_;
  std::unordered_map<std::string, std::shared_ptr<State>> states_;  // event loop only
  std::int64_t swept_window_ = -1;  // the 10-minute window of the last sweep of old counters
};

}  // namespace chat_host
