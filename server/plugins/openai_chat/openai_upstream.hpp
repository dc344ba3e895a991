// A client of an OpenAI-compatible model server: POST {base_url}/chat/completions
// over HTTP or HTTPS, the answer whole or streamed.
//
// Each call opens a connection of its own. Connecting (name resolution, TCP
// and the TLS handshake) is bounded by `connect_timeout`, and every read by
// `read_timeout`: a server that stalls mid-answer is given up on after that
// much silence. The whole call, retries included, is bounded by
// `total_timeout`, which ends a server that drips its answer. An answer with
// status 429 or 5xx is retried, at most `max_retries` times with a doubling
// backoff (or the server's Retry-After, when it asks for no more than 10 s)
// while the total time allows; nothing of it has been passed on yet.
// Redirects are not followed, so the credential goes to this server only.
//
// Everything read from the server has a maximum: the header (16 KiB), a
// chunk header line or the trailer (20 KiB), the chunk extensions of an
// answer (64 KiB in all), an answer's body (8 MiB), an error body (64 KiB)
// and a streamed event (1 MiB). An answer over one of them, or not HTTP, is
// `upstream_bad_response`; a 429 or 5xx answer over them is still retried.
//
// Every failure is a PipelineError whose message says what went wrong (the
// server refused the connection, timed out, failed TLS, answered with
// something that is not JSON or with an error object) and never holds the
// credential: an upstream's error text is passed on with the credential
// blanked out, and not at all when it is about the credential.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vora_chat_host/chat_pipeline.hpp"
#include "vora_plugin/core/value.hpp"

namespace chat_host {

// Where a base_url points, e.g. https://api.example.com/v1.
struct UpstreamEndpoint {
  bool tls = false;
  std::string host;  // a name or an IP address, without brackets
  std::string port;
  std::string path;  // of the chat completions resource: base path + "/chat/completions"

  // "host:port", for messages.
  std::string where() const;
};

// Reads a base_url: http or https, a host, an optional port and path; no user
// information, query or fragment. Throws ValueError saying what is wrong
// (without repeating the URL: a key pasted there by mistake would show).
UpstreamEndpoint parse_base_url(std::string_view base_url);

// The TLS settings of a client: the peer's certificate chain is verified
// against `ca_file` (PEM) or else the system's trusted certificates, TLS 1.2 at
// least. Throws ValueError when the file cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(
    const std::optional<std::filesystem::path>& ca_file);

struct UpstreamSettings {
  UpstreamEndpoint endpoint;
  std::string api_key;  // sent as Authorization: Bearer; none when empty
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds read_timeout{60'000};
  std::chrono::milliseconds total_timeout{600'000};
  std::chrono::milliseconds retry_backoff{250};
  int max_retries = 2;
  std::shared_ptr<boost::asio::ssl::context> tls;  // needed for https
};

// Sends `request` (a chat completion request without "stream") and returns
// the answer, with the server's own answer and usage as it gave them. With a
// `sink` the request asks for a stream and each piece of content goes to the
// sink as it arrives, or with `chunks` each chunk of the server's (but the
// one of usage alone) goes there instead; what a sink throws ends the call.
// Cancellation (the caller's client went away) closes the connection at once.
boost::asio::awaitable<ChatReply> call_upstream(const UpstreamSettings& settings,
                                                vora_plugin::Map request, const PieceSink* sink,
                                                const ChunkSink* chunks = nullptr);

}  // namespace chat_host
