// The conversations users keep with the chatbots, and the keys that say who
// a user is. Every route answers JSON; the /v1 ones answer errors in the
// OpenAI shape.
//
// clang-format off
//   POST   /v1/conversations                 {"chatbot", "model", "title"?} -> 201, the conversation
//   GET    /v1/conversations                 ?query=&chatbot=&cursor=&limit=  newest first
//   GET    /v1/conversations/{id}            one conversation
//   PATCH  /v1/conversations/{id}            {"title"}: renames it
//   DELETE /v1/conversations/{id}            with its messages
//   GET    /v1/conversations/{id}/messages   ?limit=&before=  the latest, oldest first
//   POST   /v1/conversations/{id}/messages   {"content", "stream"?, ...}: chat in it
//   POST   /v1/conversations/{id}/messages/{message}/feedback   {"feedback"}
//   POST   /admin/keys                       {"user", "name"?, "expires_at"?, "chatbots"?}
//                                            -> 201, a new key, shown this once
//   GET    /admin/keys                       ?user=  the keys, oldest first, never a secret
//   DELETE /admin/keys/{key_id}              revokes it
// clang-format on
//
// The user is the one whose key the request presents (Authorization: Bearer
// KEY; 401 without a valid one), never a path or body value. A user reaches
// their own conversations only (any other id is 404) and creates and chats in
// conversations only with the chatbots that user_chatbots lists for them and
// their key, when it is limited to some, allows (403).
//
// Chatting saves the user's message, runs the conversation's pipeline with the
// conversation so far (its latest messages) and saves the answer before the
// answer ends; the answer is that of POST /v1/chat/completions, whole or
// streamed, with the same options. A message whose pipeline fails stays saved
// without an answer.
//
// Personal data stays out of the models: the user's message is anonymised
// (personal_data.hpp) before it is saved or sent, so the stored messages, the
// history a pipeline gets and the answer saved hold placeholders only (with
// metadata "is_anonymized": true); the user reads their own values back in
// every answer, listing and feedback reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/http_routes.hpp"
#include "api/openai_api.hpp"
#include "chat/chat_service.hpp"
#include "conversations/personal_data.hpp"
#include "conversations/rate_limiter.hpp"
#include "conversations/storage_pool.hpp"
#include "conversations/user_keys.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace chat_host {

class ConversationApi {
 public:
  // Borrows the first three, which must outlive it; `anonymizer` works on the
  // pool's storage and is called on its threads only (shared with the calls
  // in flight, which a client that goes away leaves running).
  ConversationApi(ChatService& service, StoragePool& pool, UserKeys& keys,
                  std::shared_ptr<ConversationAnonymizer> anonymizer);

  // The user of a request that must present a key: 401 without a valid one
  // (saying so when it expired).
  boost::asio::awaitable<Caller> authenticate(std::string authorization);
  // The user of a chat request: none needed (and none taken) while no key was
  // ever issued, else as authenticate.
  boost::asio::awaitable<Caller> chat_caller(std::string authorization);
  // True when chat_caller is known to answer "no key needed" without asking
  // the storage, so that a chat need not await it.
  bool open_to_all() const { return keys_.known_required() == false; }

  // A request under /v1/conversations; `segments` is its whole decoded path.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request, PathSegments segments);
  // What holds every chat route to the users' and keys' limits.
  RateLimiter& limiter() { return limiter_; }

  // A request under /admin/keys, its admin token already checked.
  boost::asio::awaitable<HttpResponse> admin_keys(HttpRequest request, PathSegments segments);

 private:
  boost::asio::awaitable<HttpResponse> route(const HttpRequest& request,
                                             const PathSegments& segments, const Caller& caller);
  boost::asio::awaitable<HttpResponse> create(const Caller& caller, const std::string& body);
  boost::asio::awaitable<HttpResponse> list(const std::string& user, const std::string& target);
  boost::asio::awaitable<HttpResponse> rename(const std::string& user, const std::string& id,
                                              const std::string& body);
  boost::asio::awaitable<HttpResponse> remove(const std::string& user, const std::string& id);
  boost::asio::awaitable<HttpResponse> messages(const std::string& user, const std::string& id,
                                                const std::string& target);
  // A turn. `caller` is the user when `key` is none; else `key` is still to
  // be checked (and `caller` empty), and is taken. (References: GCC 12
  // destroys a coroutine's class parameters twice when they are reassigned.)
  boost::asio::awaitable<HttpResponse> chat(const Caller& caller, std::optional<PresentedKey>& key,
                                            const std::string& id, const std::string& body);
  static std::optional<HttpResponse> read_turn(const std::string& body, std::string& content,
                                               ChatRequest& options, CompletionAnswer& answer);
  // As authenticate(authorization) for a key read off its header; takes it.
  boost::asio::awaitable<Caller> authenticate(std::optional<PresentedKey>& key);
  // The caller a checked key makes, or the refusal it is.
  static Caller caller_of(Authentication found);
  // The 401 of a refused caller.
  static HttpResponse unauthorized(const Caller& refused);
  boost::asio::awaitable<HttpResponse> issue_key(const std::string& body);
  boost::asio::awaitable<HttpResponse> list_keys(const std::string& target);
  // Marks the user message of a turn that got no answer as failed, so that no
  // later turn sends it; a storage fault is logged, not thrown.
  boost::asio::awaitable<void> mark_failed(std::string message_id);
  // Lets the host's tools of a turn of conversation `id` work on the user's
  // values while the model sees placeholders only.
  void set_personal_data_hooks(ChatRequest& turn, const std::string& id,
                               std::shared_ptr<StreamDeanonymizer> deanonymizer);
  boost::asio::awaitable<HttpResponse> feedback(const std::string& user, const std::string& id,
                                                const std::string& message_id,
                                                const std::string& body);

  // Whose a conversation is and what it chats with: fixed at its creation, so
  // kept here once seen, for a turn to need no storage trip to learn them.
  // The turn's own storage job still checks that the conversation is there
  // and the user's. Event loop only.
  struct ConversationOwner {
    std::string user;
    std::string chatbot_id;
    std::string model_id;
  };
  const ConversationOwner* known_conversation(const std::string& user, const std::string& id) const;
  const ConversationOwner& remember_conversation(
      const std::string& user, const vora_plugin::storage::Conversation& conversation);
  void forget_conversation(const std::string& id);

  ChatService& service_;
  StoragePool& pool_;
  UserKeys& keys_;
  std::shared_ptr<ConversationAnonymizer> anonymizer_;
  std::unordered_map<std::string, ConversationOwner> conversations_;  // by conversation id
  RateLimiter limiter_;
  // Whether a key seen valid has limits, by key id: a turn checks a key in its
  // storage trip only when it is known to have none. Cleared when full.
  static constexpr std::size_t kKnownKeys = 100'000;
  std::unordered_map<std::string, bool> key_limited_;
};

}  // namespace chat_host
