#include "openai_upstream.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "vora_chat_host/http_read_limits.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/json.hpp"

namespace chat_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace vp = vora_plugin;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Every buffer an answer is read into has a maximum: the header, the read
// buffer (which bounds a chunk header line and the trailer), the chunk
// extensions in all, the body, and a streamed event's line.
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxChunkExtensionBytes = 64 * 1024;
constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
constexpr std::size_t kMaxEventLineBytes = 1024 * 1024;
constexpr std::size_t kMaxUpstreamMessage = 300;
constexpr std::chrono::seconds kMaxRetryAfter{10};

std::string millis(std::chrono::milliseconds duration) {
  return std::to_string(duration.count()) + " ms";
}

PipelineError upstream_error(unsigned status, std::string code, const std::string& message) {
  return PipelineError(status, status == 429 ? "rate_limit_error" : "upstream_error",
                       std::move(code), message);
}

// Cancellation is passed on as it is: the caller is gone and wants no answer.
void rethrow_if_cancelled(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// One call of the model server, over all its attempts: its settings, and
// when it must have ended.
struct Call {
  const UpstreamSettings& settings;
  Clock::time_point deadline;
};

// When a step that may take `limit` must have ended: within the call's deadline.
Clock::time_point step_deadline(const Call& call, std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  return call.deadline - now < limit ? call.deadline : now + limit;
}

// Bounds the stream's next operations by `limit`, and by the call's deadline.
template <class Stream>
void arm(Stream& stream, const Call& call, std::chrono::milliseconds limit) {
  beast::get_lowest_layer(stream).expires_at(step_deadline(call, limit));
}

PipelineError call_timeout(const Call& call) {
  return upstream_error(504, "upstream_timeout",
                        "the model server at " + call.settings.endpoint.where() +
                            " did not finish in time (the whole call, total_timeout_ms " +
                            millis(call.settings.total_timeout) + ")");
}

// What a transport failure means, for the caller.
[[noreturn]] void transport_failure(const beast::error_code& ec, const Call& call,
                                    std::string_view stage) {
  rethrow_if_cancelled(ec);
  const UpstreamSettings& settings = call.settings;
  const std::string where = settings.endpoint.where();
  if (ec == beast::error::timeout) {
    if (Clock::now() >= call.deadline) throw call_timeout(call);
    const auto limit = stage == "connecting" ? settings.connect_timeout : settings.read_timeout;
    throw upstream_error(504, "upstream_timeout",
                         "the model server at " + where + " did not answer in time (" +
                             std::string(stage) + ", " + millis(limit) + ")");
  }
  if (ec == asio::error::connection_refused) {
    throw upstream_error(502, "upstream_unreachable",
                         "the model server at " + where + " refused the connection");
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == ssl::error::stream_truncated) {
    throw upstream_error(
        502, "upstream_closed",
        "the model server at " + where + " closed the connection " +
            (stage == "reading the answer" ? "in the middle of its answer" : "before answering"));
  }
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == ssl::error::get_stream_category()) {
    throw upstream_error(502, "upstream_tls_error",
                         "TLS with the model server at " + where + " failed: " + ec.message());
  }
  throw upstream_error(
      502, "upstream_unreachable",
      "the model server at " + where + " failed while " + std::string(stage) + ": " + ec.message());
}

// An upstream's error text, safe to pass on: short, and without the credential.
std::string sanitized(std::string text, const std::string& api_key) {
  if (!api_key.empty()) {
    for (std::size_t at = text.find(api_key); at != std::string::npos;
         at = text.find(api_key, at)) {
      text.replace(at, api_key.size(), "[credential]");
    }
  }
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (text.size() > kMaxUpstreamMessage) text = text.substr(0, kMaxUpstreamMessage) + "...";
  return text;
}

// The message of an OpenAI error object {"error": {"message": ...}} (or
// {"error": "..."}), if `document` is one.
std::optional<std::string> error_message(const vp::Value& document) {
  const vp::Map* fields = document.if_map();
  const vp::Value* error = fields ? fields->find("error") : nullptr;
  if (error == nullptr || error->is_null()) return std::nullopt;
  if (error->is_string()) return error->as_string();
  if (const vp::Map* object = error->if_map()) {
    if (const vp::Value* message = object->find("message"); message && message->is_string()) {
      return message->as_string();
    }
  }
  return std::string("no message");
}

PipelineError error_for_status(unsigned status, const std::string& body,
                               const UpstreamSettings& settings) {
  std::string said;
  try {
    if (auto message = error_message(vp::parse_json(body))) said = *message;
  } catch (const vp::ValueError&) {
    said.clear();  // not JSON: the status alone says it
  }
  said = said.empty() ? std::string() : ": " + sanitized(said, settings.api_key);
  const std::string where = settings.endpoint.where();
  const std::string status_text = "status " + std::to_string(status);
  if (status == 401 || status == 403) {
    // Its words may quote the credential, masked or not: none of them.
    return upstream_error(
        502, "upstream_auth_failed",
        "the model server at " + where + " refused the host's credential (" + status_text + ")");
  }
  if (status == 400 || status == 422) {
    return PipelineError(400, "invalid_request_error", "upstream_rejected_request",
                         "the model server refused the request (" + status_text + ")" + said);
  }
  if (status == 404) {
    return upstream_error(
        502, "upstream_not_found",
        "the model server at " + where + " has no such model or path (" + status_text + ")" + said);
  }
  if (status == 429) {
    return upstream_error(
        429, "upstream_rate_limited",
        "the model server at " + where + " is rate limiting (" + status_text + ")" + said);
  }
  if (status >= 300 && status < 400) {
    return upstream_error(502, "upstream_redirect",
                          "the model server at " + where + " redirected (" + status_text +
                              "); redirects are not followed");
  }
  return upstream_error(502, status >= 500 ? "upstream_server_error" : "upstream_bad_status",
                        "the model server at " + where + " failed (" + status_text + ")" + said);
}

PipelineError not_json(const UpstreamSettings& settings) {
  return upstream_error(502, "upstream_bad_response",
                        "the model server at " + settings.endpoint.where() +
                            " answered with something that is not a JSON chat completion");
}

PipelineError bad_response(const UpstreamSettings& settings, const std::string& what) {
  return upstream_error(502, "upstream_bad_response",
                        "the model server at " + settings.endpoint.where() + " " + what);
}

// The outcome of one attempt that the caller may retry.
struct Retryable {
  PipelineError error;
  std::optional<std::chrono::seconds> retry_after;
};

// The reading of one answer: the buffer and parser with their limits. The
// body's limit is set once the status says whether an answer or an error
// body follows. Not copied or moved: the parser refers to the budget.
struct Response {
  Response() : buffer(read_buffer_limit(kMaxHeaderBytes)), extensions(kMaxChunkExtensionBytes) {
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    parser.on_chunk_header(extensions);
  }
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  unsigned status() const { return parser.get().result_int(); }
  bool success() const { return status() >= 200 && status() < 300; }
  std::size_t body_limit() const { return success() ? kMaxAnswerBytes : kMaxErrorBodyBytes; }

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  ChunkExtensionBudget extensions;
};

PipelineError body_too_large(const Response& response, const UpstreamSettings& settings) {
  const std::string limit = std::to_string(response.body_limit()) + " bytes";
  if (response.success()) return bad_response(settings, "answered with more than " + limit);
  return bad_response(settings, "failed (status " + std::to_string(response.status()) +
                                    ") with an error body of more than " + limit);
}

// Sets the body limit the status calls for; a declared length over it is
// refused before anything of the body is read.
void limit_body(Response& response, const UpstreamSettings& settings) {
  response.parser.body_limit(response.body_limit());
  if (const auto length = response.parser.content_length();
      length && *length > response.body_limit()) {
    throw body_too_large(response, settings);
  }
}

// Errors of the HTTP parser: the server broke a limit or HTTP's rules (as
// opposed to closing the connection).
bool is_parse_error(const beast::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// What a failed read of the answer means: an answer over one of its limits,
// or malformed, is a bad response; anything else a transport failure.
[[noreturn]] void read_failure(const beast::error_code& ec, const Response& response,
                               const Call& call, std::string_view stage) {
  const UpstreamSettings& settings = call.settings;
  if (response.extensions.exceeded()) {
    throw bad_response(settings, "sent chunk extensions of more than " +
                                     std::to_string(response.extensions.limit()) + " bytes");
  }
  if (ec == http::error::body_limit) throw body_too_large(response, settings);
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    const bool header = !response.parser.is_header_done();
    throw bad_response(settings, header
                                     ? "answered with a header of more than " +
                                           std::to_string(kMaxHeaderBytes) + " bytes"
                                     : "sent a chunk header line or a trailer of more than " +
                                           std::to_string(response.buffer.max_size()) + " bytes");
  }
  if (is_parse_error(ec)) {
    throw bad_response(settings, "answered with malformed HTTP (" + ec.message() + ")");
  }
  transport_failure(ec, call, stage);
}

// Reads what has arrived of the answer's body into `chunk`, under the read
// timeout, and gives the bytes read; a failure throws as `read_failure` says.
template <class Stream>
asio::awaitable<std::string_view> read_some_body(Stream& stream, Response& response,
                                                 const Call& call, std::vector<char>& chunk) {
  auto& parser = response.parser;
  parser.get().body().data = chunk.data();
  parser.get().body().size = chunk.size();
  arm(stream, call, call.settings.read_timeout);
  auto [ec, bytes] = co_await http::async_read_some(stream, response.buffer, parser, use_tuple);
  (void)bytes;
  if (ec == http::error::need_buffer) ec = {};
  if (ec) read_failure(ec, response, call, "reading the answer");
  co_return std::string_view(chunk.data(), chunk.size() - parser.get().body().size);
}

// Reads the whole body of a response whose header has been read, within its limit.
template <class Stream>
asio::awaitable<std::string> read_body(Stream& stream, Response& response, const Call& call) {
  limit_body(response, call.settings);
  std::string body;
  std::vector<char> chunk(16 * 1024);
  while (!response.parser.is_done()) {
    body += co_await read_some_body(stream, response, call, chunk);
  }
  co_return body;
}

// The content, finish reason and usage of one whole chat completion.
void read_completion(const vp::Value& document, const UpstreamSettings& settings,
                     ChatReply& reply) {
  if (auto message = error_message(document)) {
    throw upstream_error(502, "upstream_error",
                         "the model server at " + settings.endpoint.where() +
                             " answered with an error: " + sanitized(*message, settings.api_key));
  }
  const vp::Map* fields = document.if_map();
  const vp::Value* choices = fields ? fields->find("choices") : nullptr;
  const vp::List* list = choices ? choices->if_list() : nullptr;
  const vp::Map* choice = list && !list->empty() ? (*list)[0].if_map() : nullptr;
  const vp::Value* message = choice ? choice->find("message") : nullptr;
  const vp::Value* content =
      message && message->is_map() ? message->as_map().find("content") : nullptr;
  if (content == nullptr || (!content->is_string() && !content->is_null())) {
    throw not_json(settings);
  }
  reply.answer = content->is_string() ? content->as_string() : std::string();
  if (const vp::Value* finish = choice->find("finish_reason"); finish && finish->is_string()) {
    reply.finish_reason = finish->as_string();
  }
}

void read_usage(const vp::Value& document, ChatReply& reply) {
  const vp::Map* fields = document.if_map();
  const vp::Value* usage = fields ? fields->find("usage") : nullptr;
  const vp::Map* counts = usage ? usage->if_map() : nullptr;
  if (counts == nullptr) return;
  reply.sent_usage = *counts;
  const vp::Value prompt = counts->get("prompt_tokens");
  const vp::Value completion = counts->get("completion_tokens");
  if (prompt.is_int()) reply.usage.prompt_tokens = prompt.as_int();
  if (completion.is_int()) reply.usage.completion_tokens = completion.as_int();
}

// A whole answer as the one chunk of a stream: each choice's message as its delta.
vp::Map whole_as_chunk(const vp::Map& answer) {
  vp::Map chunk = answer.shallow_copy();
  chunk.erase("usage");
  chunk.set("object", "chat.completion.chunk");
  vp::List choices;
  if (const vp::Value* sent = answer.find("choices"); sent && sent->is_list()) {
    for (const vp::Value& each : sent->as_list()) {
      if (!each.is_map()) continue;
      vp::Map choice = each.as_map().shallow_copy();
      choice.set("delta", choice.get("message", vp::Map()));
      choice.erase("message");
      choices.push_back(std::move(choice));
    }
  }
  chunk.set("choices", std::move(choices));
  return chunk;
}

// One streamed event's data: a chunk, or the end.
struct StreamState {
  ChatReply reply;
  bool done = false;
  bool usage_seen = false;
  bool chunks_passed = false;
  // Chunks that say nothing yet (a role, empty content), held until one that
  // does, so that the status can still tell of a failure before it.
  std::vector<vp::Map> held;
};

// Whether a chunk holds no text, tool call, log probability or finish reason.
bool says_nothing(const vp::List& choices) {
  for (const vp::Value& each : choices) {
    const vp::Map* choice = each.if_map();
    if (choice == nullptr) return false;
    for (const auto& [key, value] : *choice) {
      if (key == "index" || value.is_null()) continue;
      if (key != "delta" || !value.is_map()) return false;
      for (const auto& [field, part] : value.as_map()) {
        if (field == "role" || part.is_null()) continue;
        if (field == "content" && part.is_string() && part.as_string().empty()) continue;
        return false;
      }
    }
  }
  return true;
}

asio::awaitable<void> take_event(std::string_view data, const UpstreamSettings& settings,
                                 StreamState& state, const PieceSink& sink,
                                 const ChunkSink* chunks) {
  if (data == "[DONE]") {
    state.done = true;
    co_return;
  }
  vp::Value document;
  try {
    document = vp::parse_json(data);
  } catch (const vp::ValueError&) {
    throw not_json(settings);
  }
  if (auto message = error_message(document)) {
    throw upstream_error(502, "upstream_error",
                         "the model server at " + settings.endpoint.where() +
                             " answered with an error: " + sanitized(*message, settings.api_key));
  }
  if (const vp::Map* fields = document.if_map(); fields && fields->contains("usage")) {
    read_usage(document, state.reply);
  }
  const vp::Map* fields = document.if_map();
  const vp::Value* choices = fields ? fields->find("choices") : nullptr;
  const vp::List* list = choices ? choices->if_list() : nullptr;
  if (list == nullptr) throw not_json(settings);
  if (list->empty()) co_return;  // the usage chunk
  const vp::Map* choice = (*list)[0].if_map();
  if (choice == nullptr) throw not_json(settings);
  if (chunks != nullptr) {
    // Passed on as it came, but for its usage, which is told once at the end.
    vp::Map chunk = fields->shallow_copy();
    chunk.erase("usage");
    const vp::Value* delta = choice->find("delta");
    const vp::Value* content = delta && delta->is_map() ? delta->as_map().find("content") : nullptr;
    if (content != nullptr && content->is_string()) state.reply.answer += content->as_string();
    if (const vp::Value* finish = choice->find("finish_reason"); finish && finish->is_string()) {
      state.reply.finish_reason = finish->as_string();
    }
    if (says_nothing(*list)) {
      state.held.push_back(std::move(chunk));
      co_return;
    }
    state.chunks_passed = true;
    for (vp::Map& early : state.held) co_await (*chunks)(std::move(early));
    state.held.clear();
    co_await (*chunks)(std::move(chunk));
    co_return;
  }
  if (const vp::Value* finish = choice->find("finish_reason"); finish && finish->is_string()) {
    state.reply.finish_reason = finish->as_string();
  }
  const vp::Value* delta = choice->find("delta");
  const vp::Value* content = delta && delta->is_map() ? delta->as_map().find("content") : nullptr;
  if (content != nullptr && content->is_string() && !content->as_string().empty()) {
    std::string piece = content->as_string();
    state.reply.answer += piece;
    co_await sink(std::move(piece));
  }
}

// Reads server-sent events until [DONE] or the end of the body.
template <class Stream>
asio::awaitable<ChatReply> read_stream(Stream& stream, Response& response, const Call& call,
                                       const PieceSink& sink, const ChunkSink* chunks) {
  const UpstreamSettings& settings = call.settings;
  limit_body(response, settings);
  StreamState state;
  std::string pending;
  std::vector<char> chunk(16 * 1024);
  while (!state.done && !response.parser.is_done()) {
    pending += co_await read_some_body(stream, response, call, chunk);
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos && !state.done;
         end = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.starts_with("data:")) continue;  // blank lines, comments, "event:" lines
      line.remove_prefix(5);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      co_await take_event(line, settings, state, sink, chunks);
    }
    pending.erase(0, start);
    if (pending.size() > kMaxEventLineBytes) {
      throw bad_response(settings, "sent a stream event line of more than " +
                                       std::to_string(kMaxEventLineBytes) + " bytes");
    }
  }
  if (!state.done && !state.chunks_passed && state.reply.answer.empty() &&
      state.reply.finish_reason == "stop") {
    // The body ended without [DONE] and without content: not a stream of chunks.
    throw not_json(settings);
  }
  co_return state.reply;
}

std::optional<std::chrono::seconds> retry_after_of(const http::response_header<>& header) {
  const auto value = header[http::field::retry_after];
  if (value.empty() || value.size() > 4) return std::nullopt;
  int seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

// One exchange on a connected (and, for https, handshaken) stream.
template <class Stream>
asio::awaitable<std::variant<ChatReply, Retryable>> converse(Stream& stream, const Call& call,
                                                             const std::string& body,
                                                             const PieceSink* sink,
                                                             const ChunkSink* chunks) {
  const UpstreamSettings& settings = call.settings;
  const UpstreamEndpoint& endpoint = settings.endpoint;
  http::request<http::string_body> request{http::verb::post, endpoint.path, 11};
  const bool default_port = endpoint.port == (endpoint.tls ? "443" : "80");
  const std::string host =
      endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  request.set(http::field::host, default_port ? host : host + ":" + endpoint.port);
  request.set(http::field::user_agent, "vora_chat_host");
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, sink ? "text/event-stream" : "application/json");
  if (!settings.api_key.empty()) {
    request.set(http::field::authorization, "Bearer " + settings.api_key);
  }
  request.body() = body;
  request.prepare_payload();
  arm(stream, call, settings.read_timeout);
  auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
  (void)written;
  if (write_ec) transport_failure(write_ec, call, "sending the request");

  Response response;
  arm(stream, call, settings.read_timeout);
  auto [header_ec, header_bytes] =
      co_await http::async_read_header(stream, response.buffer, response.parser, use_tuple);
  (void)header_bytes;
  if (header_ec) read_failure(header_ec, response, call, "waiting for the answer");

  if (!response.success()) {
    const unsigned status = response.status();
    const bool retryable = status == 429 || status >= 500;
    std::string error_body;
    std::optional<PipelineError> bad;
    try {
      error_body = co_await read_body(stream, response, call);
    } catch (const PipelineError& e) {
      // An error body that breaks a limit is said as it is; when it is cut
      // short or late, the status alone says what failed.
      if (e.code() == "upstream_bad_response") bad = e;
    }
    PipelineError error = bad ? std::move(*bad) : error_for_status(status, error_body, settings);
    if (retryable) co_return Retryable{std::move(error), retry_after_of(response.parser.get())};
    throw error;
  }

  const bool event_stream = beast::iequals(
      response.parser.get()[http::field::content_type].substr(0, 17), "text/event-stream");
  if (event_stream) {
    // A server that streams what was asked for whole: its pieces are gathered.
    static const PieceSink gather = [](std::string) -> asio::awaitable<void> { co_return; };
    co_return co_await read_stream(stream, response, call, sink ? *sink : gather,
                                   sink ? chunks : nullptr);
  }

  const std::string answer = co_await read_body(stream, response, call);
  vp::Value document;
  try {
    document = vp::parse_json(answer);
  } catch (const vp::ValueError&) {
    throw not_json(settings);
  }
  ChatReply reply;
  read_completion(document, settings, reply);
  read_usage(document, reply);
  reply.sent_answer = document.as_map();
  if (sink && chunks) {
    // A server that answered a stream request whole: its answer is one chunk.
    co_await (*chunks)(whole_as_chunk(document.as_map()));
  } else if (sink && !reply.answer.empty()) {
    co_await (*sink)(reply.answer);  // ... or one piece
  }
  co_return reply;
}

asio::awaitable<std::variant<ChatReply, Retryable>> attempt(const Call& call,
                                                            const std::string& body,
                                                            const PieceSink* sink,
                                                            const ChunkSink* chunks) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const UpstreamSettings& settings = call.settings;
  const UpstreamEndpoint& endpoint = settings.endpoint;

  // Name resolution has no timeout of its own.
  tcp::resolver resolver(executor);
  asio::steady_timer resolve_limit(executor, step_deadline(call, settings.connect_timeout));
  auto resolved = co_await (resolver.async_resolve(endpoint.host, endpoint.port, use_tuple) ||
                            resolve_limit.async_wait(use_tuple));
  if (resolved.index() == 1) {
    rethrow_if_cancelled(std::get<0>(std::get<1>(resolved)));
    transport_failure(beast::error::timeout, call, "connecting");
  }
  auto [resolve_ec, endpoints] = std::get<0>(std::move(resolved));
  if (resolve_ec) {
    rethrow_if_cancelled(resolve_ec);
    throw upstream_error(502, "upstream_unreachable",
                         "the model server's host " + endpoint.host + " cannot be resolved");
  }

  beast::tcp_stream tcp(executor);
  arm(tcp, call, settings.connect_timeout);
  auto [connect_ec, connected] = co_await tcp.async_connect(endpoints, use_tuple);
  (void)connected;
  if (connect_ec) transport_failure(connect_ec, call, "connecting");
  // The request goes out as head and body, and a TLS handshake in small
  // records: none of them should wait for the server's delayed ACK.
  boost::system::error_code no_delay_ec;
  tcp.socket().set_option(tcp::no_delay(true), no_delay_ec);

  if (!endpoint.tls) co_return co_await converse(tcp, call, body, sink, chunks);

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *settings.tls);
  boost::system::error_code not_an_address;
  asio::ip::make_address(endpoint.host, not_an_address);
  // Server name indication is for names only, never for IP addresses.
  if (not_an_address && !SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str())) {
    throw upstream_error(502, "upstream_tls_error", "cannot set the TLS server name");
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
  arm(stream, call, settings.connect_timeout);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (handshake_ec) transport_failure(handshake_ec, call, "connecting");
  co_return co_await converse(stream, call, body, sink, chunks);
}

}  // namespace

std::string UpstreamEndpoint::where() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

UpstreamEndpoint parse_base_url(std::string_view base_url) {
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed) throw vp::ValueError("base_url is not an absolute URL");
  const boost::urls::url_view& url = *parsed;
  UpstreamEndpoint endpoint;
  const std::string scheme(url.scheme());
  if (scheme != "http" && scheme != "https") {
    throw vp::ValueError("base_url must start with http:// or https://");
  }
  endpoint.tls = scheme == "https";
  if (url.has_userinfo()) {
    throw vp::ValueError("base_url must not hold user information; name the credential instead");
  }
  if (url.has_query() || url.has_fragment()) {
    throw vp::ValueError("base_url must not have a query or a fragment");
  }
  endpoint.host = url.host_type() == boost::urls::host_type::ipv6
                      ? url.host_ipv6_address().to_string()
                      : std::string(url.host_address());
  if (endpoint.host.empty()) throw vp::ValueError("base_url has no host");
  if (url.has_port()) {
    if (url.port_number() == 0) throw vp::ValueError("base_url has an invalid port");
    endpoint.port = std::to_string(url.port_number());
  } else {
    endpoint.port = endpoint.tls ? "443" : "80";
  }
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  endpoint.path = path + "/chat/completions";
  return endpoint;
}

std::shared_ptr<ssl::context> make_tls_context(
    const std::optional<std::filesystem::path>& ca_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (ca_file) {
    context->load_verify_file(ca_file->string(), ec);
    if (ec)
      throw vp::ValueError("ca_file " + ca_file->string() +
                           " cannot be loaded as PEM certificates");
  } else {
    context->set_default_verify_paths(ec);
    if (ec) throw vp::ValueError("the system's trusted certificates cannot be loaded");
  }
  return context;
}

asio::awaitable<ChatReply> call_upstream(const UpstreamSettings& settings, vp::Map request,
                                         const PieceSink* sink, const ChunkSink* chunks) {
  if (sink) {
    request.set("stream", true);
    // The client's own stream options go on; the usage is always asked for,
    // and the client gets it only when it asked.
    vp::Map options;
    if (const vp::Value* sent = request.find("stream_options"); sent && sent->is_map()) {
      options = sent->as_map().shallow_copy(1);
    }
    options.set("include_usage", true);
    request.set("stream_options", std::move(options));
  }
  const std::string body = vp::dump_json(request);
  const Call call{settings, Clock::now() + settings.total_timeout};
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  for (int tries = 0;; ++tries) {
    auto outcome = co_await attempt(call, body, sink, chunks);
    if (auto* reply = std::get_if<ChatReply>(&outcome)) co_return std::move(*reply);
    Retryable& retry = std::get<Retryable>(outcome);
    if (tries >= settings.max_retries) throw retry.error;
    auto wait = settings.retry_backoff * (std::int64_t{1} << std::min(tries, 10));
    if (retry.retry_after && *retry.retry_after <= kMaxRetryAfter) {
      wait = std::max<std::chrono::milliseconds>(wait, *retry.retry_after);
    }
    // No time left for another attempt: the last failure is the answer.
    if (call.deadline - Clock::now() <= wait) throw retry.error;
    backoff.expires_after(wait);
    auto [ec] = co_await backoff.async_wait(use_tuple);
    rethrow_if_cancelled(ec);
  }
}

}  // namespace chat_host
