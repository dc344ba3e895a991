// The OpenAI-compatible face of the host: any OpenAI client pointed at
// `http://HOST:PORT/v1` lists the chatbots' models and chats with them.
//
//   GET  /v1/models             one entry per chatbot and model, id "chatbot/model"
//   GET  /v1/models/{id}        one of them
//   POST /v1/chat/completions   {"model": "chatbot/model", "messages": [...], "stream": ...}
//
// A model id is split at its first '/': chatbot ids never hold one, model ids
// may. With "stream": true the answer is server-sent events, one
// chat.completion.chunk per piece as the pipeline produces it, then a chunk
// with the finish_reason and `data: [DONE]`. Every failure of these routes is
// answered in the OpenAI shape {"error": {"message", "type", "param", "code"}}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_routes.hpp"
#include "chat/chat_service.hpp"
#include "vora_chat_host/chat_pipeline.hpp"

namespace chat_host {

// An error answer in the OpenAI shape; `param` and `code` are null when empty.
HttpResponse openai_error(unsigned status, std::string message, std::string_view param = {},
                          std::string_view code = {}, std::string_view type = {});

// How one chat turn is answered in the OpenAI shape.
struct CompletionAnswer {
  std::string model;  // the "model" of the answer and of every chunk
  bool stream = false;
  bool include_usage = false;
  std::string where;  // what a logged failure of the pipeline starts with
  // With `service`, a failure of the model server before anything was sent
  // (status 429 or 5xx) tries the models the answering model's entry names as
  // "fallbacks", in turn; `model` (and the "X-Vora-Model" header) then names
  // the one that answered. `chatbot_id` and `model_id` are the model asked.
  ChatService* service = nullptr;
  std::string chatbot_id;
  std::string model_id;
  // Whose turn it is, for the service's usage meter (which counts the turn
  // under the model that answered, or the last that failed).
  UsageHolder holder;
  // Awaited with the pipeline's reply before the answer ends (whole: before
  // anything is sent; streamed: before the finish_reason chunk). A
  // PipelineError it throws is answered as the pipeline's own would be.
  // `model_id` is the model that answered (of `chatbot_id`; a fallback's, if one did).
  std::function<boost::asio::awaitable<void>(const ChatReply&, const std::string& model_id)>
      on_reply;
  // What the client reads when it is not the pipeline's text as is (a
  // conversation's placeholders put back), on the loop: called with each
  // streamed piece in order, then with `end` true and an empty piece for what
  // it held back; a whole answer is one call with `end` true. Absent: the text
  // as is. on_reply still gets the pipeline's own text.
  std::function<std::string(std::string_view piece, bool end)> shown;
};

// Reads the answer options of a chat request's JSON object: "stream",
// "stream_options", "max_tokens"/"max_completion_tokens", "temperature",
// "stop", "user", "n". An OpenAI-shaped 400 naming the parameter when one is
// wrong.
std::optional<HttpResponse> read_chat_options(const vora_plugin::Map& fields, ChatRequest& turn,
                                              CompletionAnswer& answer);

// The answer to a pipeline look-up that found none, for the model "chatbot/model".
HttpResponse pipeline_refusal(const PipelineLookup& found, const std::string& model);

// Runs the turn on the pipeline and answers it: a chat.completion, or with
// `stream` server-sent chunks and [DONE].
boost::asio::awaitable<HttpResponse> answer_chat(std::shared_ptr<ChatPipeline> pipeline,
                                                 ChatRequest turn, CompletionAnswer answer);

class RateLimiter;

class OpenAIApi {
 public:
  explicit OpenAIApi(ChatService& service);

  // Holds completions to the users' and keys' limits (borrowed; it must
  // outlive this). Without it no limit applies.
  void hold_to_limits(RateLimiter& limiter) { limiter_ = &limiter; }

  // GET /v1/models: the models of the chatbots `caller` may use.
  HttpResponse list_models(const Caller& caller = {}) const;
  // GET /v1/models/{chatbot}/{model}: one entry of the list, or 404 (also for
  // a chatbot `caller` may not use).
  HttpResponse describe_model(const std::string& id, const Caller& caller = {}) const;

  // POST /v1/chat/completions. 400 for a body that is not a chat request
  // (naming the parameter), 404 for a model that is not configured, 503 with
  // Retry-After for a configured one whose pipeline cannot be built now, and
  // the pipeline's own status for a model server's failure; 403 for a chatbot
  // `caller` may not use.
  boost::asio::awaitable<HttpResponse> chat_completions(std::string body, Caller caller = {});

 private:
  // One entry of GET /v1/models.
  void write_model(vora_plugin::JsonWriter& json, const std::string& chatbot_id,
                   const std::string& model_id) const;

  ChatService& service_;
  RateLimiter* limiter_ = nullptr;
  std::int64_t created_;  // the "created" time of every listed model: the host's start
};

}  // namespace chat_host
