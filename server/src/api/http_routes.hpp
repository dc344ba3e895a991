// The host's URL scheme: which request goes to which operation.
//
//   GET  /                                         the chat page (chat_page.hpp), and
//   GET  /assets/{asset}                           its script and style sheet
//   GET  /chatbots                                 list the chatbots
//   GET  /chatbots/{chatbot}                       one chatbot's settings and builder
//   POST /chatbots/{chatbot}/models/{model}/chat   {"message": "..."} -> the answer
//   POST /admin/reload                             reread the configuration file
//   POST /admin/config                             a configuration (JSON) to check, publish
//                                                  as the next version and apply (--database-url)
//   GET  /admin/config, /admin/config/versions     the configuration served, the versions
//   POST /admin/config/rollback                    publish an earlier version again
//                                                  (config_routes.hpp)
//   GET  /healthz                                  200 while the process serves
//   GET  /readyz                                   200 once the plugins are initialised,
//                                                  503 while the storage is faulted
//   GET  /metrics                                  Prometheus text format
//   GET  /v1/models                                OpenAI-compatible model list
//   GET  /v1/models/{chatbot}/{model}              one model of it
//   POST /v1/chat/completions                      OpenAI-compatible chat, streamed or whole
//   POST /admin/keys                               {"user": USER, ...} -> a new user key, shown
//   once GET  /admin/keys                               ?user=USER  list the keys, never a secret
//   DELETE /admin/keys/{key_id}                    revoke a user key
//   GET  /admin/usage                              tokens, requests and errors per day, user,
//                                                  key, chatbot and model (usage_routes.hpp)
//   /v1/conversations...                           a user's conversations and chats in them
//                                                  (conversation_routes.hpp): create, list,
//                                                  get, rename, delete, messages, chat, feedback
//
// Users authenticate with a key of their own (Authorization: Bearer KEY). The
// conversation routes always need one; the chat routes (/v1/chat/completions,
// /chatbots/.../chat) and the listings (/chatbots, /chatbots/{chatbot},
// /v1/models...) need one once any key has been issued, and then serve and
// show only the chatbots the configuration's user_chatbots lists for that
// user and the key allows (403 for a chat, and for a listing what is not shown
// is not found); the admin token lists everything.
//
// HEAD is answered on every GET route, with the GET's headers and no body. A
// method a route does not take is 405 with an Allow header.
// Path segments are percent-decoded and must be short and free of control
// characters; they are handed to the handler as ids and never touch the file
// system.
//
// Admin routes need `Authorization: Bearer <token>`; without a configured
// token they are off. A request with an Origin header is refused unless the
// origin was allowed with --allow-origin or is the host's own (its chat page,
// see is_own_origin): browsers send one on cross-site requests, so a web page
// of another site cannot drive the host through a user's browser.
// An allowed origin's answers carry Access-Control-Allow-Origin and
// Vary: Origin, and its preflight OPTIONS is 204 with the route's methods.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/container/small_vector.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chat/chat_service.hpp"
#include "common/limits.hpp"
#include "common/metrics.hpp"
#include "http/admin_auth.hpp"
#include "http/http_message.hpp"

namespace chat_host {

class OpenAIApi;
class ConversationApi;
class ConfigApi;
class UsageApi;

// Who is calling: the user, or the refusal to answer (status and message).
// No user with status 200 is a caller of a host where no key was ever issued.
struct Caller {
  std::optional<std::string> user;
  std::string key_id;  // the public id of the key presented; empty without one
  unsigned status = 200;
  std::string message;
  std::vector<std::string> chatbots;  // those the key is limited to; empty: all its user's
  bool admin = false;                 // the admin token, which sees every chatbot
  LimitSettings key_limits;           // the limits that key was issued with

  static Caller refused(unsigned status, std::string message) {
    Caller out;
    out.status = status;
    out.message = std::move(message);
    return out;
  }
};

// True when `caller` may use (and see) the chatbot: anyone on a host without
// keys and the admin; else a chatbot the user's user_chatbots lists and the
// key, if limited, names.
bool may_use(const ChatService& service, const Caller& caller, std::string_view chatbot_id);

// The decoded segments of a request's path. No route has more than five, so
// they are kept in place.
using PathSegments = boost::container::small_vector<std::string, 6>;

class Router final : public RequestHandler {
 public:
  Router(std::optional<AdminToken> admin_token, std::vector<std::string> allowed_origins,
         Metrics& metrics);

  // Until a service is attached and set_ready() is called, only the
  // probes and /metrics answer; the other routes say 503, try again.
  void attach(ChatService& service, OpenAIApi& openai, ConversationApi& conversations) {
    service_ = &service;
    openai_ = &openai;
    conversations_ = &conversations;
  }
  // The configuration's admin routes; without them only POST /admin/config
  // answers there, straight from the service.
  void attach_config(ConfigApi& config) { config_ = &config; }
  // GET /admin/usage answers 503 until this is attached.
  void attach_usage(UsageApi& usage) { usage_ = &usage; }
  void set_ready() { ready_ = true; }
  // While `fault` (no I/O) names a fault of the storage, /readyz says 503
  // "storage_failed": the host stores nothing until an operator acts.
  void watch_storage(std::function<std::optional<std::string>()> fault) {
    storage_fault_ = std::move(fault);
  }
  bool ready() const { return ready_ && service_ != nullptr && openai_ != nullptr; }
  // Shutting down: /readyz says 503 so that a balancer sends no new clients;
  // requests that still arrive are served.
  void set_draining() { draining_ = true; }
  // Called after POST /admin/reload applied a configuration, wholly or in
  // part (200 or 500), not after one that was refused: a worker of several
  // then has the others reload too.
  void on_applied_reload(std::function<void()> callback) {
    on_applied_reload_ = std::move(callback);
  }

  // Routes one request: checks it, and answers it or hands back the route's
  // coroutine, which does nothing until it is awaited. Throws what a route's
  // synchronous part throws.
  Routed route(HttpRequest request) override;

  // /v1/ routes answer in OpenAI's error shape, the others {"error": ...}.
  HttpResponse refusal(std::string_view target, unsigned status,
                       std::string message) const override;

  // POST /admin/config with the admin token takes
  // a body of up to `bytes` (the largest configuration, --max-config-size);
  // every other request keeps the server's limit.
  void take_configurations_up_to(std::size_t bytes) { config_body_bytes_ = bytes; }
  std::size_t largest_body(std::size_t standard) const override;
  std::size_t body_limit(boost::beast::http::verb method, std::string_view target,
                         std::string_view authorization, std::size_t standard) const override;

  enum class Kind;
  struct Match;

 private:
  Routed dispatch(HttpRequest& request, const PathSegments& segments, const Match& found);
  bool origin_allowed(std::string_view origin) const;
  HttpResponse preflight(const Match& found) const;
  // Adds the CORS fields for `origin` to the answer, now or once it is made.
  static void allow_cross_origin(Routed& routed, std::string origin);
  // A chat or completion once the caller's key is checked, for when one may
  // be needed.
  boost::asio::awaitable<HttpResponse> with_caller(HttpRequest request, PathSegments segments,
                                                   Match found);
  // A listing once the caller's key (or the admin token) is checked, for when
  // one may be needed.
  boost::asio::awaitable<HttpResponse> listing_with_caller(HttpRequest request,
                                                           PathSegments segments, Match found);
  // The listing `found` for `caller`.
  Routed listing(const PathSegments& segments, const Match& found, const Caller& caller);
  boost::asio::awaitable<HttpResponse> reload();
  Routed configuration(HttpRequest& request, const Match& found);

  std::optional<AdminToken> admin_token_;
  std::vector<std::string> allowed_origins_;
  Metrics& metrics_;
  ChatService* service_ = nullptr;
  OpenAIApi* openai_ = nullptr;
  ConversationApi* conversations_ = nullptr;
  ConfigApi* config_ = nullptr;
  std::size_t config_body_bytes_ = 0;
  UsageApi* usage_ = nullptr;
  bool ready_ = false;
  bool draining_ = false;
  std::function<void()> on_applied_reload_;
  std::function<std::optional<std::string>()> storage_fault_;
};

}  // namespace chat_host
