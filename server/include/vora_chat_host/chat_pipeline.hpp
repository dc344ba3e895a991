/// @file
/// What every pipeline of this host can do: answer a chat, whole or piece by
/// piece.
///
/// The library stores pipelines as `host::Pipeline` and never calls them. The
/// host decides what a pipeline does; here each one derives from ChatPipeline.
/// The HTTP layer casts the handler's pipeline to ChatPipeline and awaits `run`
/// for a whole answer or `stream` for one that is passed on as it is produced.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vora_chat_host/export.hpp"
#include "vora_chat_host/version.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/host/pipeline.hpp"

namespace chat_host {
VORA_CHAT_HOST_API_BEGIN

/// One message of a conversation. Roles are "system", "developer", "user",
/// "assistant" and "tool"; `content` is the text of its text parts.
struct ChatMessage {
  std::string role;
  std::string content;
  /// The message as the client sent it, every field (`tool_calls`,
  /// `tool_call_id`, `name`, content parts, ...), for a pipeline that passes
  /// requests on (ChatPipeline::passes_requests_on). Empty for a message the
  /// host made itself, which is `role` and `content` alone.
  vora_plugin::Map sent = vora_plugin::Map();
};

/// Receives each chunk of a model server's streamed answer as the server sent
/// it (`choices` with their `delta`s: content, tool-call fragments, logprobs),
/// to be passed on to the client as it arrives; throws as a PieceSink does.
using ChunkSink = std::function<boost::asio::awaitable<void>(vora_plugin::Map chunk)>;

/// What a caller that keeps personal data from the model gives a pipeline so
/// that a tool the host runs works on the user's values while the model sees
/// placeholders only. Both are set, or neither.
struct PersonalDataHooks {
  /// `value` with the placeholders in each of its strings (map values and
  /// list items, at any depth; keys stay as they are) replaced by the values
  /// they stand for: a tool's arguments, just before it runs. Only
  /// placeholders the model can have seen are replaced; other text is kept.
  /// Runs at once on the caller's thread; never throws.
  std::function<vora_plugin::Value(const vora_plugin::Value&)> restore;
  /// `text` with each piece of personal data in it replaced by a placeholder,
  /// the one the conversation already has for that value or a new one, which
  /// `restore` and the answer the user reads then know: a tool's result
  /// before the model reads it. Suspends while the mapping is stored; throws
  /// PipelineError (503) when it cannot store it, and never gives the text
  /// back unmasked.
  std::function<boost::asio::awaitable<std::string>(std::string text)> mask;
};

/// One chat turn. `message` is the newest user message; `messages` the whole
/// conversation when the caller sent one (the OpenAI-compatible route), or just
/// that message. The limits are the caller's and absent when not asked for.
/// A text added here that a pipeline may pass on to a model belongs in
/// for_each_option_text too.
struct ChatRequest {
  std::string message;
  std::vector<ChatMessage> messages;
  std::optional<std::int64_t> max_tokens;
  std::optional<double> temperature;
  std::vector<std::string> stop;
  std::string user;
  /// Every other field of the client's request (`tools`, `tool_choice`,
  /// `response_format`, `seed`, `max_completion_tokens`, fields this host does
  /// not know, ...) as sent, for a pipeline that passes requests on; it sends
  /// them on unchanged. Empty when the request did not come from a client of
  /// the OpenAI API.
  vora_plugin::Map passed_on;
  /// Set by a caller that streams to a client of the OpenAI API: a pipeline
  /// that passes requests on hands it each chunk of the server's stream,
  /// instead of the content alone to the PieceSink.
  ChunkSink chunk_sink;
  /// Set by a caller that keeps personal data from the model (a conversation
  /// turn): the texts hold placeholders where the user wrote personal data. A
  /// pipeline must then hand the model nothing that has not passed
  /// `personal_data.mask`, such as the result of a tool, and runs a tool only
  /// with its arguments passed through `personal_data.restore`; without both
  /// operations it runs none of the host's tools.
  bool personal_data_masked = false;
  PersonalDataHooks personal_data;
};

/// Calls `change` with each text of `request` but its messages that a pipeline
/// may send to a model (every `stop` sequence, the `user`), so that a caller
/// that keeps personal data from models rewrites all of them.
VORA_CHAT_HOST_EXPORT void for_each_option_text(ChatRequest& request,
                                                const std::function<void(std::string&)>& change);

/// Tokens a turn took, as the model server counted them or as estimated.
struct TokenUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
};

/// The pipeline's answer: the text for the user and details for the caller
/// (which prompt was filled, which documents were used, ...). Details never hold
/// credentials. `finish_reason` is "stop", "length" when max_tokens cut the
/// answer short, or what a model server said ("tool_calls", "content_filter").
struct ChatReply {
  ChatReply() = default;
  /// With room for `details_room` details: a pipeline that knows how many it
  /// gives makes them in one allocation.
  explicit ChatReply(std::size_t details_room)
      : details(vora_plugin::Map::with_room(details_room)) {}

  std::string answer;
  vora_plugin::Map details;
  std::string finish_reason = "stop";
  TokenUsage usage;
  /// A model server's whole answer as it gave it (its `choices`, with
  /// `tool_calls`, `logprobs`, ...; its `usage`, details included), from a
  /// pipeline that passes requests on; the host answers the client with it
  /// under its own id and model. Empty from a pipeline that answers itself.
  vora_plugin::Map sent_answer;
  /// The model server's `usage` as it gave it, when it gave one.
  vora_plugin::Map sent_usage;
  /// The host's tool calls of this turn and their results, in the order the
  /// model read them: each assistant message that called tools and each
  /// `tool` message, whole in `sent` (`tool_calls`; `tool_call_id`), with its
  /// text in `content`. Empty when the pipeline ran none of the host's tools.
  /// A caller that keeps the conversation saves them before the answer.
  std::vector<ChatMessage> tool_messages;
};

/// A failure that the caller is told as it is, with the HTTP status and the
/// OpenAI error type and code to answer with: a model server that cannot be
/// reached, timed out or answered with an error. The message never holds a
/// credential.
class VORA_CHAT_HOST_EXPORT PipelineError : public std::runtime_error {
 public:
  PipelineError(unsigned status, std::string type, std::string code, const std::string& message)
      : std::runtime_error(message),
        status_(status),
        type_(std::move(type)),
        code_(std::move(code)) {}

  unsigned status() const noexcept { return status_; }
  const std::string& type() const noexcept { return type_; }
  const std::string& code() const noexcept { return code_; }

 private:
  unsigned status_;
  std::string type_;
  std::string code_;
};

/// Receives each piece of an answer as it is produced. It completes once the
/// piece has been passed on, and throws when it cannot be (the client went
/// away), which ends the pipeline's work.
using PieceSink = std::function<boost::asio::awaitable<void>(std::string piece)>;

/// The base of every pipeline this host can chat with. A pipeline type's
/// plugin builds a class derived from it; the host refuses to chat with any
/// other (500, "the pipeline of chatbot `...` cannot chat").
class VORA_CHAT_HOST_EXPORT ChatPipeline : public vora_plugin::host::Pipeline {
 public:
  VORA_CLASS(ChatPipeline, "chat_host.pipelines", vora_plugin::host::Pipeline)

  /// Answers one turn. Runs on the host's event loop; a pipeline that waits
  /// for something (a model server, a database) awaits it here. A caller whose
  /// client goes away cancels it, as it does `stream`.
  virtual boost::asio::awaitable<ChatReply> run(ChatRequest request) = 0;

  /// Answers one turn piece by piece through `sink`; the reply it returns holds
  /// the whole answer. A caller that stops listening cancels the coroutine
  /// (Asio cancellation), so a pipeline must let cancellation end what it
  /// awaits. This one passes `run`'s answer on word by word.
  virtual boost::asio::awaitable<ChatReply> stream(ChatRequest request, PieceSink sink);

  /// True for a pipeline that hands each request on to a model server: it
  /// sends every field and message as the client sent them and answers with
  /// the server's own answer. False (this default) for one that answers by
  /// itself, for which the host refuses what it cannot honour.
  virtual bool passes_requests_on() const noexcept;
};

/// The words of `text` as pieces, each with the spaces before it, so that the
/// pieces joined give the text back.
VORA_CHAT_HOST_EXPORT std::vector<std::string> word_pieces(const std::string& text);

/// Rough token counts for pipelines that call no model: one per word.
VORA_CHAT_HOST_EXPORT std::int64_t count_words(const std::string& text);

/// Applies the request's limits to a locally produced answer: it ends before
/// the first `stop` sequence, and after `max_tokens` words (finish_reason
/// "length"). Sets usage from the request's messages and the result.
VORA_CHAT_HOST_EXPORT void apply_request_limits(const ChatRequest& request, ChatReply& reply);

VORA_CHAT_HOST_API_END
}  // namespace chat_host
