/*
 * Works out which limits apply to a caller's chat with a chatbot and enforces them before and
 * after the answer is made. admit_chat collects the scopes, checks storage quotas, then asks the
 * limiter for admission; it yields either a ticket or a finished 429. An admitted chat's ticket
 * feeds add_limit_headers, which copies its headers to the response, and charge_on_reply, which
 * takes the ticket over and charges the reply's tokens once they are known.
 */
#include "api/limit_checks.hpp"

#include <algorithm>
#include <string>

#include "api/openai_api.hpp"
#include "common/answer.hpp"

namespace chat_host {

namespace http = boost::beast::http;

std::vector<LimitScope> limit_scopes(const ChatService& service, const Caller& caller,
                                     std::string_view chatbot_id) {
  std::vector<LimitScope> out;
  // Without a user or a key id even the host's and the chatbot's limits are skipped, and
  // admit_chat admits the chat without asking the limiter.
  if (!caller.user || caller.key_id.empty()) return out;
  const std::string& user = *caller.user;
  if (caller.key_limits.any()) {
    out.push_back({"k:" + caller.key_id, "key `" + caller.key_id + "`", caller.key_limits});
  }
  if (service.host_limits().any()) {
    out.push_back({"u:" + user, "user `" + user + "`", service.host_limits()});
  }
  // Chatbot `a:b` with user `c` gives `c:3:a:b:c`, while chatbot `a` with user `b:c` gives
  // `c:1:a:b:c`. admit_chat recognises this scope by its `c:` prefix.
  if (LimitSettings own = service.chatbot_limits(chatbot_id); own.any()) {
    // The chatbot's length first, so that no pair of ids makes another's subject.
    out.push_back(
        {"c:" + std::to_string(chatbot_id.size()) + ":" + std::string(chatbot_id) + ":" + user,
         "user `" + user + "` of chatbot `" + std::string(chatbot_id) + "`", own});
  }
  return out;
}

void add_limit_headers(HttpResponse& response, const LimitTicket& ticket) {
  if (ticket.headers.empty()) return;
  if (!response.named_headers) {
    response.named_headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  }
  for (const auto& header : ticket.headers) response.named_headers->push_back(header);
}

// Wraps the callback already set instead of replacing it. The limiter is held by reference and the
// coroutine reads its captures from the closure, so both must outlive the awaited call.
void charge_on_reply(CompletionAnswer& answer, RateLimiter& limiter, LimitTicket ticket) {
  if (ticket.token_counters.empty()) return;
  answer.on_reply = [inner = std::move(answer.on_reply), &limiter,
                     ticket = std::make_shared<const LimitTicket>(std::move(ticket))](
                        const ChatReply& reply,
                        const std::string& model_id) -> boost::asio::awaitable<void> {
    // The earlier callback runs first; if it throws, nothing is charged.
    if (inner) co_await inner(reply, model_id);
    co_await limiter.charge(*ticket, tokens_of(reply));
  };
}

namespace {

HttpResponse refusal(const LimitRefusal& refused, const LimitTicket& ticket, bool openai_shape) {
  HttpResponse response = openai_shape
                              ? openai_error(429, refused.message, {}, refused.code, refused.type)
                              : to_response(error_answer(429, refused.message));
  if (refused.retry_after_s > 0) {
    response.headers.emplace_back(http::field::retry_after, std::to_string(refused.retry_after_s));
  } else {
    // OpenAI's clients retry a 429 unless told not to: waiting frees no storage.
    if (!response.named_headers) {
      response.named_headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    }
    response.named_headers->emplace_back("x-should-retry", "false");
  }
  add_limit_headers(response, ticket);
  return response;
}

}  // namespace

// The references and chatbot_id are used across suspensions, so what they refer to must live until
// the coroutine ends. Without new_bytes the storage quotas are skipped.
boost::asio::awaitable<std::variant<LimitTicket, HttpResponse>> admit_chat(
    RateLimiter& limiter, const ChatService& service, const Caller& caller,
    std::string_view chatbot_id, bool openai_shape, std::optional<std::int64_t> new_bytes) {
  std::vector<LimitScope> scopes = limit_scopes(service, caller, chatbot_id);
  if (scopes.empty()) co_return LimitTicket{};
  if (new_bytes) {
    // Quotas over all the user's conversations (the key's and the host's: the
    // smaller counts), then over those with this chatbot.
    std::optional<std::int64_t> overall;
    std::string overall_what;
    std::optional<std::int64_t> own;
    std::string own_what;
    for (const LimitScope& scope : scopes) {
      if (!scope.limits.storage_bytes) continue;
      if (scope.subject.starts_with("c:")) {
        own = scope.limits.storage_bytes;
        own_what = scope.what;
      } else if (!overall || *scope.limits.storage_bytes < *overall) {
        overall = scope.limits.storage_bytes;
        overall_what = scope.what;
      }
    }
    for (const bool per_chatbot : {false, true}) {
      const std::optional<std::int64_t> quota = per_chatbot ? own : overall;
      if (!quota) continue;
      // Every argument a local: GCC 12 mishandles temporaries in a co_await's arguments.
      std::string user = *caller.user;
      std::string chatbot(chatbot_id);
      std::string what = per_chatbot ? own_what : overall_what;
      const std::int64_t bytes = *new_bytes;
      std::optional<LimitRefusal> refused = co_await limiter.check_storage(
          std::move(user), per_chatbot, std::move(chatbot), std::move(what), *quota, bytes);
      if (refused) co_return refusal(*refused, LimitTicket{}, openai_shape);
    }
  }
  // Reached only after the quotas pass, so a chat refused for storage is not presented to admit.
  LimitTicket ticket = co_await limiter.admit(std::move(scopes));
  if (ticket.refused) co_return refusal(*ticket.refused, ticket, openai_shape);
  co_return ticket;
}

}  // namespace chat_host
