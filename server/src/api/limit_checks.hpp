// Where a chat request meets the limits: which scopes a caller's request to
// a chatbot counts under, the 429 that refuses it, the x-ratelimit-* headers
// of an answer, and the charge of the tokens a turn took. Every chat route
// (the OpenAI completion, a conversation's turn, the host's own chat) goes
// through admit_chat before it stores or runs anything, and a request that
// presents no key (the host before any key was issued, the admin token) costs
// nothing here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <variant>

#include "api/http_routes.hpp"
#include "api/openai_api.hpp"
#include "chat/chat_service.hpp"
#include "conversations/rate_limiter.hpp"
#include "http/http_message.hpp"

namespace chat_host {

// The scopes of `caller`'s request to `chatbot_id`: the key's own limits, the
// host's per user and the chatbot's per user, those that set any; none for a
// caller without a key.
std::vector<LimitScope> limit_scopes(const ChatService& service, const Caller& caller,
                                     std::string_view chatbot_id);

// True when some limit holds `caller`'s requests to `chatbot_id`; checked
// before admit_chat so that a request no limit holds costs no coroutine.
inline bool limits_apply(const ChatService& service, const Caller& caller,
                         std::string_view chatbot_id) {
  if (!caller.user || caller.key_id.empty()) return false;
  return caller.key_limits.any() || service.host_limits().any() ||
         service.chatbot_limits(chatbot_id).any();
}

// Admits the request, or answers it with 429 (in OpenAI's shape when
// `openai_shape`, else {"error": ...}) carrying Retry-After and the
// x-ratelimit-* headers. With `new_bytes` (a conversation's turn, the bytes of
// the message it would store) the caller's storage quotas are checked too. A
// storage failure throws what the storage throws.
boost::asio::awaitable<std::variant<LimitTicket, HttpResponse>> admit_chat(
    RateLimiter& limiter, const ChatService& service, const Caller& caller,
    std::string_view chatbot_id, bool openai_shape, std::optional<std::int64_t> new_bytes = {});

// Adds the ticket's x-ratelimit-* headers to an answer.
void add_limit_headers(HttpResponse& response, const LimitTicket& ticket);

// Has `answer` charge the tokens of its reply to the ticket's counters, after
// whatever its on_reply did.
void charge_on_reply(CompletionAnswer& answer, RateLimiter& limiter, LimitTicket ticket);

// The tokens a reply took, as its usage says.
inline std::int64_t tokens_of(const ChatReply& reply) {
  return reply.usage.prompt_tokens + reply.usage.completion_tokens;
}

}  // namespace chat_host
