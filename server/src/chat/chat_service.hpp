// The application behind the HTTP routes. Every answer comes from the pipeline
// handler: listing reads its registries, chatting awaits `aget_pipeline`,
// reloading brings it in step with the configuration file by difference.
//
// Everything runs on the one event-loop thread, so no state here is locked.
// While an operation awaits (a rebuild, a reload's builds), other requests run
// and see the handler's partial work; the handler is made for that.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/host_config.hpp"
#include "chat/plugin_modules.hpp"
#include "common/answer.hpp"
#include "common/blocking_pool.hpp"
#include "common/usage_meter.hpp"
#include "config_sync/config_versions.hpp"
#include "vora_chat_host/chat_pipeline.hpp"
#include "vora_chat_host/plugin_context.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace chat_host {

// Returns the memory the allocator holds free to the system (glibc's
// malloc_trim; nothing elsewhere). Blocks for a moment on a large heap: call
// it off the event loop, after a configuration was read or replaced.
void give_back_free_memory() noexcept;

// The pipeline of one chatbot and model, or why there is none: 404 for a
// chatbot or model that is not configured, 503 for a configured one whose
// pipeline cannot be built now, 500 for a pipeline that cannot chat. The
// message is the handler's.
struct PipelineLookup {
  std::shared_ptr<ChatPipeline> pipeline;
  unsigned status = 200;
  std::string error;
};

class ChatService {
 public:
  // `initial` is the configuration the handler was constructed from, with its
  // modules in use; `source` is reread on reload, on `blocking`. A reload
  // registers the modules it adds with `plugins` and initialises their
  // plugins. Everything passed by reference is borrowed.
  ChatService(vora_plugin::PipelineHandler& handler, BlockingPool& blocking,
              PluginModules::Plugins& plugins, PluginModules& modules, ConfigSource source,
              HostConfig initial);

  // GET /chatbots: every configured chatbot with its pipeline type, its models
  // and whether each model's pipeline is cached; with `shown`, only the
  // chatbots it says yes to.
  HttpAnswer list_chatbots(
      const std::function<bool(std::string_view chatbot_id)>& shown = {}) const;

  // GET /chatbots/{chatbot}: the handler's look-ups for one chatbot and its
  // builder. 404 with the handler's message for a chatbot it does not know.
  boost::asio::awaitable<HttpAnswer> describe_chatbot(std::string chatbot_id);

  // POST /chatbots/{chatbot}/models/{model}/chat with {"message": "..."}.
  // 400 for a malformed body; 404 with the handler's message when the chatbot
  // or model is unknown; 503 with it when the model is configured but its
  // pipeline cannot be built now.
  // A model server that fails before answering (429, 5xx) hands the message
  // to the model's "fallbacks" in turn; "model" names the one that answered.
  // The turn's usage goes to the meter (usage_meter()) under `holder`.
  boost::asio::awaitable<HttpAnswer> chat(std::string chatbot_id, std::string model_id,
                                          std::string body, UsageHolder holder = {});

  // Where chat turns, this service's and the API's, count their usage;
  // borrowed, null until set (nothing is counted then).
  void meter_usage(UsageMeter* meter) noexcept { usage_meter_ = meter; }
  UsageMeter* usage_meter() const noexcept { return usage_meter_; }

  // The history budget of the chatbot's model in the configuration served now.
  HistoryBudget history_budget(std::string_view chatbot_id, std::string_view model_id) const {
    return current_.history_budget(chatbot_id, model_id);
  }
  // The limits every user is held to: the host's, and the chatbot's own.
  const LimitSettings& host_limits() const { return current_.limits; }
  LimitSettings chatbot_limits(std::string_view chatbot_id) const {
    return current_.chatbot_limits_of(chatbot_id);
  }

  // True when the configuration's user_chatbots lists the chatbot for the user.
  bool user_may_use(std::string_view user_id, std::string_view chatbot_id) const;
  // The chatbots the configuration's user_chatbots lists for the user, in its
  // order; empty for a user it does not list.
  std::vector<std::string> chatbots_of(std::string_view user_id) const;

  // The models (ids of the same chatbot) that the model's entry names as its
  // "fallbacks", in their order; empty when it names none.
  std::vector<std::string> fallbacks_of(std::string_view chatbot_id,
                                        std::string_view model_id) const;

  // The pipeline type of a configured chatbot ("template", ...), or "" for one
  // the handler does not know.
  std::string pipeline_type_of(std::string_view chatbot_id) const;

  // Every configured chatbot and model, as the handler's registries hold them:
  // (chatbot id, model id) in configuration order.
  std::vector<std::pair<std::string, std::string>> configured_models() const;

  // The cached pipeline of the chatbot and model when it can chat, at the cost
  // of one look-up and no await; null otherwise, and then find_pipeline
  // rebuilds it or says why there is none.
  std::shared_ptr<ChatPipeline> cached_pipeline(std::string_view chatbot_id,
                                                std::string_view model_id) const;

  // Awaits the handler's pipeline for the chatbot and model; a miss rebuilds it
  // as the handler does.
  boost::asio::awaitable<PipelineLookup> find_pipeline(std::string chatbot_id,
                                                       std::string model_id);

  // POST /admin/reload: rereads the configuration and tells the handler what
  // changed: new chatbots are created, changed ones updated, removed ones
  // deleted. Refused with nothing changed: a file that cannot be read or is
  // not JSON (400); faults of its settings, or a change that needs a
  // credential or documents file that is not there (422, with "faults"); a
  // module that cannot be loaded, or removing or changing a module in use,
  // which takes a restart (422). Modules it adds are loaded, and their plugins
  // registered and initialised, before its chatbots are created.
  // 200 only when every listed model of every chatbot created or updated got
  // a pipeline built by this reload; otherwise 500 with "status": "partial"
  // and "failed" naming each such model.
  // The file is read, checked and compared with the current configuration on
  // the blocking pool; the loop only applies what changed, one chatbot at a
  // time with other work in between, so its cost grows with the changes.
  //
  // A host that follows configuration versions (`follow_versions`) either
  // publishes the file it rereads, or, once it serves a published version,
  // refuses to reread it (409): it serves what the database holds.
  boost::asio::awaitable<HttpAnswer> reload();

  // Stores a configuration that passed every check as the next version, with
  // the folder its relative paths point into, and returns its number; throws
  // when it cannot.
  using Publish = std::function<boost::asio::awaitable<std::int64_t>(
      const std::string& text, const std::filesystem::path& base_dir)>;
  // From now on configurations are published through `publish`, once they
  // passed every check and before they are applied here (a failed publish is
  // 503, with nothing changed); answers then give the "version". With
  // `file_reloads_publish`, reload() publishes the file it rereads.
  void follow_versions(Publish publish, bool file_reloads_publish);

  // Builds a configuration to publish where a crash cannot hurt (build_check.hpp);
  // empty when the build ended by itself, else why not. `text` lives until
  // the returned awaitable completes; its relative paths point into `base_dir`.
  using CheckBuild = std::function<boost::asio::awaitable<std::string>(
      const std::string& text, const std::filesystem::path& base_dir)>;
  // From now on a configuration is published only once `check` built it.
  void check_builds(CheckBuild check) { check_build_ = std::move(check); }

  // Hears what this host does with each configuration version it applies,
  // published here or by another host: `applying` once the version is known
  // and before the handler is touched, then `applied` (the host serves it;
  // the detail names the pipelines not built) or `failed` (refused, with
  // nothing changed; the detail says why). Awaited in turn; must not throw.
  // `detail` lives until the returned awaitable completes.
  using RecordApply = std::function<boost::asio::awaitable<void>(
      std::int64_t version, ApplyState state, const std::string& detail)>;
  void record_applies(RecordApply record) { record_apply_ = std::move(record); }

  // POST /admin/config: checks `text` as a reload checks its file, publishes it
  // and applies it, answering as a reload does; it waits for a reload that
  // runs. 409 for a host that follows no configuration versions. Its relative
  // paths point into `base_dir` (absolute), or by default where this host's
  // file's do; the version records the folder, for every host.
  boost::asio::awaitable<HttpAnswer> publish_config(std::string text,
                                                    std::filesystem::path base_dir = {});

  // Applies a configuration version published by some host, as a reload of its
  // text with relative paths in `base_dir` (empty: where this host's file's
  // point). It waits for a reload that runs rather than being refused with 409.
  boost::asio::awaitable<HttpAnswer> apply_published(std::int64_t version, std::string text,
                                                     std::filesystem::path base_dir = {});

  // The context the host offers its plugins: applying a configuration points
  // its config_dir at that configuration's folder. Shared with the plugins.
  void share_plugin_context(std::shared_ptr<PluginContext> context) {
    plugin_context_ = std::move(context);
  }

  // Where the host reads its configuration from (the file, or the embedded
  // default), whatever version it serves.
  const ConfigSource& file_source() const noexcept { return source_; }
  // The folder the served configuration's relative paths point into.
  const std::filesystem::path& served_base_dir() const noexcept { return current_.base_dir; }
  // True when configurations are published through a database.
  bool follows_versions() const noexcept { return static_cast<bool>(publish_); }

  // The configuration version this host serves; 0 when it serves its file.
  std::int64_t served_version() const noexcept { return current_.version; }

 private:
  // What a reload found, before it touches the handler: the refusal, or the
  // new configuration and how each chatbot compares with the current one.
  struct ReloadPlan {
    std::optional<HttpAnswer> refusal;
    HostConfig next;
    std::shared_ptr<const vora_plugin::AppConfig> app_config;  // the handler's next one
    std::vector<std::string> created, updated, deleted;
    vora_plugin::List unchanged;
    std::optional<ConfigSource::Published> published;  // the text checked, when it is one
  };
  // Runs on the blocking pool: reads `source` (with `to_publish`, keeping the
  // text it checked) and `current_`, and loads the modules the configuration adds.
  ReloadPlan plan_reload(ConfigSource source, bool to_publish) const;
  boost::asio::awaitable<HttpAnswer> apply(ConfigSource source, bool publish);
  // Suspends while a reload runs.
  boost::asio::awaitable<void> await_turn();

  // chat() once its body is read: `chat_pipeline` is the cached pipeline, or
  // null for one to look up.
  boost::asio::awaitable<HttpAnswer> chat_with(std::shared_ptr<ChatPipeline> chat_pipeline,
                                               std::string chatbot_id, std::string model_id,
                                               std::string message, UsageHolder holder);
  // The rest of a chat whose model failed with `failure`, kept out of chat()
  // so that a chat's own frame stays small enough for Asio to recycle: a
  // cancelled chat rethrown, else its fallbacks tried when it has any and
  // the failure allows them (`spare` is the message again), else the failure.
  boost::asio::awaitable<HttpAnswer> chat_failed(std::string chatbot_id, std::string model_id,
                                                 std::vector<std::string> fallbacks,
                                                 std::optional<std::string> spare,
                                                 std::exception_ptr failure, UsageHolder holder);
  // The rest of a chat whose model failed with `failure`: its fallbacks tried in turn.
  boost::asio::awaitable<HttpAnswer> chat_fallbacks(std::string chatbot_id, std::string model_id,
                                                    std::vector<std::string> fallbacks,
                                                    std::string message, std::exception_ptr failure,
                                                    UsageHolder holder);
  // Counts a turn of chat(): its reply's tokens, or an error without one.
  void account(const UsageHolder& holder, std::string_view chatbot_id, std::string_view model_id,
               const ChatReply* reply);

  // A refused reload: logged, and answered with the faults it names.
  HttpAnswer refuse(unsigned status, const std::string& why,
                    const std::vector<ConfigFault>& faults) const;

  // The "models" list of the listing and of one chatbot's description.
  void write_models(vora_plugin::JsonWriter& json, const std::string& chatbot_id,
                    const vora_plugin::Map& pipeline_config) const;

  vora_plugin::PipelineHandler& handler_;
  UsageMeter* usage_meter_ = nullptr;
  BlockingPool& blocking_;
  PluginModules::Plugins& plugins_;
  PluginModules& modules_;
  ConfigSource source_;
  HostConfig current_;
  bool reloading_ = false;
  Publish publish_;  // empty unless the host follows configuration versions
  RecordApply record_apply_;
  CheckBuild check_build_;
  std::shared_ptr<PluginContext> plugin_context_;
  bool file_reloads_publish_ = false;
  std::optional<boost::asio::steady_timer> turn_;  // wakes published versions waiting for a reload
};

}  // namespace chat_host
