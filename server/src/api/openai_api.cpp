#include "api/openai_api.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>
#include <variant>

#include "api/limit_checks.hpp"
#include "common/host_log.hpp"
#include "vora_chat_host/chat_pipeline.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/host/logger.hpp"

namespace chat_host {

namespace vp = vora_plugin;
namespace http = boost::beast::http;

namespace {

constexpr std::int64_t kMaxTokensLimit = 1'000'000;
constexpr std::size_t kMaxStopSequences = 4;

const vp::host::Logger& api_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host.openai");
  return logger;
}

std::string_view type_for(unsigned status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 429:
      return "rate_limit_error";
    default:
      return status < 500 ? "invalid_request_error" : "server_error";
  }
}

void string_or_null(vp::JsonWriter& json, std::string_view text) {
  if (text.empty()) {
    json.null();
  } else {
    json.string(text);
  }
}

// {"message", "type", "param", "code"}; `param` and `code` null when empty.
void write_error_object(vp::JsonWriter& json, std::string_view message, std::string_view param,
                        std::string_view code, std::string_view type) {
  json.begin_object().key("message").string(message).key("type").string(type).key("param");
  string_or_null(json, param);
  json.key("code");
  string_or_null(json, code);
  json.end_object();
}

std::string completion_id() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string id = "chatcmpl-";
  for (int i = 0; i < 24; ++i) id += digits[generator() % 16];
  return id;
}

// A request that cannot be served as sent: what is wrong and which parameter.
struct Refused {
  std::string message;
  std::string param;
  bool unknown_model = false;  // `message` is then the model as sent
};

// An unknown model, answered in OpenAI's own words: they say that it does not
// exist, and nothing of how the host looked for it.
HttpResponse unknown_model(const std::string& model) {
  return openai_error(404,
                      "The model `" + model + "` does not exist or you do not have access to it.",
                      "model", "model_not_found");
}

struct CompletionRequest {
  std::string model;  // "chatbot/model" as sent
  std::string chatbot_id;
  std::string model_id;
  ChatRequest turn;
  bool stream = false;
  bool include_usage = false;
  vp::Map fields;  // the request as sent, for the checks of pipelines that answer by themselves
};

std::string kind_of(const vp::Value& value) { return std::string(vp::kind_name(value.kind())); }

// The text of a message's content: a string, or the text of its text parts;
// parts of other types are left for the pipeline to take or refuse. Null
// content is no text.
std::optional<std::string> content_text(const vp::Value& content, const std::string& where,
                                        std::optional<Refused>& refused) {
  if (content.is_string()) return content.as_string();
  if (content.is_null()) return std::string();
  const vp::List* parts = content.if_list();
  if (parts == nullptr) {
    refused = Refused{
        where + " must be a string or a list of content parts, got " + kind_of(content), where};
    return std::nullopt;
  }
  std::string text;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string part_where = where + "[" + std::to_string(i) + "]";
    const vp::Map* part = (*parts)[i].if_map();
    const vp::Value* type = part ? part->find("type") : nullptr;
    if (type == nullptr || !type->is_string()) {
      refused = Refused{part_where + " must be an object with a string \"type\"", part_where};
      return std::nullopt;
    }
    if (type->as_string() != "text") continue;
    const vp::Value* part_text = part->find("text");
    if (part_text == nullptr || !part_text->is_string()) {
      refused = Refused{part_where + ".text must be a string", part_where + ".text"};
      return std::nullopt;
    }
    text += part_text->as_string();
  }
  return text;
}

// The answer options of a chat request; see read_chat_options. `n` must be 1
// unless `any_n`, when the request goes on to a model server as sent.
std::optional<Refused> read_options(const vp::Map& fields, ChatRequest& turn, bool& stream,
                                    bool& include_usage, bool any_n = false) {
  if (const vp::Value* stream_value = fields.find("stream");
      stream_value && !stream_value->is_null()) {
    if (!stream_value->is_bool()) return Refused{"\"stream\" must be true or false", "stream"};
    stream = stream_value->as_bool();
  }
  if (const vp::Value* options = fields.find("stream_options"); options && !options->is_null()) {
    const vp::Map* map = options->if_map();
    const vp::Value* usage = map ? map->find("include_usage") : nullptr;
    if (map == nullptr || (usage != nullptr && !usage->is_bool())) {
      return Refused{"\"stream_options\" must be an object with a boolean \"include_usage\"",
                     "stream_options"};
    }
    include_usage = usage != nullptr && usage->as_bool();
  }
  for (const char* name : {"max_tokens", "max_completion_tokens"}) {
    const vp::Value* value = fields.find(name);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_int() || value->as_int() < 1 || value->as_int() > kMaxTokensLimit) {
      return Refused{std::string("\"") + name + "\" must be an integer from 1 to " +
                         std::to_string(kMaxTokensLimit),
                     name};
    }
    turn.max_tokens = value->as_int();
  }
  if (const vp::Value* temperature = fields.find("temperature");
      temperature && !temperature->is_null()) {
    if ((!temperature->is_int() && !temperature->is_float()) || temperature->as_float() < 0 ||
        temperature->as_float() > 2) {
      return Refused{"\"temperature\" must be a number from 0 to 2", "temperature"};
    }
    turn.temperature = temperature->as_float();
  }
  if (const vp::Value* stop = fields.find("stop"); stop && !stop->is_null()) {
    if (stop->is_string()) {
      turn.stop.push_back(stop->as_string());
    } else if (const vp::List* stops = stop->if_list();
               stops && stops->size() <= kMaxStopSequences) {
      for (const vp::Value& each : *stops) {
        if (!each.is_string()) return Refused{"\"stop\" must hold strings only", "stop"};
        turn.stop.push_back(each.as_string());
      }
    } else {
      return Refused{"\"stop\" must be a string or a list of at most 4 strings", "stop"};
    }
  }
  if (const vp::Value* user = fields.find("user"); user && !user->is_null()) {
    if (!user->is_string()) return Refused{"\"user\" must be a string", "user"};
    turn.user = user->as_string();
  }
  if (const vp::Value* n = fields.find("n"); n && !n->is_null()) {
    if (!n->is_int() || n->as_int() < 1 || n->as_int() > 128) {
      return Refused{"\"n\" must be an integer from 1 to 128", "n"};
    }
    if (!any_n && n->as_int() != 1) return Refused{"only \"n\": 1 is supported", "n"};
  }
  return std::nullopt;
}

bool is_role(std::string_view role) {
  for (std::string_view known : {"system", "developer", "user", "assistant", "tool"}) {
    if (role == known) return true;
  }
  return false;
}

std::variant<CompletionRequest, Refused> read_request(const std::string& body) {
  vp::Value document;
  try {
    // The message names line and column, never the text.
    document = vp::parse_json(body);
  } catch (const vp::ValueError& e) {
    return Refused{std::string("malformed JSON body: ") + e.what(), ""};
  }
  const vp::Map* fields = document.if_map();
  if (fields == nullptr)
    return Refused{"the body must be a JSON object, got " + kind_of(document), ""};

  CompletionRequest request;
  request.fields = *fields;
  const vp::Value* model = fields->find("model");
  if (model == nullptr || !model->is_string() || model->as_string().empty()) {
    return Refused{"\"model\" must be a non-empty string (\"chatbot/model\", see GET /v1/models)",
                   "model"};
  }
  request.model = model->as_string();

  const vp::Value* messages = fields->find("messages");
  if (messages == nullptr || !messages->is_list() || messages->as_list().empty()) {
    return Refused{"\"messages\" must be a non-empty list of messages", "messages"};
  }
  std::optional<Refused> refused;
  const vp::List& list = messages->as_list();
  request.turn.messages.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string where = "messages[" + std::to_string(i) + "]";
    const vp::Map* message = list[i].if_map();
    if (message == nullptr) return Refused{where + " must be an object", where};
    const vp::Value* role = message->find("role");
    if (role == nullptr || !role->is_string() || !is_role(role->as_string())) {
      return Refused{where +
                         ".role must be \"system\", \"developer\", \"user\", \"assistant\" or "
                         "\"tool\"",
                     where + ".role"};
    }
    const vp::Value* content = message->find("content");
    // Only an assistant's message may go without content (it holds tool calls).
    if ((content == nullptr || content->is_null()) && role->as_string() != "assistant") {
      return Refused{where + " has no content", where + ".content"};
    }
    std::optional<std::string> text =
        content ? content_text(*content, where + ".content", refused) : std::string();
    if (!text) return *refused;
    if (role->as_string() == "tool") {
      const vp::Value* id = message->find("tool_call_id");
      if (id == nullptr || !id->is_string() || id->as_string().empty()) {
        return Refused{where + ".tool_call_id must name the tool call this message answers",
                       where + ".tool_call_id"};
      }
    }
    request.turn.messages.push_back({role->as_string(), std::move(*text), *message});
  }
  for (auto it = request.turn.messages.rbegin(); it != request.turn.messages.rend(); ++it) {
    if (it->role == "user") {
      request.turn.message = it->content;
      break;
    }
  }

  if (std::optional<Refused> wrong =
          read_options(*fields, request.turn, request.stream, request.include_usage, true))
    return *wrong;
  // Everything but what the host itself decides goes on as sent.
  request.turn.passed_on = fields->shallow_copy();
  for (std::string_view own : {"model", "messages", "stream"}) request.turn.passed_on.erase(own);

  const std::size_t slash = request.model.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == request.model.size()) {
    return Refused{request.model, "model", true};
  }
  request.chatbot_id = request.model.substr(0, slash);
  request.model_id = request.model.substr(slash + 1);
  return request;
}

// What a pipeline that answers by itself does with each field of the OpenAI
// chat completions request. `honoured`: it keeps to it (limits applied to the
// answer; sampling settings, which a deterministic answer meets; identifiers
// that change no answer). Otherwise only the field's neutral values pass, null
// always, and anything else is refused with `cannot`.
struct LocalField {
  std::string_view name;
  bool honoured;
  bool (*neutral)(const vp::Value&);
  std::string_view cannot;  // what the pipeline cannot do
};

bool never(const vp::Value&) { return false; }
bool is_false(const vp::Value& v) { return v.is_bool() && !v.as_bool(); }
bool is_bool(const vp::Value& v) { return v.is_bool(); }
bool is_zero(const vp::Value& v) {
  return (v.is_int() && v.as_int() == 0) || (v.is_float() && v.as_float() == 0.0);
}
bool is_empty(const vp::Value& v) {
  return (v.is_list() && v.as_list().empty()) || (v.is_map() && v.as_map().empty());
}
bool is_no_tool(const vp::Value& v) {
  return v.is_string() && (v.as_string() == "none" || v.as_string() == "auto");
}
bool is_text_format(const vp::Value& v) {
  const vp::Map* map = v.if_map();
  const vp::Value* type = map ? map->find("type") : nullptr;
  return map && map->size() == 1 && type && type->is_string() && type->as_string() == "text";
}
bool is_text_only(const vp::Value& v) {
  const vp::List* list = v.if_list();
  return list && list->size() == 1 && (*list)[0].is_string() && (*list)[0].as_string() == "text";
}
bool is_default_tier(const vp::Value& v) {
  return v.is_string() && (v.as_string() == "auto" || v.as_string() == "default");
}

constexpr LocalField kLocalFields[] = {
    {"model", true, never, {}},
    {"messages", true, never, {}},
    {"stream", true, never, {}},
    {"stream_options", true, never, {}},
    {"max_tokens", true, never, {}},
    {"max_completion_tokens", true, never, {}},
    {"stop", true, never, {}},
    {"n", true, never, {}},
    {"user", true, never, {}},
    {"safety_identifier", true, never, {}},
    {"prompt_cache_key", true, never, {}},
    {"temperature", true, never, {}},
    {"top_p", true, never, {}},
    {"seed", true, never, {}},
    {"frequency_penalty", false, is_zero, "penalise repeated tokens"},
    {"presence_penalty", false, is_zero, "penalise repeated tokens"},
    {"logit_bias", false, is_empty, "bias tokens"},
    {"logprobs", false, is_false, "give log probabilities"},
    {"top_logprobs", false, is_zero, "give log probabilities"},
    {"tools", false, is_empty, "call tools"},
    {"tool_choice", false, is_no_tool, "call tools"},
    {"parallel_tool_calls", false, is_bool, "call tools"},
    {"functions", false, is_empty, "call functions"},
    {"function_call", false, is_no_tool, "call functions"},
    {"response_format", false, is_text_format, "answer in a response format other than text"},
    {"modalities", false, is_text_only, "answer in other modalities than text"},
    {"audio", false, never, "answer with audio"},
    {"prediction", false, never, "use a predicted output"},
    {"store", false, is_false, "store completions"},
    {"metadata", false, is_empty, "store completions with metadata"},
    {"service_tier", false, is_default_tier, "choose a service tier"},
    {"reasoning_effort", false, never, "reason"},
    {"verbosity", false, never, "change its verbosity"},
    {"web_search_options", false, never, "search the web"},
};

// A value of a field that a pipeline answering by itself honours without
// using it, checked as a model server would.
std::optional<Refused> honoured_value(const std::string& name, const vp::Value& value) {
  if (name == "top_p" &&
      ((!value.is_int() && !value.is_float()) || value.as_float() < 0 || value.as_float() > 1)) {
    return Refused{"\"top_p\" must be a number from 0 to 1", name};
  }
  if (name == "seed" && !value.is_int()) return Refused{"\"seed\" must be an integer", name};
  if ((name == "safety_identifier" || name == "prompt_cache_key") && !value.is_string()) {
    return Refused{"\"" + name + "\" must be a string", name};
  }
  return std::nullopt;
}

// Whether a pipeline that answers by itself can serve the request: the first
// field or message shape it cannot use, with the field as `param`.
std::optional<Refused> local_refusal(const CompletionRequest& request,
                                     const std::string& pipeline_type) {
  const std::string who = "the `" + pipeline_type + "` pipeline of chatbot `" + request.chatbot_id +
                          "` answers by itself, calls no model and cannot ";
  const std::string instead = "; use a chatbot of type `openai_compatible` for that";
  for (const auto& [name, value] : request.fields) {
    const LocalField* rule = nullptr;
    for (const LocalField& field : kLocalFields) {
      if (field.name == name) rule = &field;
    }
    if (value.is_null()) continue;  // as if absent
    if (rule == nullptr) {
      return Refused{"unknown field \"" + name + "\": " + who + "pass it on to a model" + instead,
                     name};
    }
    if (rule->honoured) {
      if (std::optional<Refused> wrong = honoured_value(name, value)) return wrong;
      continue;
    }
    if (rule->neutral(value)) continue;
    return Refused{"\"" + name + "\": " + who + std::string(rule->cannot) + instead, name};
  }
  if (const vp::Value* n = request.fields.find("n"); n && n->is_int() && n->as_int() != 1) {
    return Refused{"\"n\": " + who + "give more than one choice", "n"};
  }
  const std::size_t count = request.turn.messages.size();
  for (std::size_t i = 0; i < count; ++i) {
    const vp::Map& message = request.turn.messages[i].sent;
    const std::string where = "messages[" + std::to_string(i) + "]";
    if (request.turn.messages[i].role == "tool") {
      return Refused{where + ".role \"tool\": " + who + "read tool results" + instead,
                     where + ".role"};
    }
    for (const auto& [key, value] : message) {
      if (key == "role" || key == "name" || value.is_null()) continue;
      if (key != "content") {
        return Refused{where + "." + key + ": " + who + "read it" + instead, where + "." + key};
      }
      if (const vp::List* parts = value.if_list()) {
        for (std::size_t j = 0; j < parts->size(); ++j) {
          const vp::Value type = (*parts)[j].as_map().get("type");
          if (type.as_string() == "text") continue;
          const std::string part = where + ".content[" + std::to_string(j) + "]";
          return Refused{part + ": " + who + "read parts of type \"" + type.as_string() +
                             "\", only of type \"text\"" + instead,
                         part};
        }
      }
    }
    if (!message.contains("content") || message.at("content").is_null()) {
      return Refused{where + " has no content: " + who + "read it" + instead, where + ".content"};
    }
  }
  if (request.turn.message.empty()) {
    return Refused{"\"messages\" needs a user message with some text", "messages"};
  }
  return std::nullopt;
}

// What every chunk and the whole answer share.
struct Completion {
  std::string id = completion_id();
  std::int64_t created = static_cast<std::int64_t>(std::time(nullptr));
  std::string model;
};

// The usage as the model server gave it, or as the pipeline counted it.
void write_usage(vp::JsonWriter& json, const ChatReply& reply) {
  if (!reply.sent_usage.empty()) {
    json.value(reply.sent_usage);
    return;
  }
  const TokenUsage& usage = reply.usage;
  json.begin_object();
  json.key("prompt_tokens").integer(usage.prompt_tokens);
  json.key("completion_tokens").integer(usage.completion_tokens);
  json.key("total_tokens").integer(usage.prompt_tokens + usage.completion_tokens);
  json.end_object();
}

// "id", "object", "created" and "model" of an answer or chunk, in an object
// the caller has opened.
void write_head(vp::JsonWriter& json, const Completion& completion, std::string_view object) {
  json.key("id").string(completion.id).key("object").string(object);
  json.key("created").integer(completion.created).key("model").string(completion.model);
}

// The members of a model server's answer or chunk, in an object the caller
// has opened, but those the host gives itself (and the usage, which the
// caller writes).
void write_sent_members(vp::JsonWriter& json, const vp::Map& sent) {
  for (const auto& [key, value] : sent) {
    if (key == "id" || key == "object" || key == "created" || key == "model" || key == "usage") {
      continue;
    }
    json.key(key).value(value);
  }
}

// Appends the event of a chunk the model server streamed, under the host's id
// and model.
void append_sent_chunk(std::string& events, const Completion& completion, const vp::Map& chunk) {
  events += "data: ";
  vp::JsonWriter json(events);
  json.begin_object();
  write_head(json, completion, "chat.completion.chunk");
  write_sent_members(json, chunk);
  json.end_object();
  events += "\n\n";
}

// What a chunk's delta holds: the role with the first piece, the content.
struct Delta {
  bool role = false;
  std::optional<std::string_view> content;
};

// Appends the event of one chat.completion.chunk; `finish_reason` is null
// when not given.
void append_chunk(std::string& events, const Completion& completion, Delta delta,
                  std::optional<std::string_view> finish_reason = std::nullopt) {
  events += "data: ";
  vp::JsonWriter json(events);
  json.begin_object();
  write_head(json, completion, "chat.completion.chunk");
  json.key("choices").begin_array().begin_object().key("index").integer(0);
  json.key("delta").begin_object();
  if (delta.role) json.key("role").string("assistant");
  if (delta.content) json.key("content").string(*delta.content);
  json.end_object().key("finish_reason");
  if (finish_reason) {
    json.string(*finish_reason);
  } else {
    json.null();
  }
  json.end_object().end_array().end_object();
  events += "\n\n";
}

// The events of content chunks, as append_chunk writes them: what comes
// before the content is the same in each chunk of a stream, written once.
class ContentChunks {
 public:
  explicit ContentChunks(const Completion& completion) {
    opening_ = "data: ";
    vp::JsonWriter json(opening_);
    json.begin_object();
    write_head(json, completion, "chat.completion.chunk");
    json.key("choices").begin_array().begin_object().key("index").integer(0);
    json.key("delta").begin_object().key("content");
  }
  void append(std::string& events, std::string_view content) const {
    events += opening_;
    vp::JsonWriter(events).string(content);
    events += "},\"finish_reason\":null}]}\n\n";
  }

 private:
  std::string opening_;
};

HttpResponse from_pipeline_error(const PipelineError& e) {
  HttpResponse response = openai_error(e.status(), e.what(), {}, e.code(), e.type());
  if (e.status() == 429 || e.status() == 503) {
    response.headers.emplace_back(http::field::retry_after, "1");
  }
  return response;
}

// Whether another model may answer where this failure came from: the model
// server is unreachable, timed out, limits its rate or failed.
bool may_fall_back(const PipelineError& e) { return e.status() == 429 || e.status() >= 500; }

// The models to fall back on when the one asked fails; empty without any.
std::vector<std::string> fallbacks_for(const CompletionAnswer& answer) {
  if (answer.service == nullptr) return {};
  return answer.service->fallbacks_of(answer.chatbot_id, answer.model_id);
}

// The pipeline of the first of `fallbacks`, from `next` on, that can answer
// now, with `answer` naming its model; null when none is left. `next` moves
// past every model tried; each that cannot answer is logged and skipped.
boost::asio::awaitable<std::shared_ptr<ChatPipeline>> next_fallback(
    CompletionAnswer& answer, const std::vector<std::string>& fallbacks, std::size_t& next) {
  const std::string failed = answer.model;
  while (next < fallbacks.size()) {
    const std::string model_id = fallbacks[next++];
    std::shared_ptr<ChatPipeline> pipeline =
        answer.service->cached_pipeline(answer.chatbot_id, model_id);
    if (!pipeline) {
      PipelineLookup found = co_await answer.service->find_pipeline(answer.chatbot_id, model_id);
      if (!found.pipeline) {
        host_log::warning(api_logger(), "Fallback `" + answer.chatbot_id + "/" + model_id +
                                            "` of `" + failed + "` cannot answer: " + found.error);
        continue;
      }
      pipeline = std::move(found.pipeline);
    }
    answer.model = answer.chatbot_id + "/" + model_id;
    answer.model_id = model_id;
    answer.where =
        "Pipeline of chatbot `" + answer.chatbot_id + "` model `" + model_id + "` failed: ";
    host_log::info(api_logger(), "`" + failed + "` failed; `" + answer.model + "` answers instead");
    co_return pipeline;
  }
  co_return nullptr;
}

// Says in a header which model answered.
void name_model(HttpResponse& response, const std::string& model) {
  if (!response.named_headers) {
    response.named_headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  }
  response.named_headers->emplace_back("X-Vora-Model", model);
}

// Counts the turn in the service's usage meter: the reply's tokens when one
// came, and an error when `failed`.
void account(const CompletionAnswer& answer, const ChatReply* reply, bool failed) {
  UsageMeter* meter = answer.service != nullptr ? answer.service->usage_meter() : nullptr;
  if (meter != nullptr) {
    meter->record_turn(answer.holder, answer.chatbot_id, answer.model_id, reply, failed);
  }
}

// Whether the coroutine has been cancelled: its client went away.
boost::asio::awaitable<bool> cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// The streamed answer of one chat: chunks as the pipeline produces pieces,
// then the finish_reason, the usage when asked for, and [DONE].
boost::asio::awaitable<std::optional<HttpResponse>> stream_completion(
    std::shared_ptr<ChatPipeline> pipeline, ChatRequest turn, CompletionAnswer answer,
    Completion completion, std::shared_ptr<std::vector<std::pair<std::string, std::string>>> named,
    BodyWriter write) {
  bool started = false;
  bool client_gone = false;
  // One buffer for the stream's events, written into and handed to `write`
  // piece after piece; a content chunk is its fixed opening and the piece.
  std::string events;
  ContentChunks content_chunks(completion);
  // The role goes with the first piece, so that nothing is sent (and the
  // status can still say what failed) until the pipeline has produced one.
  PieceSink sink = [&](std::string piece) -> boost::asio::awaitable<void> {
    events.clear();
    if (!started) {
      append_chunk(events, completion, {true, ""});
      started = true;
    }
    if (answer.shown) piece = answer.shown(piece, false);
    if (!piece.empty()) content_chunks.append(events, piece);
    try {
      co_await write(events);
    } catch (...) {
      client_gone = true;
      throw;
    }
  };

  // A pipeline that passes requests on streams the server's own chunks,
  // tool-call fragments and all, unless the client reads other text than the
  // pipeline's (a conversation's placeholders put back).
  bool chunks_passed = false;
  if (pipeline->passes_requests_on() && !answer.shown) {
    turn.chunk_sink = [&](vp::Map chunk) -> boost::asio::awaitable<void> {
      events.clear();
      append_sent_chunk(events, completion, chunk);
      started = true;
      chunks_passed = true;
      try {
        co_await write(events);
      } catch (...) {
        client_gone = true;
        throw;
      }
    };
  }

  ChatReply reply;
  std::optional<std::string> error;  // the event that tells of a failure
  std::optional<HttpResponse> failed;
  std::exception_ptr pass_on;
  std::string why;
  const auto error_event = [](std::string_view message, std::string_view code,
                              std::string_view type) {
    std::string text = "data: ";
    vp::JsonWriter json(text);
    json.begin_object().key("error");
    write_error_object(json, message, {}, code, type);
    json.end_object();
    return text + "\n\n";
  };
  const std::vector<std::string> fallbacks = fallbacks_for(answer);
  std::optional<ChatRequest> spare;  // the turn again, for a fallback
  if (!fallbacks.empty()) spare = turn;
  std::size_t next = 0;
  bool ran = false;
  for (;;) {
    bool fall_back = false;
    ran = false;
    error.reset();
    try {
      auto answered = co_await pipeline->stream(std::move(turn), sink);
      reply = std::move(answered);
      ran = true;
      if (answer.on_reply) co_await answer.on_reply(reply, answer.model_id);
    } catch (const PipelineError& e) {
      host_log::warning(api_logger(), answer.where + e.what());
      failed = from_pipeline_error(e);
      error = error_event(e.what(), e.code(), e.type());
      fall_back = !ran && !started && !client_gone && spare && may_fall_back(e);
    } catch (const std::exception& e) {
      failed = openai_error(500, "the pipeline failed to answer");
      error = error_event("the pipeline failed to answer", {}, "server_error");
      pass_on = std::current_exception();
      why = e.what();
    }
    if (!fall_back) break;
    std::shared_ptr<ChatPipeline> other = co_await next_fallback(answer, fallbacks, next);
    if (!other) break;
    pipeline = std::move(other);
    turn = *spare;
    completion.model = answer.model;
    content_chunks = ContentChunks(completion);
    if (named && !named->empty()) named->back().second = answer.model;
  }
  const std::string& where = answer.where;
  account(answer, ran ? &reply : nullptr, error.has_value() || client_gone);
  // A client that went away ended the pipeline; that is no failure of its own.
  if (client_gone || (pass_on && co_await cancelled())) {
    if (pass_on) std::rethrow_exception(pass_on);
    throw std::runtime_error("the client went away");
  }
  if (pass_on) host_log::warning(api_logger(), where + why);
  if (error) {
    if (!started) co_return failed;
    // Past the status line: the client learns of the failure from an event.
    co_await write(*error);
    co_return std::nullopt;
  }
  events.clear();
  if (!chunks_passed) {
    // The server's own chunks carried the role and the finish_reason.
    if (!started) append_chunk(events, completion, {true, ""});
    if (answer.shown) {
      if (std::string held = answer.shown({}, true); !held.empty()) {
        append_chunk(events, completion, {false, held});
      }
    }
    append_chunk(events, completion, {}, reply.finish_reason);
  }
  if (answer.include_usage) {
    events += "data: ";
    vp::JsonWriter json(events);
    json.begin_object();
    write_head(json, completion, "chat.completion.chunk");
    json.key("choices").begin_array().end_array().key("usage");
    write_usage(json, reply);
    json.end_object();
    events += "\n\n";
  }
  events += "data: [DONE]\n\n";
  co_await write(events);
  co_return std::nullopt;
}

}  // namespace

HttpResponse openai_error(unsigned status, std::string message, std::string_view param,
                          std::string_view code, std::string_view type) {
  HttpResponse response;
  response.status = status;
  vp::JsonWriter json(response.body);
  json.begin_object().key("error");
  write_error_object(json, message, param, code, type.empty() ? type_for(status) : type);
  json.end_object();
  response.body += '\n';
  return response;
}

OpenAIApi::OpenAIApi(ChatService& service)
    : service_(service), created_(static_cast<std::int64_t>(std::time(nullptr))) {}

void OpenAIApi::write_model(vp::JsonWriter& json, const std::string& chatbot_id,
                            const std::string& model_id) const {
  json.begin_object().key("id").string(chatbot_id + "/" + model_id);
  json.key("object").string("model").key("created").integer(created_);
  json.key("owned_by").string(chatbot_id).end_object();
}

HttpResponse OpenAIApi::describe_model(const std::string& id, const Caller& caller) const {
  for (const auto& [chatbot_id, model_id] : service_.configured_models()) {
    if (!may_use(service_, caller, chatbot_id)) continue;
    if (id.size() == chatbot_id.size() + 1 + model_id.size() && id.starts_with(chatbot_id) &&
        id[chatbot_id.size()] == '/' && id.ends_with(model_id)) {
      HttpResponse response;
      vp::JsonWriter json(response.body);
      write_model(json, chatbot_id, model_id);
      response.body += '\n';
      return response;
    }
  }
  return unknown_model(id);
}

HttpResponse OpenAIApi::list_models(const Caller& caller) const {
  const auto models = service_.configured_models();
  HttpResponse response;
  response.body.reserve(32 + 128 * models.size());
  vp::JsonWriter json(response.body);
  json.begin_object().key("object").string("list").key("data").begin_array();
  for (const auto& [chatbot_id, model_id] : models) {
    if (may_use(service_, caller, chatbot_id)) write_model(json, chatbot_id, model_id);
  }
  json.end_array().end_object();
  response.body += '\n';
  return response;
}

boost::asio::awaitable<HttpResponse> OpenAIApi::chat_completions(std::string body, Caller caller) {
  auto read = read_request(body);
  if (auto* refused = std::get_if<Refused>(&read)) {
    if (refused->unknown_model) co_return unknown_model(refused->message);
    co_return openai_error(400, std::move(refused->message), refused->param);
  }
  CompletionRequest request = std::get<CompletionRequest>(std::move(read));
  if (!may_use(service_, caller, request.chatbot_id)) {
    co_return openai_error(403, "this key may not use chatbot `" + request.chatbot_id + "`",
                           "model", "chatbot_not_allowed");
  }

  LimitTicket ticket;
  if (limiter_ != nullptr && limits_apply(service_, caller, request.chatbot_id)) {
    auto admitted = co_await admit_chat(*limiter_, service_, caller, request.chatbot_id, true);
    if (auto* refused = std::get_if<HttpResponse>(&admitted)) co_return std::move(*refused);
    ticket = std::get<LimitTicket>(std::move(admitted));
  }

  PipelineLookup found{service_.cached_pipeline(request.chatbot_id, request.model_id), 200, {}};
  if (!found.pipeline) {
    PipelineLookup looked = co_await service_.find_pipeline(request.chatbot_id, request.model_id);
    found = std::move(looked);
  }
  if (!found.pipeline) co_return pipeline_refusal(found, request.model);
  if (!found.pipeline->passes_requests_on()) {
    if (std::optional<Refused> refused =
            local_refusal(request, service_.pipeline_type_of(request.chatbot_id))) {
      co_return openai_error(400, std::move(refused->message), refused->param);
    }
    request.turn.passed_on = vp::Map();
  }
  CompletionAnswer answer;
  answer.model = request.model;
  answer.stream = request.stream;
  answer.include_usage = request.include_usage;
  answer.where =
      "Pipeline of chatbot `" + request.chatbot_id + "` model `" + request.model_id + "` failed: ";
  answer.service = &service_;
  answer.chatbot_id = request.chatbot_id;
  answer.model_id = request.model_id;
  if (caller.user) answer.holder = {std::move(*caller.user), std::move(caller.key_id)};
  if (ticket.headers.empty()) {
    co_return co_await answer_chat(std::move(found.pipeline), std::move(request.turn),
                                   std::move(answer));
  }
  std::vector<std::pair<std::string, std::string>> limit_headers = ticket.headers;
  charge_on_reply(answer, *limiter_, std::move(ticket));
  HttpResponse response =
      co_await answer_chat(std::move(found.pipeline), std::move(request.turn), std::move(answer));
  add_limit_headers(response, LimitTicket{{}, std::move(limit_headers), {}});
  co_return response;
}

HttpResponse pipeline_refusal(const PipelineLookup& found, const std::string& model) {
  if (found.status == 404) return unknown_model(model);
  HttpResponse refused =
      openai_error(found.status, found.error, {}, found.status == 503 ? "model_unavailable" : "");
  if (found.status == 503) refused.headers.emplace_back(http::field::retry_after, "1");
  return refused;
}

std::optional<HttpResponse> read_chat_options(const vp::Map& fields, ChatRequest& turn,
                                              CompletionAnswer& answer) {
  std::optional<Refused> wrong = read_options(fields, turn, answer.stream, answer.include_usage);
  if (!wrong) return std::nullopt;
  return openai_error(400, std::move(wrong->message), wrong->param);
}

boost::asio::awaitable<HttpResponse> answer_chat(std::shared_ptr<ChatPipeline> pipeline,
                                                 ChatRequest turn, CompletionAnswer answer) {
  const std::string& where = answer.where;
  Completion completion;
  completion.model = answer.model;

  if (!answer.stream) {
    ChatReply reply;
    std::optional<HttpResponse> failed;
    const std::vector<std::string> fallbacks = fallbacks_for(answer);
    std::optional<ChatRequest> spare;  // the turn again, for a fallback
    if (!fallbacks.empty()) spare = turn;
    std::size_t next = 0;
    std::exception_ptr pass_on;
    std::string why;
    bool ran = false;
    for (;;) {
      bool fall_back = false;
      ran = false;
      failed.reset();
      try {
        auto answered = co_await pipeline->run(std::move(turn));
        reply = std::move(answered);
        ran = true;
        if (answer.on_reply) co_await answer.on_reply(reply, answer.model_id);
      } catch (const PipelineError& e) {
        host_log::warning(api_logger(), where + e.what());
        failed = from_pipeline_error(e);
        fall_back = !ran && spare && may_fall_back(e);
      } catch (const std::exception& e) {
        pass_on = std::current_exception();
        why = e.what();
        failed = openai_error(500, "the pipeline failed to answer");
      }
      if (!fall_back) break;
      std::shared_ptr<ChatPipeline> other = co_await next_fallback(answer, fallbacks, next);
      if (!other) break;
      pipeline = std::move(other);
      turn = *spare;
    }
    completion.model = answer.model;
    account(answer, ran ? &reply : nullptr, failed.has_value());
    // A client that went away ended the pipeline; that is no failure of its own.
    if (pass_on && co_await cancelled()) std::rethrow_exception(pass_on);
    if (pass_on) host_log::warning(api_logger(), where + why);
    if (failed) co_return *failed;
    if (answer.shown) reply.answer = answer.shown(reply.answer, true);
    HttpResponse response;
    name_model(response, completion.model);
    if (!reply.sent_answer.empty() && !answer.shown) {
      // The server's answer as it gave it: every choice with its tool calls
      // and log probabilities.
      response.body.reserve(512 + reply.answer.size());
      vp::JsonWriter json(response.body);
      json.begin_object();
      write_head(json, completion, "chat.completion");
      write_sent_members(json, reply.sent_answer);
      json.key("usage");
      write_usage(json, reply);
      json.end_object();
      response.body += '\n';
      co_return response;
    }
    response.body.reserve(320 + completion.model.size() + reply.answer.size());
    vp::JsonWriter json(response.body);
    json.begin_object();
    write_head(json, completion, "chat.completion");
    json.key("choices").begin_array().begin_object().key("index").integer(0);
    json.key("message").begin_object().key("role").string("assistant");
    json.key("content").string(reply.answer).end_object();
    json.key("finish_reason").string(reply.finish_reason).end_object().end_array();
    json.key("usage");
    write_usage(json, reply);
    json.end_object();
    response.body += '\n';
    co_return response;
  }

  HttpResponse response;
  response.content_type = "text/event-stream";
  name_model(response, completion.model);
  response.stream = [pipeline = std::move(pipeline), turn = std::move(turn),
                     answer = std::move(answer), completion = std::move(completion),
                     named = response.named_headers](BodyWriter write) {
    return stream_completion(pipeline, turn, answer, completion, named, std::move(write));
  };
  co_return response;
}

}  // namespace chat_host
