// The host's URL scheme: which request goes to which operation.
//
//   GET  /chatbots                                 list the chatbots
//   GET  /chatbots/{chatbot}                       one chatbot's settings and builder
//   POST /chatbots/{chatbot}/models/{model}/chat   {"message": "..."} -> the answer
//   POST /admin/reload                             reread the configuration file
//   POST /admin/config                             a configuration (JSON) to check, publish
//                                                  as the next version and apply (--database-url)
//   GET  /healthz                                  200 while the process serves
//   GET  /readyz                                   200 once the plugins are initialised
//   GET  /metrics                                  Prometheus text format
//   GET  /v1/models                                OpenAI-compatible model list
//   GET  /v1/models/{chatbot}/{model}              one model of it
//   POST /v1/chat/completions                      OpenAI-compatible chat, streamed or whole
//   POST /admin/keys                               {"user": USER} -> a new user key, shown once
//   DELETE /admin/keys/{key_id}                    revoke a user key
//   /v1/conversations...                           a user's conversations and chats in them
//                                                  (conversation_routes.hpp): create, list,
//                                                  get, rename, delete, messages, chat, feedback
//
// Users authenticate with a key of their own (Authorization: Bearer KEY). The
// conversation routes always need one; the chat routes (/v1/chat/completions,
// /chatbots/.../chat) need one once any key has been issued, and then serve
// only the chatbots the configuration's user_chatbots lists for that user
// (403 otherwise).
//
// HEAD is answered on every GET route, with the GET's headers and no body. A
// method a route does not take is 405 with an Allow header.
// Path segments are percent-decoded and must be short and free of control
// characters; they are handed to the handler as ids and never touch the file
// system.
//
// Admin routes need `Authorization: Bearer <token>`; without a configured
// token they are off. A request with an Origin header is refused unless the
// origin was allowed with --allow-origin: browsers send one on cross-site
// requests, so a web page cannot drive the host through a user's browser.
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

#include "admin_auth.hpp"
#include "chat_service.hpp"
#include "metrics.hpp"

namespace chat_host {

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;
  std::string body;
  std::string authorization;          // empty when absent
  std::optional<std::string> origin;  // none when absent
};

struct HttpResponse;

// Sends one piece of a streamed body; throws when the client is gone. The
// first call sends the status line and headers.
using BodyWriter = std::function<boost::asio::awaitable<void>(std::string data)>;

// A body produced while it is sent (chunked). It returns an answer to send
// instead when it fails before it has written anything; the server cancels it
// when the client closes its connection.
using StreamedBody =
    std::function<boost::asio::awaitable<std::optional<HttpResponse>>(BodyWriter write)>;

struct HttpResponse {
  unsigned status = 200;
  std::string_view content_type = "application/json";  // a literal, like `route`
  std::string body;
  std::vector<std::pair<boost::beast::http::field, std::string>> headers;
  // The route template that answered, for metrics and the access log; a fixed
  // word when none did.
  std::string_view route = "unmatched";
  // When set, the answer is streamed: `status`, `content_type` and `headers`
  // go out with the first piece and `body` is not used.
  StreamedBody stream;
};

// A route's JSON answer as a response: its text and a final newline.
HttpResponse to_response(HttpAnswer answer);

class OpenAIApi;
class ConversationApi;

// The decoded segments of a request's path. No route has more than five, so
// they are kept in place.
using PathSegments = boost::container::small_vector<std::string, 6>;

// What the router makes of a request: its answer, when that needs no
// waiting (probes, refusals, the listing), or the work that gives it, for the
// server to await. The work owns what it uses: the request's parts were moved
// or copied into it. A service's answer (HttpAnswer) becomes a response with
// to_response.
struct Routed {
  Routed(HttpResponse now) : answer(std::move(now)) {}
  Routed(boost::asio::awaitable<HttpResponse> later) : answer(std::move(later)) {}
  Routed(boost::asio::awaitable<HttpAnswer> later) : answer(std::move(later)) {}

  std::variant<HttpResponse, boost::asio::awaitable<HttpResponse>,
               boost::asio::awaitable<HttpAnswer>>
      answer;
  std::string_view route = "unmatched";  // as HttpResponse::route
  // The work is for this client alone (a chat): the server cancels it when
  // the client closes its connection before the answer is ready.
  bool ends_with_client = false;
};

class Router {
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
  void set_ready() { ready_ = true; }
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
  Routed route(HttpRequest request);

  enum class Kind;
  struct Match;

 private:
  Routed dispatch(HttpRequest& request, const PathSegments& segments, const Match& found);
  // A chat or completion once the caller's key is checked, for when one may
  // be needed.
  boost::asio::awaitable<HttpResponse> with_caller(HttpRequest request, PathSegments segments,
                                                   Match found);
  boost::asio::awaitable<HttpResponse> reload();

  std::optional<AdminToken> admin_token_;
  std::vector<std::string> allowed_origins_;
  Metrics& metrics_;
  ChatService* service_ = nullptr;
  OpenAIApi* openai_ = nullptr;
  ConversationApi* conversations_ = nullptr;
  bool ready_ = false;
  bool draining_ = false;
  std::function<void()> on_applied_reload_;
};

}  // namespace chat_host
