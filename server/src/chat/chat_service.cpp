#include "chat/chat_service.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/host_log.hpp"
#include "vora_chat_host/chat_pipeline.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/host/log_capture.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/host/module_loader.hpp"

namespace chat_host {

namespace vp = vora_plugin;
using vp::PipelineHandler;

namespace {

// Deletes never suspend and cost little each; the loop runs other work after
// this many.
constexpr std::size_t kDeletesBetweenYields = 64;

const vp::host::Logger& service_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host.service");
  return logger;
}

vp::List to_list(const std::vector<std::string>& items) {
  vp::List list;
  for (const auto& item : items) list.push_back(item);
  return list;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

// The message of a chat request body, or the reason it cannot be read.
struct ChatBody {
  std::string message;
  std::string fault;  // empty when the body is usable
};

ChatBody read_chat_body(const std::string& body) {
  static constexpr std::string_view kRead[] = {"message"};
  vp::Value document;
  try {
    // Other members are checked but not built. The message names line and
    // column, never the text.
    document = vp::parse_json(body, kRead);
  } catch (const vp::ValueError& e) {
    return {{}, std::string("malformed JSON body: ") + e.what()};
  }
  const vp::Map* fields = document.if_map();
  if (fields == nullptr) return {{}, "the body must be a JSON object with a \"message\" string"};
  const vp::Value* message = fields->find("message");
  if (message == nullptr) return {{}, "the body has no \"message\""};
  if (!message->is_string()) {
    return {{}, "\"message\" must be a string, got " + std::string(vp::kind_name(message->kind()))};
  }
  if (message->as_string().empty()) return {{}, "\"message\" is empty"};
  // The document is this function's alone (no other handle shares its map),
  // so its text is moved out rather than copied.
  return {std::move(const_cast<std::string&>(message->as_string())), {}};
}

// The handler logs a failed build ("Error building pipeline for chatbot `c`
// model `m`: why") and carries on. While a reload applies its changes the log
// lines are held here, so that its answer can give each failed model's
// reason; then they are passed on unchanged, in their order.
class HeldLog {
 public:
  HeldLog() : capture_(std::make_unique<vp::host::LogCapture>()) {}
  ~HeldLog() { release(); }
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

  void release() noexcept {
    if (!capture_) return;
    try {
      records_ = capture_->records();
    } catch (...) {
      records_.clear();
    }
    capture_.reset();
    for (const auto& record : records_) {
      try {
        const vp::host::Logger logger = vp::host::LoggerManager().get_logger(record.logger);
        if (record.level == vp::host::LogLevel::warning) {
          logger.warning(record.text);
        } else {
          logger.info(record.text);
        }
      } catch (...) {
        // A failing sink loses this line, as it would have without holding.
      }
    }
  }

  // The reason the handler logged for the model's failed build.
  std::string build_error(const std::string& chatbot_id, const std::string& model_id) const {
    const std::string prefix =
        "Error building pipeline for chatbot `" + chatbot_id + "` model `" + model_id + "`: ";
    for (const auto& record : records_) {
      if (record.text.rfind(prefix, 0) == 0) return record.text.substr(prefix.size());
    }
    return "no pipeline was built; the host log says why";
  }

 private:
  std::unique_ptr<vp::host::LogCapture> capture_;
  std::vector<vp::host::LogRecord> records_;
};

}  // namespace

ChatService::ChatService(PipelineHandler& handler, BlockingPool& blocking,
                         PluginModules::Plugins& plugins, PluginModules& modules,
                         ConfigSource source, HostConfig initial)
    : handler_(handler),
      blocking_(blocking),
      plugins_(plugins),
      modules_(modules),
      source_(std::move(source)),
      current_(std::move(initial)) {}

namespace {

// A member of a configuration map as it is stored, or null when absent.
void write_member(vp::JsonWriter& json, const vp::Map& map, std::string_view name) {
  if (const vp::Value* value = map.find(name)) {
    json.value(*value);
  } else {
    json.null();
  }
}

// An answer known before anything is awaited.
boost::asio::awaitable<HttpAnswer> answered(HttpAnswer answer) { co_return answer; }

// A turn of one user message.
ChatRequest one_turn(std::string message) {
  ChatRequest turn;
  turn.messages.push_back({"user", message});
  turn.message = std::move(message);
  return turn;
}

// A pipeline's failure, logged, as the caller is told it: with the status a
// PipelineError names, or as a plain 500.
HttpAnswer failed_chat(const std::string& chatbot_id, const std::string& model_id,
                       const std::exception_ptr& failure, bool logged = false) {
  std::string why = "unknown error";
  std::optional<unsigned> told;
  try {
    std::rethrow_exception(failure);
  } catch (const PipelineError& e) {
    told = e.status();
    why = e.what();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  if (!logged) {
    host_log::warning(service_logger(), "Pipeline of chatbot `" + chatbot_id + "` model `" +
                                            model_id + "` failed: " + why);
  }
  return told ? error_answer(*told, why) : error_answer(500, "the pipeline failed to answer");
}

// Whether another model may answer where this failure came from: the model
// server is unreachable, timed out, limits its rate or failed.
bool may_fall_back(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PipelineError& e) {
    return e.status() == 429 || e.status() >= 500;
  } catch (...) {
  }
  return false;
}

HttpAnswer chat_answer(const std::string& chatbot_id, const std::string& model_id,
                       const ChatReply& reply) {
  HttpAnswer answer;
  // Room for the details too, which hold the prompt.
  answer.json.reserve(1024 + chatbot_id.size() + model_id.size() + 2 * reply.answer.size());
  vp::JsonWriter json(answer.json);
  json.begin_object().key("chatbot").string(chatbot_id).key("model").string(model_id);
  json.key("answer").string(reply.answer).key("details").value(reply.details);
  json.key("usage").begin_object().key("prompt_tokens").integer(reply.usage.prompt_tokens);
  json.key("completion_tokens").integer(reply.usage.completion_tokens);
  json.key("total_tokens").integer(reply.usage.prompt_tokens + reply.usage.completion_tokens);
  json.end_object().end_object();
  return answer;
}

}  // namespace

void ChatService::write_models(vp::JsonWriter& json, const std::string& chatbot_id,
                               const vp::Map& pipeline_config) const {
  json.begin_array();
  for (const vp::Value& entry : vp::supported_model_entries(pipeline_config)) {
    const std::string model_id = vp::to_text(vp::model_id_of(entry));
    json.begin_object().key("id").string(model_id).key("name");
    if (const vp::Value* name = entry.as_map().find("name")) {
      json.value(*name);
    } else {
      json.string(model_id);
    }
    // The cache is keyed by (chatbot id, model id in text form).
    json.key("cached").boolean(PipelineHandler::has_cached_pipeline(chatbot_id, model_id));
    json.end_object();
  }
  json.end_array();
}

HttpAnswer ChatService::list_chatbots(
    const std::function<bool(std::string_view chatbot_id)>& shown) const {
  const auto& chatbots = current_.app_config.chatbots.map;
  HttpAnswer answer;
  answer.json.reserve(64 + 160 * chatbots.size());
  vp::JsonWriter json(answer.json);
  json.begin_object().key("chatbots").begin_array();
  for (const auto& [chatbot_id, definition] : chatbots) {
    if (shown && !shown(chatbot_id)) continue;
    json.begin_object().key("id").string(chatbot_id).key("pipeline_type");
    // None when no pipeline is configured or no plugin took it.
    if (const auto config = handler_.find_chatbot_config(chatbot_id)) {
      json.string(config->pipeline_type).key("preset_id");
      write_member(json, config->pipeline_config, "pipeline_preset_id");
      json.key("models");
      write_models(json, chatbot_id, config->pipeline_config);
    } else {
      json.null().key("models").begin_array().end_array();
    }
    json.end_object();
  }
  json.end_array().end_object();
  return answer;
}

boost::asio::awaitable<HttpAnswer> ChatService::describe_chatbot(std::string chatbot_id) {
  vp::Map config;
  std::optional<std::string> unknown;
  try {
    config = handler_.get_pipeline_config(chatbot_id);
  } catch (const vp::ValueError& e) {
    unknown = e.what();  // "Pipeline configuration for chatbot `x` not found"
  }
  if (unknown) co_return error_answer(404, *unknown);

  HttpAnswer answer;
  vp::JsonWriter json(answer.json);
  json.begin_object().key("id").string(chatbot_id);
  json.key("pipeline_type").string(handler_.get_pipeline_type(chatbot_id));
  json.key("preset_id");
  write_member(json, config, "pipeline_preset_id");
  json.key("use_docproc");  // null when the chatbot's configuration does not say
  write_member(json, config, "use_docproc");
  json.key("max_file_size");
  write_member(json, config, "max_file_size");

  // The builder is the plugin of the chatbot's type. When it is missing the
  // handler registers it again and builds the chatbot's pipelines; the
  // synchronous twin, get_pipeline_builder, registers it without building.
  std::string builder_error;
  try {
    auto builder = co_await handler_.aget_pipeline_builder(chatbot_id);
    json.key("builder").begin_object();
    json.key("name").string(builder->name());
    json.key("description").string(builder->description());
    json.key("version").string(builder->version());
    json.end_object();
  } catch (const vp::ValueError& e) {
    builder_error = e.what();
  }
  if (!builder_error.empty()) {
    json.key("builder").begin_object().key("error").string(builder_error).end_object();
  }

  json.key("models");
  write_models(json, chatbot_id, config);
  json.end_object();
  co_return answer;
}

// Not a coroutine: the body is read and the cached pipeline looked up now, so
// that a chat costs the one frame of chat_with.
boost::asio::awaitable<HttpAnswer> ChatService::chat(std::string chatbot_id, std::string model_id,
                                                     std::string body, UsageHolder holder) {
  ChatBody request = read_chat_body(body);
  if (!request.fault.empty()) return answered(error_answer(400, request.fault));
  std::shared_ptr<ChatPipeline> chat_pipeline = cached_pipeline(chatbot_id, model_id);
  return chat_with(std::move(chat_pipeline), std::move(chatbot_id), std::move(model_id),
                   std::move(request.message), std::move(holder));
}

boost::asio::awaitable<HttpAnswer> ChatService::chat_with(
    std::shared_ptr<ChatPipeline> chat_pipeline, std::string chatbot_id, std::string model_id,
    std::string message, UsageHolder holder) {
  if (!chat_pipeline) {
    PipelineLookup found = co_await find_pipeline(chatbot_id, model_id);
    if (!found.pipeline) co_return error_answer(found.status, found.error);
    chat_pipeline = std::move(found.pipeline);
  }

  // What is built around the await is made in plain functions, and the
  // failures are answered in a coroutine of their own, so that this frame
  // stays small enough for Asio to recycle.
  std::optional<ChatReply> reply;
  std::exception_ptr failure;
  std::vector<std::string> fallbacks = fallbacks_of(chatbot_id, model_id);
  std::optional<std::string> spare;  // the message again, for a fallback
  if (!fallbacks.empty()) spare = message;
  try {
    auto answering = chat_pipeline->run(one_turn(std::move(message)));
    reply.emplace(co_await std::move(answering));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!reply) {
    auto failing = chat_failed(std::move(chatbot_id), std::move(model_id), std::move(fallbacks),
                               std::move(spare), failure, std::move(holder));
    co_return co_await std::move(failing);
  }
  account(holder, chatbot_id, model_id, &*reply);
  co_return chat_answer(chatbot_id, model_id, *reply);
}

boost::asio::awaitable<HttpAnswer> ChatService::chat_failed(
    std::string chatbot_id, std::string model_id, std::vector<std::string> fallbacks,
    std::optional<std::string> spare, std::exception_ptr failure, UsageHolder holder) {
  // A client that went away ended the pipeline; that is no failure of its own.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    account(holder, chatbot_id, model_id, nullptr);
    std::rethrow_exception(failure);
  }
  if (spare && may_fall_back(failure)) {
    co_return co_await chat_fallbacks(std::move(chatbot_id), std::move(model_id),
                                      std::move(fallbacks), std::move(*spare), failure,
                                      std::move(holder));
  }
  account(holder, chatbot_id, model_id, nullptr);
  co_return failed_chat(chatbot_id, model_id, failure);
}

void ChatService::account(const UsageHolder& holder, std::string_view chatbot_id,
                          std::string_view model_id, const ChatReply* reply) {
  if (usage_meter_ != nullptr) usage_meter_->record_turn(holder, chatbot_id, model_id, reply);
}

boost::asio::awaitable<HttpAnswer> ChatService::chat_fallbacks(
    std::string chatbot_id, std::string model_id, std::vector<std::string> fallbacks,
    std::string message, std::exception_ptr failure, UsageHolder holder) {
  const std::string failed = chatbot_id + "/" + model_id;
  // Each failure is logged as it happens; the last one is answered.
  (void)failed_chat(chatbot_id, model_id, failure);
  for (const std::string& fallback : fallbacks) {
    std::shared_ptr<ChatPipeline> pipeline = cached_pipeline(chatbot_id, fallback);
    if (!pipeline) {
      PipelineLookup found = co_await find_pipeline(chatbot_id, fallback);
      if (!found.pipeline) {
        host_log::warning(service_logger(), "Fallback `" + chatbot_id + "/" + fallback + "` of `" +
                                                failed + "` cannot answer: " + found.error);
        continue;
      }
      pipeline = std::move(found.pipeline);
    }
    model_id = fallback;
    host_log::info(service_logger(), "`" + failed + "` failed; `" + chatbot_id + "/" + fallback +
                                         "` answers instead");
    std::optional<ChatReply> reply;
    try {
      auto answering = pipeline->run(one_turn(message));
      reply.emplace(co_await std::move(answering));
    } catch (...) {
      failure = std::current_exception();
    }
    if (reply) {
      account(holder, chatbot_id, model_id, &*reply);
      co_return chat_answer(chatbot_id, model_id, *reply);
    }
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      account(holder, chatbot_id, model_id, nullptr);
      std::rethrow_exception(failure);
    }
    (void)failed_chat(chatbot_id, model_id, failure);
    if (!may_fall_back(failure)) break;
  }
  account(holder, chatbot_id, model_id, nullptr);
  co_return failed_chat(chatbot_id, model_id, failure, true);
}

std::string ChatService::pipeline_type_of(std::string_view chatbot_id) const {
  try {
    return handler_.get_pipeline_type(chatbot_id);
  } catch (const std::exception&) {
    return {};
  }
}

bool ChatService::user_may_use(std::string_view user_id, std::string_view chatbot_id) const {
  const vp::Value* listed = current_.app_config.user_chatbots.map.find(std::string(user_id));
  const vp::List* chatbots = listed != nullptr ? listed->if_list() : nullptr;
  if (chatbots == nullptr) return false;
  for (const vp::Value& chatbot : *chatbots) {
    if (chatbot.is_string() && chatbot.as_string() == chatbot_id) return true;
  }
  return false;
}

std::vector<std::string> ChatService::chatbots_of(std::string_view user_id) const {
  std::vector<std::string> out;
  const vp::Value* listed = current_.app_config.user_chatbots.map.find(std::string(user_id));
  const vp::List* chatbots = listed != nullptr ? listed->if_list() : nullptr;
  if (chatbots == nullptr) return out;
  for (const vp::Value& chatbot : *chatbots) {
    if (chatbot.is_string()) out.push_back(chatbot.as_string());
  }
  return out;
}

std::vector<std::string> ChatService::fallbacks_of(std::string_view chatbot_id,
                                                   std::string_view model_id) const {
  std::vector<std::string> out;
  const auto config = handler_.find_chatbot_config(chatbot_id);
  if (!config) return out;
  // The entries are read in place: a chat asks this of every turn.
  const vp::Value* models = config->pipeline_config.find("supported_models");
  const vp::Map* entries = models != nullptr ? models->if_map() : nullptr;
  if (entries == nullptr) return out;
  for (const auto& [key, entry] : *entries) {
    const vp::Value id = vp::model_id_of(entry);
    if (id.is_string() ? id.as_string() != model_id : vp::to_text(id) != model_id) continue;
    const vp::Map* fields = entry.if_map();
    const vp::Value* fallbacks = fields != nullptr ? fields->find("fallbacks") : nullptr;
    const vp::List* list = fallbacks != nullptr ? fallbacks->if_list() : nullptr;
    if (list == nullptr) break;
    for (const vp::Value& fallback : *list) {
      if (fallback.is_string()) out.push_back(fallback.as_string());
    }
    break;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ChatService::configured_models() const {
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& [chatbot_id, definition] : current_.app_config.chatbots.map) {
    // None when no pipeline is configured or no plugin took it.
    const auto config = handler_.find_chatbot_config(chatbot_id);
    if (!config) continue;
    for (const vp::Value& entry : vp::supported_model_entries(config->pipeline_config)) {
      models.emplace_back(chatbot_id, vp::to_text(vp::model_id_of(entry)));
    }
  }
  return models;
}

std::shared_ptr<ChatPipeline> ChatService::cached_pipeline(std::string_view chatbot_id,
                                                           std::string_view model_id) const {
  return std::dynamic_pointer_cast<ChatPipeline>(
      PipelineHandler::cached_pipeline(chatbot_id, model_id));
}

boost::asio::awaitable<PipelineLookup> ChatService::find_pipeline(std::string chatbot_id,
                                                                  std::string model_id) {
  // A hit costs one hash look-up. A miss makes the handler rebuild the
  // pipeline from the chatbot's stored configuration; when that fails too it
  // throws ValueError "Pipeline for chatbot `c` model `m` not found and could
  // not be rebuilt".
  PipelineHandler::PipelinePtr pipeline;
  std::string not_found;
  try {
    auto found = co_await handler_.aget_pipeline(chatbot_id, model_id);
    pipeline = std::move(found);
  } catch (const vp::ValueError& e) {
    not_found = e.what();
  }
  if (!pipeline) {
    // The handler's message is the same in both cases; the host knows whether
    // the model is configured and answers 503 ("try again") rather than 404.
    const unsigned status = current_.lists_model(chatbot_id, model_id) ? 503 : 404;
    co_return PipelineLookup{nullptr, status, std::move(not_found)};
  }
  auto chat_pipeline = std::dynamic_pointer_cast<ChatPipeline>(pipeline);
  if (!chat_pipeline) {
    co_return PipelineLookup{nullptr, 500,
                             "the pipeline of chatbot `" + chatbot_id + "` cannot chat"};
  }
  co_return PipelineLookup{std::move(chat_pipeline), 200, {}};
}

ChatService::ReloadPlan ChatService::plan_reload(ConfigSource source, bool to_publish) const {
  ReloadPlan plan;
  // Modules the configuration adds are loaded here for their plugin classes;
  // they serve only once the configuration is applied. Only reloads, one at a
  // time, touch `modules_` after start-up.
  try {
    if (to_publish && !source.published) {
      // What is checked is what is published, whatever the file holds later.
      source.published = ConfigSource::Published{0, config_text(source), {}};
    }
    const ConfigDocument document = read_config_document(source);
    if (std::string why = modules_.restart_needed(document.plugin_modules); !why.empty()) {
      plan.refusal = refuse(422, source.describe() + ": " + why, {});
      return plan;
    }
    modules_.load(document.plugin_modules);
    plan.next = load_host_config(source, document, modules_.plugin_classes(document.plugin_modules),
                                 ConfigUse::reload);
    if (to_publish && !plan.next.written_credentials.empty()) {
      const auto& written = plan.next.written_credentials;
      plan.refusal = refuse(422, source.describe() + ": " + written.front().text(), written);
      return plan;
    }
  } catch (const ConfigError& e) {
    const unsigned status = e.kind() == ConfigError::Kind::unreadable ? 400 : 422;
    plan.refusal = refuse(status, e.what(), e.faults());
    return plan;
  } catch (const vp::host::ModuleLoadError& e) {
    plan.refusal = refuse(422, source.describe() + ": " + e.what(), {});
    return plan;
  }
  if (source.published) plan.published = std::move(*source.published);
  const HostConfig& next = plan.next;

  // The difference, from the handler's point of view: a chatbot "has" a
  // pipeline when its definition gives one.
  for (const auto& [chatbot_id, definition] : next.app_config.chatbots.map) {
    const bool now = next.has_pipeline(chatbot_id);
    const bool before = current_.has_pipeline(chatbot_id);
    if (now && !before) {
      plan.created.push_back(chatbot_id);
    } else if (!now && before) {
      plan.deleted.push_back(chatbot_id);
    } else if (now && next.fingerprints.at(chatbot_id) != current_.fingerprints.at(chatbot_id)) {
      plan.updated.push_back(chatbot_id);
    } else {
      plan.unchanged.push_back(chatbot_id);
    }
  }
  for (const auto& [chatbot_id, definition] : current_.app_config.chatbots.map) {
    if (!next.app_config.chatbots.map.contains(chatbot_id)) plan.deleted.push_back(chatbot_id);
  }
  // An unchanged chatbot keeps the definition it is served from: the handler
  // holds parts of it, and the copy just read would otherwise live beside it
  // (a second configuration's worth of memory after a reload of one chatbot).
  // The copy goes with the document read, here, on this thread.
  for (const vp::Value& chatbot_id : plan.unchanged) {
    const std::string& id = chatbot_id.as_string();
    if (const vp::Value* served = current_.app_config.chatbots.map.find(id)) {
      plan.next.app_config.chatbots.map.set(id, *served);
    }
  }

  // A change that needs what is not there now is refused: it would build
  // nothing, or drop a credential that works. A model that runs without its
  // credential already keeps doing so; that refuses nothing.
  std::vector<ConfigFault> unmet;
  for (const ConfigFault& missing : next.missing) {
    const bool changed = std::ranges::find(plan.created, missing.chatbot) != plan.created.end() ||
                         std::ranges::find(plan.updated, missing.chatbot) != plan.updated.end();
    if (!changed) continue;
    if (missing.is_credential() && current_.lists_model(missing.chatbot, missing.model) &&
        !current_.has_credential(missing.chatbot, missing.model)) {
      host_log::warning(service_logger(), "Reload of " + next.source + ": " + missing.text() +
                                              "; the model still runs without credentials");
      continue;
    }
    unmet.push_back(missing);
  }
  if (!unmet.empty()) {
    std::string message = next.source + ": ";
    for (std::size_t i = 0; i < unmet.size(); ++i) {
      message += (i == 0 ? "" : "; ") + unmet[i].text();
    }
    plan.refusal = refuse(422, message, unmet);
    return plan;
  }
  plan.app_config = std::make_shared<const vp::AppConfig>(next.app_config);
  return plan;
}

void ChatService::follow_versions(Publish publish, bool file_reloads_publish) {
  publish_ = std::move(publish);
  file_reloads_publish_ = file_reloads_publish;
}

boost::asio::awaitable<HttpAnswer> ChatService::reload() {
  if (reloading_) co_return error_answer(409, "a reload is already running");
  const bool publish = publish_ && file_reloads_publish_;
  if (publish_ && !publish && served_version() > 0) {
    co_return error_answer(
        409,
        "this host serves the configuration versions of its database; publish one with "
        "POST /admin/config, or start the host with --publish-config to publish its "
        "configuration file on reload");
  }
  co_return co_await apply(source_, publish);
}

boost::asio::awaitable<HttpAnswer> ChatService::publish_config(std::string text,
                                                               std::filesystem::path base_dir) {
  if (!publish_) {
    co_return error_answer(
        409, "configuration versions need a database: start the host with --database-url");
  }
  // A version another host published may be being applied: this one waits.
  co_await await_turn();
  ConfigSource source = source_;
  if (base_dir.empty()) base_dir = source_.base_dir();
  source.published = ConfigSource::Published{0, std::move(text), std::move(base_dir)};
  co_return co_await apply(std::move(source), true);
}

boost::asio::awaitable<HttpAnswer> ChatService::apply_published(std::int64_t version,
                                                                std::string text,
                                                                std::filesystem::path base_dir) {
  // Versions come one after the other; this one waits for a reload that runs.
  co_await await_turn();
  ConfigSource source = source_;
  source.published = ConfigSource::Published{version, std::move(text), std::move(base_dir)};
  co_return co_await apply(std::move(source), false);
}

boost::asio::awaitable<void> ChatService::await_turn() {
  while (reloading_) {
    if (!turn_) turn_.emplace(co_await boost::asio::this_coro::executor);
    turn_->expires_at(boost::asio::steady_timer::time_point::max());
    auto [ec] = co_await turn_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }
}

boost::asio::awaitable<HttpAnswer> ChatService::apply(ConfigSource source, bool publish) {
  reloading_ = true;
  struct ClearFlag {
    bool& flag;
    std::optional<boost::asio::steady_timer>& turn;
    ~ClearFlag() {
      flag = false;
      if (turn) turn->cancel();  // a published version waiting for its turn goes on
    }
  } clear_flag{reloading_, turn_};

  // Reading, checking and comparing the whole configuration happens off the
  // event loop; a configuration that cannot be used is refused before the
  // handler is touched. `current_` changes only below, so the pool may read it;
  // nothing cancels a reload (its route answers whole, SIGHUP's runs
  // detached, the follower of configuration versions is stopped, never
  // cancelled), so this coroutine outlasts the planning.
  // The number of a version published elsewhere, 0 for a file or one to publish.
  const std::int64_t published = source.published ? source.published->version : 0;
  auto planning = [this, source = std::move(source), publish]() mutable {
    ReloadPlan plan = plan_reload(std::move(source), publish);
    give_back_free_memory();  // the text read, and what of it the plan does not keep
    return plan;
  };
  ReloadPlan plan = co_await blocking_.run(std::move(planning));
  // Every detail is a named string of this frame: GCC 12 copies a string
  // temporary of a co_await expression bytewise, which breaks a short one.
  const auto record = [this](std::int64_t number, ApplyState state,
                             const std::string& detail) -> boost::asio::awaitable<void> {
    if (record_apply_ && number > 0) co_await record_apply_(number, state, detail);
  };
  const std::string no_detail;
  if (plan.refusal) {
    // A version another host published that this one cannot use.
    co_await record(published, ApplyState::failed, plan.refusal->json);
    co_return std::move(*plan.refusal);
  }

  // A configuration that passed every check is published before it is
  // applied here, so that no host serves what the others will not get.
  std::optional<std::int64_t> version;
  if (plan.published) version = plan.published->version;
  if (publish && check_build_) {
    const std::string trouble = co_await check_build_(plan.published->text, plan.next.base_dir);
    if (!trouble.empty()) {
      co_return refuse(422, plan.next.source + ": " + trouble + "; it was not published", {});
    }
  }
  if (publish) {
    std::string failure;
    try {
      version = co_await publish_(plan.published->text, plan.next.base_dir);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) co_return refuse(503, "it could not be published: " + failure, {});
  }
  HostConfig next = std::move(plan.next);
  if (version) next.version = *version;
  // From here until it is recorded as applied, a host that ends has left the
  // version unfinished, and its next start does not apply it again.
  if (version) co_await record(*version, ApplyState::applying, no_detail);
  const std::vector<std::string>& created = plan.created;
  const std::vector<std::string>& updated = plan.updated;
  const std::vector<std::string>& deleted = plan.deleted;

  // Chats go on while the changes are applied: the loop runs other work
  // between chatbots, even when a build completes without suspending.
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto let_others_run = [&executor] {
    return boost::asio::post(executor, boost::asio::use_awaitable);
  };

  // The plugins of added modules serve from here on: registered and
  // initialised before the chatbots of their types are created.
  std::optional<HttpAnswer> refusal;
  try {
    modules_.use(next.plugin_modules, plugins_);
  } catch (const vp::host::ModuleLoadError& e) {
    refusal = refuse(422, next.source + ": " + e.what(), {});
  }
  if (refusal) {
    if (version) co_await record(*version, ApplyState::failed, refusal->json);
    co_return std::move(*refusal);
  }
  // Pipelines built from here on, of this configuration or rebuilt later,
  // find their files where its checks found them. Builds run on this loop.
  if (plugin_context_) plugin_context_->config_dir = next.base_dir;
  co_await plugins_.initialize();

  // What each updated model is served by now, to tell a rebuilt pipeline from
  // one the handler kept because its rebuild failed. A hit rebuilds nothing.
  std::map<std::pair<std::string, std::string>, PipelineHandler::PipelinePtr> previous;
  for (const auto& chatbot_id : updated) {
    for (const auto& model_id : next.model_ids(chatbot_id)) {
      if (!PipelineHandler::has_cached_pipeline(chatbot_id, model_id)) continue;
      auto pipeline = co_await handler_.aget_pipeline(chatbot_id, model_id);
      previous.emplace(std::pair{chatbot_id, model_id}, std::move(pipeline));
    }
  }

  std::map<std::string, std::string> chatbot_errors;
  HeldLog held;
  // delete_chatbot drops the chatbot's registry entries and cached pipelines;
  // it never fails and never suspends.
  for (std::size_t i = 0; i < deleted.size(); ++i) {
    if (i % kDeletesBetweenYields == kDeletesBetweenYields - 1) co_await let_others_run();
    co_await handler_.delete_chatbot(deleted[i]);
  }
  // create_chatbot builds the new chatbot's pipelines; errors of its
  // definition reach the caller (the loader has checked them already).
  for (const auto& chatbot_id : created) {
    co_await let_others_run();
    std::string error;
    try {
      co_await handler_.create_chatbot(next.app_config, chatbot_id);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) chatbot_errors.emplace(chatbot_id, error);
  }
  // update_chatbots rereads the listed chatbots, drops the pipelines of models
  // that left them and rebuilds the rest; a failed rebuild keeps the pipeline
  // the model had.
  // One chatbot at a time, so that the loop runs other work in between.
  for (const auto& chatbot_id : updated) {
    co_await let_others_run();
    std::vector<std::string> one(1, chatbot_id);
    co_await handler_.update_chatbots(next.app_config, std::move(one));
  }
  held.release();

  // The truth is in the cache: every listed model of every chatbot changed
  // must now have a pipeline built by this reload.
  vp::List failed;
  std::string failures;
  for (const auto* changed : {&created, &updated}) {
    for (const auto& chatbot_id : *changed) {
      for (const auto& model_id : next.model_ids(chatbot_id)) {
        const auto before = previous.find(std::pair{chatbot_id, model_id});
        if (PipelineHandler::has_cached_pipeline(chatbot_id, model_id)) {
          if (before == previous.end()) continue;
          auto now = co_await handler_.aget_pipeline(chatbot_id, model_id);
          if (now != before->second) continue;
        }
        const auto chatbot_error = chatbot_errors.find(chatbot_id);
        std::string error = chatbot_error != chatbot_errors.end()
                                ? chatbot_error->second
                                : held.build_error(chatbot_id, model_id);
        failures += (failures.empty() ? "" : "; ") + std::string("chatbot `") + chatbot_id +
                    "` model `" + model_id + "`: " + error;
        failed.push_back(
            vp::Map{{"chatbot", chatbot_id},
                    {"model", model_id},
                    {"error", std::move(error)},
                    {"serving", before != previous.end() ? "previous settings" : "nothing"}});
        // Marked as changed, so that the next reload applies it again.
        next.fingerprints.insert_or_assign(chatbot_id, std::string());
      }
    }
  }

  // The handler's own `app_config` is what it was constructed with; none of
  // the three operations replaces it, so the host does.
  std::shared_ptr<const vp::AppConfig> previous_app_config = std::move(handler_.app_config);
  handler_.app_config = std::move(plan.app_config);
  const std::string summary = next.source + ": created " + joined(created) + "; updated " +
                              joined(updated) + "; deleted " + joined(deleted);
  auto retired = std::make_unique<HostConfig>(std::move(current_));
  current_ = std::move(next);

  vp::Map body{{"status", failed.empty() ? "reloaded" : "partial"},
               {"source", current_.source},
               {"created", to_list(created)},
               {"updated", to_list(updated)},
               {"deleted", to_list(deleted)}};
  // Moved, not copied: the pool that writes the answer then frees the list
  // too, in the allocator arena it was made in, instead of the loop.
  body.set("unchanged", std::move(plan.unchanged));
  if (version) body.set("version", *version);
  if (version) {
    const std::string detail = failures.empty() ? std::string() : "not built: " + failures;
    co_await record(*version, ApplyState::applied, detail);
  }
  unsigned status = 200;
  if (failed.empty()) {
    host_log::info(service_logger(), "Reloaded " + summary);
  } else {
    host_log::warning(service_logger(), "Reloaded " + summary + "; not built: " + failures);
    body.set("error", "configuration reloaded, but not every pipeline was built: " + failures);
    body.set("failed", failed);
    status = 500;
  }
  // One job on the pool writes the answer, which names every chatbot, then
  // frees the previous configuration (at ten thousand chatbots, tens of
  // thousands of allocations) as the job ends: a second handoff to the pool
  // would cost the loop another wake-up of its threads.
  auto write = [status, body = std::move(body),
                retired = std::pair{std::move(retired), std::move(previous_app_config)},
                text = std::move(plan.published)]() mutable {
    HttpAnswer answer{status, body};
    retired = {};
    text.reset();
    give_back_free_memory();
    return answer;
  };
  co_return co_await blocking_.run(std::move(write));
}

void give_back_free_memory() noexcept {
#ifdef __GLIBC__
  // What a reload read and what it replaced was freed on several threads, in
  // as many allocator arenas, which keep freed pages until told otherwise.
  ::malloc_trim(0);
#endif
}

HttpAnswer ChatService::refuse(unsigned status, const std::string& why,
                               const std::vector<ConfigFault>& faults) const {
  host_log::warning(service_logger(), "Reload refused, nothing changed: " + why);
  vp::Map body{{"error", "configuration not reloaded: " + why}};
  if (!faults.empty()) {
    vp::List list;
    for (const ConfigFault& fault : faults) {
      vp::Map entry{{"chatbot", fault.chatbot}};
      if (!fault.model.empty()) entry.set("model", fault.model);
      entry.set("field", fault.field);
      entry.set("reason", fault.reason);
      list.push_back(entry);
    }
    body.set("faults", list);
  }
  return HttpAnswer{status, body};
}

}  // namespace chat_host
