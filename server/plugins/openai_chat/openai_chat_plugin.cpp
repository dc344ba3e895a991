#include "openai_chat_plugin.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "openai_upstream.hpp"
#include "vora_chat_host/chat_pipeline.hpp"
#include "vora_chat_host/prompt_text.hpp"
#include "vora_chat_host/tool_shelf.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/host/module.hpp"

namespace chat_host {

namespace vp = vora_plugin;
using std::chrono::milliseconds;

const vp::Schema<OpenAICompatiblePresetConfig>& OpenAICompatiblePresetConfig::schema() {
  static const auto schema =
      vp::Schema<OpenAICompatiblePresetConfig>("OpenAICompatiblePresetConfig", "chat_host.plugins")
          .extends<vp::BasePipelinePresetConfig>(
              {.pipeline_preset_id = "openai_compatible", .search_types = {vp::SearchType::NORMAL}})
          .field("assistant_name", &OpenAICompatiblePresetConfig::assistant_name, "Vora assistant")
          .field("prompt_name", &OpenAICompatiblePresetConfig::prompt_name, "")
          .field("system_prompt", &OpenAICompatiblePresetConfig::system_prompt, "")
          .field("max_tool_rounds", &OpenAICompatiblePresetConfig::max_tool_rounds, std::int64_t{4})
          .field("tool_timeout_ms", &OpenAICompatiblePresetConfig::tool_timeout_ms,
                 std::int64_t{10'000})
          .field("tool_deadline_ms", &OpenAICompatiblePresetConfig::tool_deadline_ms,
                 std::int64_t{120'000});
  return schema;
}

namespace {

const vp::host::Logger& plugin_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host.plugins");
  return logger;
}

// A model setting that cannot be used: which key of model_kwargs, and why.
struct SettingFault {
  std::string field;
  std::string reason;
};

constexpr std::string_view kModelSettings[] = {
    "base_url",         "base_url_env",     "ca_file",     "connect_timeout_ms", "read_timeout_ms",
    "total_timeout_ms", "retry_backoff_ms", "max_retries", "temperature",        "max_tokens"};

struct ModelSettings {
  std::optional<std::string> base_url;
  std::string base_url_env;
  std::optional<std::filesystem::path> ca_file;
  milliseconds connect_timeout{5'000};
  milliseconds read_timeout{60'000};
  milliseconds total_timeout{600'000};
  milliseconds retry_backoff{250};
  int max_retries = 2;
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
};

bool is_variable_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

std::int64_t integer_in(const vp::Map& settings, std::string_view key, std::int64_t low,
                        std::int64_t high, std::int64_t fallback) {
  const vp::Value* value = settings.find(key);
  if (value == nullptr) return fallback;
  if (!value->is_int() || value->as_int() < low || value->as_int() > high) {
    throw SettingFault{
        "model_kwargs." + std::string(key),
        "must be an integer from " + std::to_string(low) + " to " + std::to_string(high)};
  }
  return value->as_int();
}

// The model's settings from its model_kwargs; throws SettingFault.
ModelSettings read_model_settings(const vp::Value* model_kwargs) {
  ModelSettings model;
  const vp::Map* settings = model_kwargs ? model_kwargs->if_map() : nullptr;
  if (settings == nullptr) {
    throw SettingFault{"model_kwargs", "needs base_url or base_url_env"};
  }
  for (const auto& [key, value] : *settings) {
    bool known = false;
    for (std::string_view name : kModelSettings) known = known || name == key;
    if (!known) {
      std::string names;
      for (std::string_view name : kModelSettings) {
        names += (names.empty() ? "" : ", ") + std::string(name);
      }
      throw SettingFault{"model_kwargs." + key,
                         "is not a setting of openai_compatible models (settings: " + names + ")"};
    }
  }
  const vp::Value* url = settings->find("base_url");
  const vp::Value* env = settings->find("base_url_env");
  if ((url == nullptr) == (env == nullptr)) {
    throw SettingFault{"model_kwargs.base_url", "give base_url or base_url_env, exactly one"};
  }
  if (url != nullptr) {
    if (!url->is_string()) throw SettingFault{"model_kwargs.base_url", "must be a string"};
    try {
      parse_base_url(url->as_string());
    } catch (const vp::ValueError& e) {
      throw SettingFault{"model_kwargs.base_url", e.what()};
    }
    model.base_url = url->as_string();
  } else {
    if (!env->is_string() || !is_variable_name(env->as_string())) {
      throw SettingFault{"model_kwargs.base_url_env", "is not a valid environment variable name"};
    }
    model.base_url_env = env->as_string();
  }
  if (const vp::Value* ca = settings->find("ca_file")) {
    if (!ca->is_string() || ca->as_string().empty()) {
      throw SettingFault{"model_kwargs.ca_file", "must be a file name"};
    }
    model.ca_file = ca->as_string();
  }
  model.connect_timeout =
      milliseconds(integer_in(*settings, "connect_timeout_ms", 1, 60'000, 5'000));
  model.read_timeout = milliseconds(integer_in(*settings, "read_timeout_ms", 1, 600'000, 60'000));
  model.total_timeout =
      milliseconds(integer_in(*settings, "total_timeout_ms", 1, 3'600'000, 600'000));
  model.retry_backoff = milliseconds(integer_in(*settings, "retry_backoff_ms", 0, 10'000, 250));
  model.max_retries = static_cast<int>(integer_in(*settings, "max_retries", 0, 5, 2));
  if (const vp::Value* temperature = settings->find("temperature")) {
    if ((!temperature->is_int() && !temperature->is_float()) || temperature->as_float() < 0 ||
        temperature->as_float() > 2) {
      throw SettingFault{"model_kwargs.temperature", "must be a number from 0 to 2"};
    }
    model.temperature = temperature->as_float();
  }
  if (settings->contains("max_tokens")) {
    model.max_tokens = integer_in(*settings, "max_tokens", 1, 1'000'000, 1);
  }
  return model;
}

// The URL of the model's server now: its base_url, or the value of its
// base_url_env variable. Throws SettingFault; the reason never repeats the value.
std::string current_base_url(const ModelSettings& model) {
  if (model.base_url) return *model.base_url;
  const char* value = std::getenv(model.base_url_env.c_str());
  if (value == nullptr || *value == '\0') {
    throw SettingFault{"model_kwargs.base_url_env",
                       "variable `" + model.base_url_env + "` is not set"};
  }
  try {
    parse_base_url(value);
  } catch (const vp::ValueError& e) {
    throw SettingFault{"model_kwargs.base_url_env",
                       "variable `" + model.base_url_env + "`: " + e.what()};
  }
  return value;
}

std::string ca_file_problem(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return "ca_file " + path.string() + " does not exist or cannot be read";
  }
  return {};
}

// The system prompt template of a chatbot: the "system" text of its catalog
// entry `prompt_name`, or its system_prompt setting. Throws ValueError.
std::string system_template(const PromptCatalogList& catalogs,
                            const OpenAICompatiblePresetConfig& preset) {
  if (preset.prompt_name.empty()) return preset.system_prompt;
  for (const auto& catalog : catalogs) {
    if (const vp::Map* entry = catalog->find(preset.prompt_name)) {
      const vp::Value* system = entry->find("system");
      if (system == nullptr || !system->is_string()) {
        throw vp::ValueError("the prompt `" + preset.prompt_name + "` has no \"system\" text");
      }
      return system->as_string();
    }
  }
  throw vp::ValueError("no prompt `" + preset.prompt_name + "` in the chatbot's prompt catalogs");
}

// The limits of a chatbot's host-run tools.
struct ToolLimits {
  int max_rounds = 4;
  milliseconds tool_timeout{10'000};
  milliseconds deadline{120'000};
};

// One of the host's tools as the model is offered it.
struct HostTool {
  std::shared_ptr<vp::host::BaseTool> tool;
  vp::Map schema;
};

// What one run of a tool gave: its result as the model reads it, or a fault.
struct ToolOutcome {
  std::string content;
  bool failed = false;
};

std::string error_content(const std::string& message) {
  return vp::dump_json(vp::Map{{"error", message}});
}

// Runs `tool` on a thread of its own so that a slow one cannot hold the event
// loop, and gives up on it after `timeout` (the thread finishes on its own;
// its result is dropped). A tool's exception is its fault, never the host's.
boost::asio::awaitable<ToolOutcome> run_tool(std::shared_ptr<vp::host::BaseTool> tool,
                                             vp::Map arguments, milliseconds timeout) {
  struct Shared {
    std::atomic<bool> done{false};
    ToolOutcome outcome;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, tool = std::move(tool), arguments = std::move(arguments)] {
    ToolOutcome outcome;
    try {
      const vp::Value result = tool->invoke(arguments);
      outcome.content = result.is_string() ? result.as_string() : vp::dump_json(result);
    } catch (const std::exception& e) {
      outcome = {error_content(std::string("the tool failed: ") + e.what()), true};
    } catch (...) {
      outcome = {error_content("the tool failed"), true};
    }
    shared->outcome = std::move(outcome);
    shared->done.store(true, std::memory_order_release);
  }).detach();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Polled in short steps: bounded by the timeout, and nothing of the tool's
  // thread touches the event loop, which may be gone when a slow tool ends.
  while (!shared->done.load(std::memory_order_acquire)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      co_return ToolOutcome{error_content("the tool did not finish within " +
                                          std::to_string(timeout.count()) + " ms"),
                            true};
    }
    timer.expires_after(
        std::min<std::chrono::steady_clock::duration>(milliseconds(2), until - now));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return std::move(shared->outcome);
}

const vp::Map* first_message(const vp::Map& answer) {
  const vp::Value* choices = answer.find("choices");
  if (choices == nullptr || !choices->is_list() || choices->as_list().size() == 0) return nullptr;
  const vp::Value& choice = choices->as_list()[0];
  if (!choice.is_map()) return nullptr;
  const vp::Value* message = choice.as_map().find("message");
  return message != nullptr && message->is_map() ? &message->as_map() : nullptr;
}

// The text of a message's content: a string, or null for none.
std::string text_of(const vp::Map& message) {
  const vp::Value* content = message.find("content");
  return content != nullptr && content->is_string() ? content->as_string() : std::string();
}

std::string call_name(const vp::Value& call) {
  if (!call.is_map()) return {};
  const vp::Value* function = call.as_map().find("function");
  if (function == nullptr || !function->is_map()) return {};
  return vp::to_text(function->as_map().get("name", vp::Value("")));
}

// A streamed chunk of one choice: `delta`, the finish reason (null when none)
// and the log probabilities, when not null.
vp::Map choice_chunk(vp::Map delta, const std::optional<std::string>& finish_reason,
                     const vp::Value& logprobs = vp::Value()) {
  vp::Map choice{{"index", 0}};
  choice.set("delta", std::move(delta));
  if (!logprobs.is_null()) choice.set("logprobs", logprobs);
  choice.set("finish_reason", finish_reason ? vp::Value(*finish_reason) : vp::Value());
  return vp::Map{{"choices", vp::List{std::move(choice)}}};
}

// A tool call of a streamed answer, put together from its fragments.
struct StreamedCall {
  vp::Map fields;  // id, type, ...
  std::string name;
  std::string arguments;
};

// Adds a chunk's tool-call fragments (`delta.tool_calls`) to `calls`, by index.
void take_fragments(const vp::Value& fragments, std::map<std::int64_t, StreamedCall>& calls) {
  const vp::List* list = fragments.if_list();
  if (list == nullptr) return;
  for (const vp::Value& each : *list) {
    const vp::Map* fragment = each.if_map();
    if (fragment == nullptr) continue;
    const vp::Value index = fragment->get("index", vp::Value(std::int64_t{0}));
    StreamedCall& call = calls[index.is_int() ? index.as_int() : 0];
    for (const auto& [field, value] : *fragment) {
      if (field == "index" || value.is_null()) continue;
      if (field != "function" || !value.is_map()) {
        call.fields.set(field, value);
        continue;
      }
      if (const vp::Value* name = value.as_map().find("name"); name && name->is_string()) {
        call.name += name->as_string();
      }
      if (const vp::Value* arguments = value.as_map().find("arguments");
          arguments && arguments->is_string()) {
        call.arguments += arguments->as_string();
      }
    }
  }
}

class OpenAICompatiblePipeline final : public ChatPipeline {
 public:
  VORA_CLASS(OpenAICompatiblePipeline, "chat_host.pipelines", ChatPipeline)

  OpenAICompatiblePipeline(UpstreamSettings upstream, std::string model_name,
                           std::string system_prompt, ModelSettings defaults,
                           std::vector<std::pair<std::string, HostTool>> tools, ToolLimits limits)
      : upstream_(std::move(upstream)),
        model_name_(std::move(model_name)),
        system_prompt_(std::move(system_prompt)),
        defaults_(std::move(defaults)),
        tools_(std::move(tools)),
        limits_(limits) {}

  // The host's tools run only where what they take and give cannot carry
  // personal data past the anonymizer: in a turn whose messages hold
  // placeholders, only when the caller can restore a tool's arguments and
  // mask its result.
  bool runs_tools(const ChatRequest& request) const {
    if (tools_.empty()) return false;
    return !request.personal_data_masked ||
           (request.personal_data.restore && request.personal_data.mask);
  }

  boost::asio::awaitable<ChatReply> run(ChatRequest request) override {
    if (runs_tools(request)) co_return co_await run_with_tools(request, nullptr);
    co_return finish(co_await call_upstream(upstream_, request_for(request), nullptr), request);
  }

  boost::asio::awaitable<ChatReply> stream(ChatRequest request, PieceSink sink) override {
    if (runs_tools(request)) co_return co_await run_with_tools(request, &sink);
    const ChunkSink* chunks = request.chunk_sink ? &request.chunk_sink : nullptr;
    co_return finish(co_await call_upstream(upstream_, request_for(request), &sink, chunks),
                     request);
  }

  bool passes_requests_on() const noexcept override { return true; }

 private:
  // The request for the server: the client's fields and messages as sent,
  // after the chatbot's system prompt, under the server's model name; the
  // model's defaults for what the client left out.
  vp::Map request_for(const ChatRequest& request) const {
    vp::List messages;
    if (!system_prompt_.empty()) {
      messages.push_back(vp::Map{{"role", "system"}, {"content", system_prompt_}});
    }
    for (const ChatMessage& message : request.messages) {
      if (!message.sent.empty()) {
        messages.push_back(message.sent);
      } else {
        messages.push_back(vp::Map{{"role", message.role}, {"content", message.content}});
      }
    }
    vp::Map body = request.passed_on.shallow_copy(6);
    body.set("model", model_name_);
    body.set("messages", std::move(messages));
    const auto absent = [&body](std::string_view key) {
      const vp::Value* value = body.find(key);
      return value == nullptr || value->is_null();
    };
    if (auto temperature = request.temperature ? request.temperature : defaults_.temperature;
        temperature && absent("temperature")) {
      body.set("temperature", *temperature);
    }
    if (auto max_tokens = request.max_tokens ? request.max_tokens : defaults_.max_tokens;
        max_tokens && absent("max_tokens") && absent("max_completion_tokens")) {
      body.set("max_tokens", *max_tokens);
    }
    if (!request.stop.empty() && absent("stop")) {
      vp::List stop;
      for (const std::string& each : request.stop) stop.push_back(each);
      body.set("stop", std::move(stop));
    }
    if (!request.user.empty() && absent("user")) body.set("user", request.user);
    return body;
  }

  ChatReply finish(ChatReply reply, const ChatRequest& request) const {
    if (reply.usage.prompt_tokens == 0 && reply.usage.completion_tokens == 0) {
      // The server said nothing of its tokens: words stand in for them.
      std::int64_t prompt = count_words(system_prompt_);
      for (const ChatMessage& message : request.messages) prompt += count_words(message.content);
      reply.usage = {prompt, count_words(reply.answer)};
    }
    reply.details = vp::Map{{"pipeline", "openai_compatible"},
                            {"model_name", model_name_},
                            {"upstream", upstream_.endpoint.where()}};
    return reply;
  }

  const HostTool* host_tool(std::string_view name) const {
    for (const auto& [tool_name, tool] : tools_) {
      if (tool_name == name) return &tool;
    }
    return nullptr;
  }

  // One round streamed: its text goes on as it arrives, to the client's chunk
  // sink (the server's chunks without tool-call fragments or finish reason,
  // the role once per turn) or to `sink`; its tool calls are put together
  // from their fragments and held. Gives the round's answer with the message
  // in its sent_answer, as a whole answer has it.
  boost::asio::awaitable<ChatReply> stream_round(const UpstreamSettings& settings, vp::Map body,
                                                 const ChatRequest& request, const PieceSink& sink,
                                                 bool& role_sent) const {
    std::map<std::int64_t, StreamedCall> calls;
    const ChunkSink intercept = [&](vp::Map chunk) -> boost::asio::awaitable<void> {
      const vp::Value* choices = chunk.find("choices");
      const vp::List* list = choices ? choices->if_list() : nullptr;
      const vp::Map* choice = list && list->size() > 0 ? (*list)[0].if_map() : nullptr;
      if (choice == nullptr) co_return;
      const vp::Value* delta = choice->find("delta");
      vp::Map passed;
      std::string piece;
      bool says = false;
      if (delta != nullptr && delta->is_map()) {
        for (const auto& [field, value] : delta->as_map()) {
          if (field == "tool_calls") {
            take_fragments(value, calls);
          } else if (field == "content") {
            if (value.is_string()) piece = value.as_string();
            says = says || !piece.empty();
            passed.set(field, value);
          } else if (field != "role") {
            says = says || !value.is_null();
            passed.set(field, value);
          }
        }
      }
      if (const vp::Value* logprobs = choice->find("logprobs"); logprobs && !logprobs->is_null()) {
        says = true;
      }
      if (!says) co_return;
      if (!request.chunk_sink) {
        if (!piece.empty()) co_await sink(std::move(piece));
        co_return;
      }
      if (!role_sent) passed.set("role", "assistant");
      role_sent = true;
      const vp::Value* logprobs = choice->find("logprobs");
      vp::Map out =
          choice_chunk(std::move(passed), std::nullopt, logprobs ? *logprobs : vp::Value());
      co_await request.chunk_sink(std::move(out));
    };
    const PieceSink unused = [](std::string) -> boost::asio::awaitable<void> { co_return; };
    ChatReply reply = co_await call_upstream(settings, std::move(body), &unused, &intercept);
    vp::Map message{{"role", "assistant"},
                    {"content", reply.answer.empty() ? vp::Value() : vp::Value(reply.answer)}};
    if (!calls.empty()) {
      vp::List assembled;
      for (auto& [index, call] : calls) {
        vp::Map whole = call.fields.shallow_copy();
        whole.set("function", vp::Map{{"name", call.name}, {"arguments", call.arguments}});
        assembled.push_back(std::move(whole));
      }
      message.set("tool_calls", std::move(assembled));
    }
    reply.sent_answer =
        vp::Map{{"choices", vp::List{vp::Map{{"index", 0},
                                             {"message", std::move(message)},
                                             {"finish_reason", reply.finish_reason}}}}};
    co_return reply;
  }

  // The end of a streamed turn with the host's tools, for the client's chunk
  // sink: the calls of the client's tools, whole, then the finish reason.
  static boost::asio::awaitable<void> stream_ending(const ChatRequest& request,
                                                    const ChatReply& reply, bool role_sent) {
    if (!request.chunk_sink) co_return;
    const vp::Map* message = first_message(reply.sent_answer);
    const vp::Value* calls = message ? message->find("tool_calls") : nullptr;
    if (calls != nullptr && calls->is_list() && calls->as_list().size() > 0) {
      vp::List indexed;
      std::int64_t index = 0;
      for (const vp::Value& call : calls->as_list()) {
        vp::Map each = call.as_map().shallow_copy();
        each.set("index", index++);
        indexed.push_back(std::move(each));
      }
      vp::Map delta{{"tool_calls", std::move(indexed)}};
      if (!role_sent) delta.set("role", "assistant");
      co_await request.chunk_sink(choice_chunk(std::move(delta), std::nullopt));
    }
    co_await request.chunk_sink(choice_chunk(vp::Map(), reply.finish_reason));
  }

  // A turn with the host's tools: the model is offered them next to the
  // client's; each answer that calls only host tools has them run and their
  // results appended, and the model is asked again, up to max_rounds rounds
  // (the last with tool_choice "none") within the deadline. An answer that
  // calls a tool of the client's goes to the client with those calls alone.
  // With a `sink` every round is streamed (stream_round) and the client gets
  // each round's text as it comes; tool calls it gets whole at the end.
  boost::asio::awaitable<ChatReply> run_with_tools(const ChatRequest& request,
                                                   const PieceSink* sink) {
    vp::Map body = request_for(request);
    vp::List offered;
    std::vector<std::string> client_names;
    if (const vp::Value* client_tools = body.find("tools");
        client_tools && client_tools->is_list()) {
      for (const vp::Value& tool : client_tools->as_list()) {
        if (host_tool(call_name(tool)) != nullptr) {
          throw PipelineError(400, "invalid_request_error", "",
                              "tools: `" + call_name(tool) +
                                  "` is a tool this chatbot runs itself; give yours another name");
        }
        client_names.push_back(call_name(tool));
        offered.push_back(tool);
      }
    }
    for (const auto& [name, tool] : tools_) {
      offered.push_back(vp::Map{{"type", "function"},
                                {"function", vp::Map{{"name", name},
                                                     {"description", tool.tool->description()},
                                                     {"parameters", tool.schema}}}});
    }
    body.set("tools", std::move(offered));
    vp::List messages = body.at("messages").as_list();
    vp::List rounds;
    std::vector<ChatMessage> tool_messages;
    bool role_sent = false;
    TokenUsage spent;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limits_.deadline;
    for (int round = 1;; ++round) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) throw past_deadline();
      UpstreamSettings settings = upstream_;
      // Rounded up, so that a call the turn's deadline cuts short ends no
      // earlier than that deadline, and fails for it.
      settings.total_timeout = std::min<milliseconds>(
          settings.total_timeout, std::chrono::ceil<milliseconds>(deadline - now));
      if (round > limits_.max_rounds) body.set("tool_choice", "none");
      body.set("messages", messages.shallow_copy());
      ChatReply reply;
      try {
        // Awaited in statements of their own: GCC 12 miscompiles a co_await
        // in a conditional expression.
        if (sink) {
          reply = co_await stream_round(settings, body.shallow_copy(), request, *sink, role_sent);
        } else {
          reply = co_await call_upstream(settings, body.shallow_copy(), nullptr);
        }
      } catch (const PipelineError&) {
        // A call cut short by the turn's deadline fails for the deadline.
        if (std::chrono::steady_clock::now() >= deadline) throw past_deadline();
        throw;
      }
      spent.prompt_tokens += reply.usage.prompt_tokens;
      spent.completion_tokens += reply.usage.completion_tokens;
      const vp::Map* message = first_message(reply.sent_answer);
      const vp::Value* calls = message ? message->find("tool_calls") : nullptr;
      // A call of neither a host tool nor one of the client's is the host's
      // to answer: it goes back to the model as an error.
      vp::List host_calls, client_calls;
      if (calls != nullptr && calls->is_list()) {
        for (const vp::Value& call : calls->as_list()) {
          const std::string name = call_name(call);
          const bool clients =
              std::find(client_names.begin(), client_names.end(), name) != client_names.end();
          (clients ? client_calls : host_calls).push_back(call);
        }
      }
      if (host_calls.size() == 0 || client_calls.size() > 0 || round > limits_.max_rounds) {
        if (host_calls.size() > 0) drop_host_calls(reply, client_calls);
        ChatReply last = finish_rounds(std::move(reply), request, spent, std::move(rounds));
        last.tool_messages = std::move(tool_messages);
        if (sink) co_await stream_ending(request, last, role_sent);
        co_return last;
      }
      messages.push_back(*message);
      tool_messages.push_back({"assistant", text_of(*message), *message});
      for (const vp::Value& call : host_calls) {
        rounds.push_back(co_await run_call(request, round, call, messages, deadline));
        const vp::Map& result = messages[messages.size() - 1].as_map();
        tool_messages.push_back({"tool", vp::to_text(result.at("content")), result});
      }
    }
  }

  PipelineError past_deadline() const {
    return PipelineError(504, "server_error", "tool_deadline",
                         "the model and its tools did not answer within tool_deadline_ms (" +
                             std::to_string(limits_.deadline.count()) + " ms)");
  }

  // Runs one call of a host tool and appends its result (or its fault) as a
  // tool message; gives the entry of the answer's details for it.
  // In a turn that keeps personal data from the model, the tool gets the
  // arguments with the user's values, and the model reads its result (or
  // fault) masked; the answer's details keep the model's arguments.
  boost::asio::awaitable<vp::Map> run_call(const ChatRequest& request, int round,
                                           const vp::Value& call, vp::List& messages,
                                           std::chrono::steady_clock::time_point deadline) {
    const auto started = std::chrono::steady_clock::now();
    const std::string name = call_name(call);
    // call_name() gave a name only for a call that is a map with a function.
    const HostTool* tool = host_tool(name);
    const std::string id =
        call.is_map() ? vp::to_text(call.as_map().get("id", vp::Value(""))) : std::string();
    const vp::Value raw =
        tool != nullptr ? call.as_map().at("function").as_map().get("arguments", vp::Value("{}"))
                        : vp::Value();
    vp::Value arguments;
    ToolOutcome outcome;
    if (tool == nullptr) {
      std::string names;
      for (const auto& [known, unused] : tools_) names += (names.empty() ? "" : ", ") + known;
      outcome = {error_content("there is no tool `" + name + "`; the tools are " + names), true};
    } else {
      try {
        arguments = raw.is_string() ? vp::parse_json(raw.as_string()) : raw;
      } catch (const std::exception&) {
        outcome = {error_content("the arguments are not JSON"), true};
      }
    }
    if (!outcome.failed) {
      if (auto fault = check_tool_arguments(tool->schema, arguments)) {
        outcome = {error_content("invalid arguments: " + *fault), true};
      }
    }
    if (!outcome.failed) {
      // Rounded up, so that a tool the turn's deadline cuts short ends no
      // earlier than that deadline, and the turn then fails for it.
      const auto left =
          std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
      const vp::Value given =
          request.personal_data_masked ? request.personal_data.restore(arguments) : arguments;
      outcome = co_await run_tool(tool->tool, given.as_map(),
                                  std::max(milliseconds(1), std::min(limits_.tool_timeout, left)));
    }
    if (request.personal_data_masked) {
      outcome.content = co_await request.personal_data.mask(std::move(outcome.content));
    }
    messages.push_back(
        vp::Map{{"role", "tool"}, {"tool_call_id", id}, {"content", outcome.content}});
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    vp::Map entry{{"round", round},
                  {"tool", name},
                  {"arguments", arguments.is_null() ? raw : arguments},
                  {"result_chars", static_cast<std::int64_t>(outcome.content.size())},
                  {"duration_ms", static_cast<std::int64_t>(took.count())}};
    if (outcome.failed) entry.set("error", outcome.content);
    co_return entry;
  }

  // An answer that calls the client's tools too goes to the client with
  // those calls alone: the client cannot answer the host's, and the model
  // is asked again with the client's results in the next turn.
  static void drop_host_calls(ChatReply& reply, const vp::List& client_calls) {
    vp::Map answer = reply.sent_answer.shallow_copy();
    const vp::List& sent_choices = answer.at("choices").as_list();
    vp::Map choice = sent_choices[0].as_map().shallow_copy();
    vp::Map message = choice.at("message").as_map().shallow_copy();
    if (client_calls.size() > 0) {
      message.set("tool_calls", client_calls);
    } else {
      message.erase("tool_calls");
      choice.set("finish_reason", "stop");
      reply.finish_reason = "stop";
    }
    choice.set("message", std::move(message));
    vp::List choices{std::move(choice)};
    for (std::size_t i = 1; i < sent_choices.size(); ++i) choices.push_back(sent_choices[i]);
    answer.set("choices", std::move(choices));
    reply.sent_answer = std::move(answer);
  }

  ChatReply finish_rounds(ChatReply reply, const ChatRequest& request, TokenUsage spent,
                          vp::List rounds) const {
    const bool ran = rounds.size() > 0;
    reply = finish(std::move(reply), request);
    if (ran) {
      reply.usage = spent;
      reply.sent_usage = vp::Map{{"prompt_tokens", spent.prompt_tokens},
                                 {"completion_tokens", spent.completion_tokens},
                                 {"total_tokens", spent.prompt_tokens + spent.completion_tokens}};
      vp::Map answer = reply.sent_answer.shallow_copy();
      answer.set("usage", reply.sent_usage);
      reply.sent_answer = std::move(answer);
    }
    reply.details.set("tool_rounds", std::move(rounds));
    return reply;
  }

  UpstreamSettings upstream_;
  std::string model_name_;
  std::string system_prompt_;
  ModelSettings defaults_;
  std::vector<std::pair<std::string, HostTool>> tools_;
  ToolLimits limits_;
};

}  // namespace

void OpenAICompatiblePlugin::define_class_attributes(const vp::Class& cls) {
  cls.set_attr(vp::plugin_attr::name, "openai_compatible");
  cls.set_attr(vp::plugin_attr::description, "Calls a model of an OpenAI-compatible server");
  cls.set_attr(vp::plugin_attr::version, "1.0.0");
  set_settings_check(cls, &check_settings);
}

void OpenAICompatiblePlugin::check_settings(const vp::Map& config,
                                            const PromptCatalogList& catalogs,
                                            const std::filesystem::path& config_dir,
                                            std::vector<ConfigFault>& faults,
                                            std::vector<ConfigFault>& missing) {
  const auto preset = vp::model_validate<OpenAICompatiblePresetConfig>(config);
  const struct {
    const char* field;
    std::int64_t value, low, high;
  } limits[] = {{"max_tool_rounds", preset.max_tool_rounds, 1, 16},
                {"tool_timeout_ms", preset.tool_timeout_ms, 1, 600'000},
                {"tool_deadline_ms", preset.tool_deadline_ms, 1, 3'600'000}};
  for (const auto& limit : limits) {
    if (limit.value < limit.low || limit.value > limit.high) {
      faults.push_back({"", "", std::string("pipeline.config.") + limit.field,
                        "must be an integer from " + std::to_string(limit.low) + " to " +
                            std::to_string(limit.high)});
    }
  }
  try {
    system_template(catalogs, preset);
  } catch (const vp::ValueError& e) {
    faults.push_back({"", "", "pipeline.config.prompt_name", e.what()});
  }
  for (const vp::Value& entry : vp::supported_model_entries(config)) {
    const std::string model_id = vp::to_text(vp::model_id_of(entry));
    const vp::Value* name = entry.as_map().find("name");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) {
      faults.push_back({"", model_id, "name", "must be the server's model name"});
    }
    try {
      const ModelSettings model = read_model_settings(entry.as_map().find("model_kwargs"));
      if (model.ca_file) {
        std::string problem = ca_file_problem(config_dir / *model.ca_file);
        if (!problem.empty()) missing.push_back({"", model_id, "model_kwargs.ca_file", problem});
      }
      try {
        current_base_url(model);
      } catch (const SettingFault& fault) {
        // Unset is "not there now"; set to something that is no URL is a fault.
        const char* value = std::getenv(model.base_url_env.c_str());
        auto& list = value != nullptr && *value != '\0' ? faults : missing;
        list.push_back({"", model_id, fault.field, fault.reason});
      }
    } catch (const SettingFault& fault) {
      faults.push_back({"", model_id, fault.field, fault.reason});
    }
  }
}

vp::Map OpenAICompatiblePlugin::build_initial_state(const vp::Map& request_config,
                                                    const vp::Map& pipeline_config,
                                                    const vp::Map& kwargs) {
  return template_placeholders(request_config, pipeline_config, kwargs);
}

boost::asio::awaitable<std::shared_ptr<vp::host::Pipeline>> OpenAICompatiblePlugin::build(
    vp::Map pipeline_config) {
  const auto preset = vp::model_validate<OpenAICompatiblePresetConfig>(pipeline_config);
  const std::string system_prompt =
      fill_placeholders(system_template(prompt_catalog_list(prompt_builder_catalogs), preset),
                        template_placeholders(vp::Map(), pipeline_config, vp::Map()));

  ModelSettings model;
  UpstreamSettings upstream;
  try {
    model = read_model_settings(pipeline_config.find("model_kwargs"));
    upstream.endpoint = parse_base_url(current_base_url(model));
  } catch (const SettingFault& fault) {
    throw vp::ValueError(fault.field + ": " + fault.reason);
  }
  if (upstream.endpoint.tls) {
    std::optional<std::filesystem::path> ca_file;
    if (model.ca_file) ca_file = plugin_context_of(*this).config_dir / *model.ca_file;
    upstream.tls = make_tls_context(ca_file);
  } else if (model.ca_file) {
    throw vp::ValueError("model_kwargs.ca_file: given for a server that is not https");
  }
  upstream.connect_timeout = model.connect_timeout;
  upstream.read_timeout = model.read_timeout;
  upstream.total_timeout = model.total_timeout;
  upstream.retry_backoff = model.retry_backoff;
  upstream.max_retries = model.max_retries;
  // The handler hands the model's resolved credential over as "api_key".
  if (const vp::Value* key = pipeline_config.find("api_key"); key && key->is_string()) {
    upstream.api_key = key->as_string();
  }

  std::vector<std::pair<std::string, HostTool>> tools;
  for (const std::string& agent : preset.supported_agents) {
    const auto& shelf = plugin_context_of(*this).tools;
    auto tool = shelf ? shelf->find(agent) : nullptr;
    if (!tool) throw vp::ValueError("agent `" + agent + "` is not offered by this host");
    vp::Map schema = shelf->parameters_schema(agent);
    if (schema.empty()) {
      throw vp::ValueError("agent `" + agent +
                           "` declares no parameters schema, so no model can be offered it");
    }
    tools.emplace_back(agent, HostTool{std::move(tool), std::move(schema)});
  }
  const ToolLimits limits{static_cast<int>(preset.max_tool_rounds),
                          milliseconds(preset.tool_timeout_ms),
                          milliseconds(preset.tool_deadline_ms)};

  ++built_;
  std::shared_ptr<vp::host::Pipeline> pipeline = std::make_shared<OpenAICompatiblePipeline>(
      std::move(upstream), vp::to_text(pipeline_config.get("model_name")), system_prompt,
      std::move(model), std::move(tools), limits);
  co_return pipeline;
}

boost::asio::awaitable<void> OpenAICompatiblePlugin::cleanup() {
  plugin_logger().info("OpenAI-compatible plugin cleaned up after building " +
                       std::to_string(built_) + " pipelines");
  co_return;
}

VORA_PLUGIN_MODULE("openai_compatible", "1.0.0") { module.add_plugin<OpenAICompatiblePlugin>(); }

}  // namespace chat_host
