/*
 * Turns an HTTP request into an answer: it decodes the path into segments, matches them to a
 * route, runs the checks that route needs and hands the request to the service behind it.
 * Router::route is the way in; it runs path_segments, match and dispatch in that order, then
 * labels the result and adds the cross-origin fields. dispatch checks in a fixed order: origin,
 * known route, preflight, method, admin token, readiness, user key. Its result holds either a
 * finished answer or an awaitable that runs after dispatch has returned, so such an awaitable must
 * own what it uses. When a user key may be needed, chats pass through with_caller and listings
 * through listing_with_caller, which find the caller first.
 */
#include "api/http_routes.hpp"

#include <algorithm>
#include <utility>

#include "api/chat_page.hpp"
#include "api/config_routes.hpp"
#include "api/conversation_routes.hpp"
#include "api/limit_checks.hpp"
#include "api/openai_api.hpp"
#include "api/usage_routes.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace chat_host {

namespace http = boost::beast::http;

namespace {

// Counted after decoding, so "%41" is one byte: a segment of 200 decoded bytes passes and one of
// 201 makes the whole path malformed.
constexpr std::size_t kMaxSegmentBytes = 200;

namespace routes {
// Ids stay as names in braces, so the route set on an answer comes from this fixed list and not
// from the request's text. Some are also compared against: body_limit tests the path for config,
// route() looks for messages, and configuration() tells its routes apart by them, so a changed
// value changes behaviour there too.
constexpr std::string_view page = "/";
constexpr std::string_view asset = "/assets/{asset}";
constexpr std::string_view healthz = "/healthz";
constexpr std::string_view readyz = "/readyz";
constexpr std::string_view metrics = "/metrics";
constexpr std::string_view chatbots = "/chatbots";
constexpr std::string_view chatbot = "/chatbots/{chatbot}";
constexpr std::string_view chat = "/chatbots/{chatbot}/models/{model}/chat";
constexpr std::string_view reload = "/admin/reload";
constexpr std::string_view config = "/admin/config";
constexpr std::string_view config_versions = "/admin/config/versions";
constexpr std::string_view config_rollback = "/admin/config/rollback";
constexpr std::string_view models = "/v1/models";
constexpr std::string_view model = "/v1/models/{model}";
constexpr std::string_view completions = "/v1/chat/completions";
constexpr std::string_view openai_other = "/v1/{unmatched}";
constexpr std::string_view conversations = "/v1/conversations";
constexpr std::string_view conversation = "/v1/conversations/{conversation}";
constexpr std::string_view messages = "/v1/conversations/{conversation}/messages";
constexpr std::string_view feedback =
    "/v1/conversations/{conversation}/messages/{message}/feedback";
constexpr std::string_view keys = "/admin/keys";
constexpr std::string_view key = "/admin/keys/{key}";
constexpr std::string_view usage = "/admin/usage";
constexpr std::string_view malformed = "malformed";
constexpr std::string_view unmatched = "unmatched";
}  // namespace routes

// Gives -1 for anything but a hex digit, which path_segments has to test before it combines two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded segments of the target's path (the query is ignored), or
// nothing when a segment is malformed, too long or holds a control character.
std::optional<PathSegments> path_segments(std::string_view target) {
  if (auto query = target.find('?'); query != std::string_view::npos) {
    target = target.substr(0, query);
  }
  // A target that does not start with a slash, such as "*" or one with a scheme and host, counts
  // as malformed.
  if (target.empty() || target.front() != '/') return std::nullopt;
  PathSegments segments;
  std::size_t pos = 1;
  // The <= gives one more pass when the path ends in a slash. For "/" (size 1) pos starts at 1,
  // the segment is empty and ends the path, so the result is an empty list, which match() takes
  // for the page.
  while (pos <= target.size()) {
    std::size_t end = target.find('/', pos);
    if (end == std::string_view::npos) end = target.size();
    // The path is split before it is decoded, so an encoded slash stays inside its segment:
    // "/a%2Fb" gives the one segment "a/b", not two.
    const std::string_view raw = target.substr(pos, end - pos);
    std::string segment;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '%') {
        // Two characters must follow the percent sign. In "%41" i is 0 and the size 3, so 2 >= 3
        // is false and the digits give 4 * 16 + 1 = 65, an 'A'; "%4" has size 2 and is refused.
        if (i + 2 >= raw.size()) return std::nullopt;
        const int high = hex_value(raw[i + 1]);
        const int low = hex_value(raw[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        c = static_cast<char>(high * 16 + low);
        i += 2;
      }
      // Tested after decoding, so "%0A" is refused like a raw newline. The cast matters where char
      // is signed: without it the bytes of UTF-8 text from 0x80 up would be negative and count as
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
      segment += c;
    }
    if (segment.size() > kMaxSegmentBytes) return std::nullopt;
    // "/chatbots/" and "/chatbots" name the same resource; an empty inner
    // segment ("/chatbots//x") names none.
    if (!segment.empty()) {
      segments.push_back(std::move(segment));
    } else if (end != target.size()) {
      return std::nullopt;
    }
    pos = end + 1;
  }
  return segments;
}

HttpResponse error_response(unsigned status, std::string message) {
  return to_response(error_answer(status, std::move(message)));
}

HttpResponse method_not_allowed(std::string allow) {
  // The text is built from `allow` before the next line moves it away.
  HttpAnswer answer = error_answer(405, "use " + allow + " here");
  answer.allow = std::move(allow);
  return to_response(answer);
}

// A caller without a valid user key, told how to authenticate.
HttpResponse refuse_caller(const Caller& caller, bool openai) {
  HttpResponse refused = openai ? openai_error(caller.status, caller.message, {}, "invalid_api_key")
                                : error_response(caller.status, caller.message);
  // Only a 401 carries the challenge, since it asks for credentials; a caller refused with another
  // status gets the plain error.
  if (caller.status == 401) {
    refused.headers.emplace_back(http::field::www_authenticate, "Bearer realm=\"vora_chat_host\"");
  }
  return refused;
}

// A probe's answer {"status": word}.
HttpResponse status_response(unsigned status, std::string_view word) {
  HttpAnswer answer;
  answer.status = status;
  vora_plugin::JsonWriter(answer.json).begin_object().key("status").string(word).end_object();
  return to_response(std::move(answer));
}

// The fields that let a page of an allowed origin read an answer.
void add_cors_fields(HttpResponse& response, const std::string& origin) {
  // The origin is echoed back rather than "*", so the answer differs by origin, and Vary tells
  // caches to keep those answers apart. Page scripts can read Retry-After and X-Request-Id only
  // because they are exposed here.
  response.headers.emplace_back(http::field::access_control_allow_origin, origin);
  response.headers.emplace_back(http::field::vary, "Origin");
  response.headers.emplace_back(http::field::access_control_expose_headers,
                                "Retry-After, X-Request-Id");
}

// Wraps an answer that is not there yet. Both parameters are taken by value, since the coroutine
// runs after the caller's variables are gone.
boost::asio::awaitable<HttpResponse> with_cors_fields(boost::asio::awaitable<HttpResponse> work,
                                                      std::string origin) {
  HttpResponse response = co_await std::move(work);
  add_cors_fields(response, origin);
  co_return response;
}

// The same for work that yields an HttpAnswer, which has to become an HttpResponse before fields
// can be added.
boost::asio::awaitable<HttpResponse> with_cors_fields(boost::asio::awaitable<HttpAnswer> work,
                                                      std::string origin) {
  HttpResponse response = to_response(co_await std::move(work));
  add_cors_fields(response, origin);
  co_return response;
}

// A streamed answer's fields go out with its first piece; the answer it
// gives instead when it fails first needs them too.
void add_cors_fields_streamed(HttpResponse& response, const std::string& origin) {
  add_cors_fields(response, origin);
  if (!response.stream) return;
  // The old stream function is moved into the new one, which passes the writer through unchanged
  // and touches only the answer given in place of a stream. The fields added above are on the
  // outer response alone and would be missing from that one.
  response.stream = [stream = std::move(response.stream), origin](
                        BodyWriter write) -> boost::asio::awaitable<std::optional<HttpResponse>> {
    std::optional<HttpResponse> instead = co_await stream(std::move(write));
    if (instead) add_cors_fields(*instead, origin);
    co_return instead;
  };
}

HttpResponse not_ready() {
  HttpResponse response = error_response(503, "the host is starting; try again shortly");
  response.headers.emplace_back(http::field::retry_after, "1");
  return response;
}

}  // namespace

// Decides whether a caller may reach a chatbot. A refused caller may use none; an admin or a
// caller without a user may use them all. For a user both tests must pass: the key's own list,
// where an empty list means no limit, and then the service's rule for the user. A key limited to
// "a" is therefore refused "b" even when its user may use "b".
bool may_use(const ChatService& service, const Caller& caller, std::string_view chatbot_id) {
  if (caller.status != 200) return false;
  if (caller.admin || !caller.user) return true;
  if (!caller.chatbots.empty() && std::find(caller.chatbots.begin(), caller.chatbots.end(),
                                            chatbot_id) == caller.chatbots.end())
    return false;
  return service.user_may_use(*caller.user, chatbot_id);
}

// A kind names the code that answers, not one path: publish_config also covers reading the
// configuration, config_versions covers the rollback, and conversations and user_keys cover
// several paths each. Where that is too coarse, the route in Match tells them apart.
enum class Router::Kind {
  page,
  probe_health,
  probe_ready,
  metrics,
  list,
  describe,
  chat,
  reload,
  publish_config,
  config_versions,
  models,
  model,
  completions,
  conversations,
  user_keys,
  usage,
  none
};

// match() fills this by position, so a field added or moved here changes the meaning of the braces
// there. `route` views one of the constants above, so a Match can be copied into a coroutine that
// runs later.
struct Router::Match {
  Kind kind = Kind::none;
  std::string_view route = routes::unmatched;
  bool get_route = true;     // GET and HEAD; otherwise POST
  bool openai = false;       // under /v1: errors in the OpenAI shape
  bool own_methods = false;  // the route answers methods (and 405) itself
};

namespace {

// Each test looks at the number of segments before it indexes them, which keeps the indexing in
// range. The conversations test must stay ahead of the general /v1 one, which would otherwise
// answer those paths with a 404.
Router::Match match(const PathSegments& s) {
  using Kind = Router::Kind;
  if (s.empty()) return {Kind::page, routes::page};
  if (s.size() == 2 && s[0] == "assets") return {Kind::page, routes::asset};
  if (s.size() == 1 && s[0] == "healthz") return {Kind::probe_health, routes::healthz};
  if (s.size() == 1 && s[0] == "readyz") return {Kind::probe_ready, routes::readyz};
  if (s.size() == 1 && s[0] == "metrics") return {Kind::metrics, routes::metrics};
  if (s.size() == 1 && s[0] == "chatbots") return {Kind::list, routes::chatbots};
  if (s.size() == 2 && s[0] == "chatbots") return {Kind::describe, routes::chatbot};
  if (s.size() == 5 && s[0] == "chatbots" && s[2] == "models" && s[4] == "chat") {
    return {Kind::chat, routes::chat, false};
  }
  if (s.size() == 2 && s[0] == "admin" && s[1] == "reload") {
    return {Kind::reload, routes::reload, false};
  }
  if (s.size() == 2 && s[0] == "admin" && s[1] == "config") {
    return {Kind::publish_config, routes::config, false, false, true};
  }
  if (s.size() == 3 && s[0] == "admin" && s[1] == "config" && s[2] == "versions") {
    return {Kind::config_versions, routes::config_versions};
  }
  if (s.size() == 3 && s[0] == "admin" && s[1] == "config" && s[2] == "rollback") {
    return {Kind::config_versions, routes::config_rollback, false};
  }
  if (s.size() == 2 && s[0] == "admin" && s[1] == "keys") {
    return {Kind::user_keys, routes::keys, false, false, true};
  }
  if (s.size() == 3 && s[0] == "admin" && s[1] == "keys") {
    return {Kind::user_keys, routes::key, false, false, true};
  }
  if (s.size() == 2 && s[0] == "admin" && s[1] == "usage") return {Kind::usage, routes::usage};
  if (s.size() >= 2 && s.size() <= 6 && s[0] == "v1" && s[1] == "conversations") {
    // The order of these conditions keeps s[3] from being read on shorter paths. With "messages"
    // as the fourth segment, four segments are the message list and six the feedback, while five
    // name nothing; any other fourth segment names nothing either.
    const std::string_view route = s.size() == 2                         ? routes::conversations
                                   : s.size() == 3                       ? routes::conversation
                                   : s[3] != "messages" || s.size() == 5 ? routes::openai_other
                                   : s.size() == 4                       ? routes::messages
                                                                         : routes::feedback;
    if (route == routes::openai_other) return {Kind::none, route, true, true};
    return {Kind::conversations, route, true, true, true};
  }
  if (!s.empty() && s[0] == "v1") {
    // "/v1/models/x" has three segments and matches neither models line, so it ends as unmatched:
    // a model id needs at least a chatbot and a model.
    if (s.size() == 2 && s[1] == "models") return {Kind::models, routes::models, true, true};
    // A model id is "chatbot/model": its segments run to the end of the path.
    if (s.size() >= 4 && s[1] == "models") return {Kind::model, routes::model, true, true};
    if (s.size() == 3 && s[1] == "chat" && s[2] == "completions") {
      return {Kind::completions, routes::completions, false, true};
    }
    return {Kind::none, routes::openai_other, true, true};
  }
  return {};
}

}  // namespace

// Works from the raw target alone, so a request that was not routed can still be refused in the
// shape its path calls for.
HttpResponse Router::refusal(std::string_view target, unsigned status, std::string message) const {
  return target.starts_with("/v1/") ? openai_error(status, std::move(message))
                                    : to_response(error_answer(status, message));
}

// An upper bound on what body_limit can return for the same `standard`, whatever the request.
std::size_t Router::largest_body(std::size_t standard) const {
  return admin_token_ ? std::max(standard, config_body_bytes_) : standard;
}

// Chooses how large a body may be from the method, target and authorization alone. The larger
// limit needs a POST, a configured admin token, the configuration path and a matching token; in
// all other cases `standard` holds.
std::size_t Router::body_limit(http::verb method, std::string_view target,
                               std::string_view authorization, std::size_t standard) const {
  if (method != http::verb::post || !admin_token_ || config_body_bytes_ <= standard) {
    return standard;
  }
  // With no question mark find gives npos and the whole target is kept; "/admin/config?x=1"
  // becomes "/admin/config". The path is compared undecoded, so a spelling such as
  // "/admin/config/" gets the standard limit although match() finds the same route for it.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != routes::config) return standard;
  // Only the operator may send that much; the token is checked in constant time.
  return admin_token_->accepts(authorization) ? config_body_bytes_ : standard;
}

Router::Router(std::optional<AdminToken> admin_token, std::vector<std::string> allowed_origins,
               Metrics& metrics)
    : admin_token_(std::move(admin_token)),
      allowed_origins_(std::move(allowed_origins)),
      metrics_(metrics) {}

// dispatch builds a fresh Routed, so the route label and ends_with_client are set after it, and
// the cross-origin fields last, once it is known whether the answer is ready or still to be
// awaited.
Routed Router::route(HttpRequest request) {
  const auto segments = path_segments(request.target);
  if (!segments) {
    Routed refused = request.target.starts_with("/v1/")
                         ? openai_error(400, "malformed request path")
                         : error_response(400, "malformed request path");
    refused.route = routes::malformed;
    return refused;
  }
  const Match found = match(*segments);
  // The messages route both lists and chats under one kind, so it takes the route and the method
  // together to single out a chat.
  const bool chat = found.kind == Kind::chat || found.kind == Kind::completions ||
                    (found.route == routes::messages && request.method == http::verb::post);
  // A browser on an allowed origin reads the answer only when it carries the
  // origin back; any other origin is refused below and gets no CORS field.
  std::string cors_origin;
  // Copied before dispatch, which may move the request into a coroutine and leave nothing to read
  // here.
  if (request.origin && origin_allowed(*request.origin)) cors_origin = *request.origin;
  Routed routed = dispatch(request, *segments, found);
  routed.route = found.route;
  routed.ends_with_client = chat;
  if (!cors_origin.empty()) allow_cross_origin(routed, std::move(cors_origin));
  return routed;
}

// Compares whole strings exactly: scheme, host and port must be written as the browser sends them,
// and a "*" in the list is no wildcard.
bool Router::origin_allowed(std::string_view origin) const {
  return std::find(allowed_origins_.begin(), allowed_origins_.end(), origin) !=
         allowed_origins_.end();
}

// Plain code, not a coroutine: what a route awaits is its own coroutine,
// which the server awaits directly, so a request's path through the router
// costs no coroutine frame of its own.
Routed Router::dispatch(HttpRequest& request, const PathSegments& s, const Match& found) {
  // The routes under /v1 answer their errors as OpenAI clients expect them.
  const auto refuse = [&](unsigned status, std::string message) {
    return found.openai ? openai_error(status, std::move(message))
                        : error_response(status, std::move(message));
  };
  // The host's own chat page sends its own origin; any other must be allowed.
  if (request.origin && !is_own_origin(request) && !origin_allowed(*request.origin)) {
    return refuse(403, "cross-origin requests from this origin are not allowed");
  }
  if (found.kind == Kind::none) return refuse(404, "no such resource");
  // Answered before the method test, which would turn OPTIONS into a 405 on most routes, and
  // before the token and key checks, because browsers send a preflight without the Authorization
  // field.
  if (request.method == http::verb::options && request.origin) return preflight(found);
  const bool is_get = request.method == http::verb::get || request.method == http::verb::head;
  const bool method_ok = found.get_route ? is_get : request.method == http::verb::post;
  // Routes with own_methods skip this 405 and judge the method in their own code, so get_route
  // decides nothing for them.
  if (!method_ok && !found.own_methods) {
    const std::string allow = found.get_route ? "GET, HEAD" : "POST";
    if (!found.openai) return method_not_allowed(allow);
    HttpResponse refused = openai_error(405, "use " + allow + " here");
    refused.headers.emplace_back(http::field::allow, allow);
    return refused;
  }

  switch (found.kind) {
    case Kind::page:
      // An empty path is the page itself; otherwise s[1] is the name that follows "/assets/".
      return chat_page_response(s.empty() ? std::string_view() : std::string_view(s[1]));
    case Kind::probe_health:
      return status_response(200, "ok");
    case Kind::probe_ready:
      // Stopping wins over starting when both hold. These two carry a Retry-After of one second; a
      // storage fault, looked at only when a check is installed, does not.
      if (!ready() || draining_) {
        HttpResponse starting = status_response(503, draining_ ? "stopping" : "starting");
        starting.headers.emplace_back(http::field::retry_after, "1");
        return starting;
      }
      if (storage_fault_ && storage_fault_()) return status_response(503, "storage_failed");
      return status_response(200, "ready");
    case Kind::metrics: {
      HttpResponse page;
      page.content_type = "text/plain; version=0.0.4; charset=utf-8";
      page.body = metrics_.render(vora_plugin::PipelineHandler::stats());
      return page;
    }
    default:
      break;
  }

  // A new admin kind has to be added to this condition, or it would reach the switch below without
  // its token being checked. No configured token gives 403 and a wrong one 401, and both come
  // before the readiness test, so they are the same while the host starts.
  if (found.kind == Kind::reload || found.kind == Kind::publish_config ||
      found.kind == Kind::config_versions || found.kind == Kind::user_keys ||
      found.kind == Kind::usage) {
    if (!admin_token_) {
      return error_response(403,
                            "admin routes are off: start the host with VORA_ADMIN_TOKEN "
                            "set or with --admin-token-file FILE to enable them");
    }
    if (!admin_token_->accepts(request.authorization)) {
      HttpResponse refused = error_response(401, "admin routes need Authorization: Bearer TOKEN");
      refused.headers.emplace_back(http::field::www_authenticate,
                                   "Bearer realm=\"vora_chat_host admin\"");
      return refused;
    }
  }
  // The code below uses service_, openai_ and conversations_ without a null test, and the code
  // above leaves them alone, so this check has to stay between the two. The page, the probes and
  // the metrics have already been answered and work during the start.
  if (!ready()) {
    if (!found.openai) return not_ready();
    HttpResponse starting =
        openai_error(503, "the host is starting; try again shortly", {}, "host_starting");
    starting.headers.emplace_back(http::field::retry_after, "1");
    return starting;
  }

  // Who chats: nobody needs a key (and none is taken) while none was issued,
  // which is known without an await most of the time.
  const bool is_listing = found.kind == Kind::list || found.kind == Kind::describe ||
                          found.kind == Kind::models || found.kind == Kind::model;
  // open_to_all is false also while it is not yet known whether keys exist; the request then takes
  // the slower way, where chat_caller finds out.
  if (!conversations_->open_to_all()) {
    if (found.kind == Kind::chat || found.kind == Kind::completions) {
      return with_caller(std::move(request), s, found);
    }
    if (is_listing) return listing_with_caller(std::move(request), s, found);
  }
  // Relies on a default Caller having status 200 and no user, which may_use takes as free to use
  // every chatbot.
  if (is_listing) return listing(s, found, Caller{});
  switch (found.kind) {
    case Kind::chat:
      return service_->chat(s[1], s[3], std::move(request.body));
    case Kind::reload:
      return reload();
    case Kind::publish_config:
    case Kind::config_versions:
      return configuration(request, found);
    case Kind::completions:
      return openai_->chat_completions(std::move(request.body));
    // No caller is looked up here: handle gets the whole request, with its authorization, and the
    // path by value.
    case Kind::conversations:
      return conversations_->handle(std::move(request), s);
    case Kind::user_keys:
      return conversations_->admin_keys(std::move(request), s);
    case Kind::usage:
      if (usage_ == nullptr) return error_response(503, "usage accounting is not running");
      return usage_->get(std::move(request.target));
    default:
      return error_response(404, "no such resource");
  }
}

// Shared by open hosts, which pass an empty Caller, and by listing_with_caller. It does not await:
// some kinds give a finished answer and others may give an awaitable, which the caller has to run.
Routed Router::listing(const PathSegments& s, const Match& found, const Caller& caller) {
  switch (found.kind) {
    case Kind::list:
      if (caller.admin || !caller.user) return to_response(service_->list_chatbots());
      // The filter refers to `caller`, so it must not be kept beyond this call.
      return to_response(service_->list_chatbots(
          [&](std::string_view chatbot_id) { return may_use(*service_, caller, chatbot_id); }));
    case Kind::describe:
      if (!may_use(*service_, caller, s[1])) {
        // As for a chatbot that is not configured: a key learns nothing of others'.
        return error_response(404, "Pipeline configuration for chatbot `" + s[1] + "` not found");
      }
      return service_->describe_chatbot(s[1]);
    case Kind::models:
      return openai_->list_models(caller);
    default: {
      // Puts back together the id that path_segments split: "/v1/models/shop/small/v2" has the
      // segments v1, models, shop, small and v2, and gives "shop/small/v2".
      std::string id = s[2];
      for (std::size_t i = 3; i < s.size(); ++i) id += "/" + s[i];
      return openai_->describe_model(id, caller);
    }
  }
}

boost::asio::awaitable<HttpResponse> Router::listing_with_caller(HttpRequest request,
                                                                 PathSegments s, Match found) {
  Caller caller;
  // The admin token is tried first because the user key check below moves the authorization away.
  // An admin then sees the listings unfiltered.
  if (admin_token_ && admin_token_->accepts(request.authorization)) {
    caller.admin = true;
  } else {
    caller = co_await conversations_->chat_caller(std::move(request.authorization));
    if (caller.status != 200) co_return refuse_caller(caller, found.openai);
  }
  Routed routed = listing(s, found, caller);
  // A coroutine has to end in one HttpResponse, so each form listing() can return is unpacked
  // here. `s` and `caller` live in this frame until the awaited work is done.
  if (auto* now = std::get_if<HttpResponse>(&routed.answer)) co_return std::move(*now);
  if (auto* later = std::get_if<boost::asio::awaitable<HttpAnswer>>(&routed.answer)) {
    co_return to_response(co_await std::move(*later));
  }
  co_return co_await std::move(std::get<boost::asio::awaitable<HttpResponse>>(routed.answer));
}

// A browser's preflight: which methods the route takes and which request
// fields a page may send.
HttpResponse Router::preflight(const Match& found) const {
  // Names no allowed origin itself; route() adds that field afterwards for origins on the list.
  HttpResponse response;
  response.status = 204;
  // One list serves all routes with own_methods, so a method named here can still get a 405 from
  // the route itself.
  const std::string_view methods = found.own_methods ? "GET, HEAD, POST, PATCH, DELETE"
                                   : found.get_route ? "GET, HEAD"
                                                     : "POST";
  response.headers.emplace_back(http::field::access_control_allow_methods, methods);
  response.headers.emplace_back(http::field::access_control_allow_headers,
                                "Authorization, Content-Type");
  // In seconds: a browser may reuse this answer for up to ten minutes before it asks again.
  response.headers.emplace_back(http::field::access_control_max_age, "600");
  return response;
}

void Router::allow_cross_origin(Routed& routed, std::string origin) {
  struct Visit {
    std::string& origin;
    Routed& routed;
    void operator()(HttpResponse& now) const { add_cors_fields_streamed(now, origin); }
    void operator()(boost::asio::awaitable<HttpResponse>& later) const {
      // `later` lives inside routed.answer, which this line replaces. That works because the
      // awaitable is moved into the new coroutine before the assignment destroys the old value.
      routed.answer = with_cors_fields(std::move(later), std::move(origin));
    }
    void operator()(boost::asio::awaitable<HttpAnswer>& later) const {
      routed.answer = with_cors_fields(std::move(later), std::move(origin));
    }
  };
  std::visit(Visit{origin, routed}, routed.answer);
}

// Takes its arguments by value because it starts only once awaited, when the request and segments
// held by route() are gone.
boost::asio::awaitable<HttpResponse> Router::with_caller(HttpRequest request, PathSegments s,
                                                         Match found) {
  Caller caller = co_await conversations_->chat_caller(std::move(request.authorization));
  if (caller.status != 200) co_return refuse_caller(caller, found.openai);
  // Must come before the checks below: in "/v1/chat/completions" s[1] is "chat" and no chatbot id.
  // The chatbot is named in the body, so the caller is handed on with it.
  if (found.kind == Kind::completions) {
    co_return co_await openai_->chat_completions(std::move(request.body), std::move(caller));
  }
  if (!may_use(*service_, caller, s[1])) {
    co_return error_response(403, "this key may not use chatbot `" + s[1] + "`");
  }
  UsageHolder holder{caller.user ? *caller.user : std::string(), caller.key_id};
  // When no limit applies, the chat runs without a ticket, limit headers or a charge.
  if (!limits_apply(*service_, caller, s[1])) {
    co_return to_response(
        co_await service_->chat(s[1], s[3], std::move(request.body), std::move(holder)));
  }
  // Admission comes before the chat, so a refused request never reaches the pipeline; otherwise
  // the ticket ties the later charge to this admission.
  auto admitted = co_await admit_chat(conversations_->limiter(), *service_, caller, s[1], false);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) co_return std::move(*refused);
  const LimitTicket ticket = std::get<LimitTicket>(std::move(admitted));
  // Read now, because the body is moved into the chat below and its size would be lost.
  const std::size_t asked = request.body.size();
  HttpResponse response =
      to_response(co_await service_->chat(s[1], s[3], std::move(request.body), std::move(holder)));
  add_limit_headers(response, ticket);
  // This route's answer carries no usage: its tokens are estimated from its
  // bytes, four to a token, as the host's own pipelines count them.
  if (response.status == 200) {
    // Adding 3 before dividing rounds up: a request of 50 bytes and an answer of 31 give (81 + 3)
    // / 4 = 21 tokens. Answers with another status than 200 are not charged here.
    co_await conversations_->limiter().charge(
        ticket, static_cast<std::int64_t>((asked + response.body.size() + 3) / 4));
  }
  co_return response;
}

// The configuration's admin routes (config_routes.hpp). /admin/config takes
// GET (and HEAD) and POST; the others are matched with their one method.
Routed Router::configuration(HttpRequest& request, const Match& found) {
  const bool is_get = request.method == http::verb::get || request.method == http::verb::head;
  if (found.route == routes::config && !is_get && request.method != http::verb::post) {
    return method_not_allowed("GET, HEAD, POST");
  }
  // Without config_ only a POST to /admin/config works: the body goes straight to the service and
  // the query is not used. Reading the configuration, its versions and the rollback are then 404.
  if (config_ == nullptr) {
    if (found.route == routes::config && !is_get) {
      return service_->publish_config(std::move(request.body));
    }
    return error_response(404, "no such resource");
  }
  if (found.route == routes::config_versions) return config_->versions(std::move(request.target));
  if (found.route == routes::config_rollback) return config_->rollback(std::move(request.body));
  if (is_get) return config_->current();
  return config_->publish(std::move(request.target), std::move(request.body));
}

boost::asio::awaitable<HttpResponse> Router::reload() {
  HttpAnswer answer = co_await service_->reload();
  // The callback is optional and runs once the reload has finished, before the answer is returned.
  // It runs after a 500 as well as a 200, so it must not take its call as proof of success.
  if (on_applied_reload_ && (answer.status == 200 || answer.status == 500)) on_applied_reload_();
  co_return to_response(std::move(answer));
}

}  // namespace chat_host
