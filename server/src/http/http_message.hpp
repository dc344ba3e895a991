// What the HTTP transport and the application exchange: a request as the
// server read it, the answer to send, and the handler interface the server
// serves through. Nothing here knows a route; the router (api/http_routes.hpp)
// implements RequestHandler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/answer.hpp"
#include "vora_plugin/core/value.hpp"

namespace chat_host {

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;
  std::string body;
  std::string authorization;          // empty when absent
  std::optional<std::string> origin;  // none when absent
  std::string host;                   // the Host header; empty when absent
};

struct HttpResponse;

// Sends one piece of a streamed body; throws when the client is gone. The
// first call sends the status line and headers. The piece is copied before
// the call first suspends (the caller may reuse its buffer at once); pieces
// written one after another without the writer waiting in between may leave
// in one write, and all of them leave once the producer waits for something.
using BodyWriter = std::function<boost::asio::awaitable<void>(std::string_view data)>;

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
  // Headers Beast has no field for ("X-Vora-Model"), sent after `headers`. A
  // streamed answer may still add to them until it writes its first piece.
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> named_headers;
  // The route template that answered, for metrics and the access log; a fixed
  // word when none did.
  std::string_view route = "unmatched";
  // When set, the answer is streamed: `status`, `content_type` and `headers`
  // go out with the first piece and `body` is not used.
  StreamedBody stream;
};

// A route's JSON answer as a response: its text and a final newline.
HttpResponse to_response(HttpAnswer answer);

// What a handler makes of a request: its answer, when that needs no
// waiting (probes, refusals, the listing), or the work that gives it, for the
// server to await. The work owns what it uses: the request's parts were moved
// or copied into it. An HttpAnswer becomes a response with to_response.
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

// The application as the HTTP server sees it. Both run on the server's
// event-loop thread.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // Answers one request, or hands back the coroutine that will, which does
  // nothing until it is awaited. May throw; the server then answers 500.
  virtual Routed route(HttpRequest request) = 0;

  // The answer to a request the server refuses or that failed, in the error
  // shape of the API that `target` belongs to. `target` may be empty (the
  // request line was never read).
  virtual HttpResponse refusal(std::string_view target, unsigned status,
                               std::string message) const = 0;

  // The largest body any request may have; the server reads headers with it.
  virtual std::size_t largest_body(std::size_t standard) const { return standard; }
  // The largest body of this request, from its header alone (no I/O): a
  // route may take more than `standard` from a caller it trusts.
  virtual std::size_t body_limit(boost::beast::http::verb, std::string_view /*target*/,
                                 std::string_view /*authorization*/, std::size_t standard) const {
    return standard;
  }
};

}  // namespace chat_host
