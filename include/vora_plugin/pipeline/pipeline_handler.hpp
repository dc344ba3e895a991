/// @file
/// The pipeline handler: the plugin handler of pipeline-builder plugins.
///
/// It reads the chatbot definitions of an AppConfig, builds one pipeline per
/// chatbot and supported model through the plugin registered for the chatbot's
/// pipeline type, caches them under (chatbot id, model id), answers look-ups,
/// rebuilds missing entries on demand, and keeps its registries in step when
/// chatbots are created, deleted or updated.
///
/// Threading: every operation runs on the host's event loop (one thread, or a
/// strand). Nothing takes a lock. Asynchronous operations suspend only where they
/// await a plugin's `build` or `cleanup`; while one is suspended others may run
/// and see its partial work, which is why the getters test the registries again
/// after every rebuild.
///
/// Arguments: the getters that take `std::string_view` read the ids when they
/// are called and copy them before any suspension, so temporaries and buffers
/// the caller changes afterwards are safe. A hit is looked up at the call; the
/// awaitable then yields what was found.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vora_plugin/config/app_config.hpp"
#include "vora_plugin/core/record.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"
#include "vora_plugin/host/pipeline.hpp"
#include "vora_plugin/host/plugin.hpp"
#include "vora_plugin/host/services.hpp"
#include "vora_plugin/pipeline/pipeline_builder.hpp"
#include "vora_plugin/pipeline/pipeline_key.hpp"
#include "vora_plugin/pipeline/pipeline_stats.hpp"

namespace vora_plugin {

class BaseChatHistoryStorage;

/// One chatbot's pipeline settings, read from its definition's `pipeline` map.
struct VORA_PLUGIN_EXPORT ChatbotConfig {
  static constexpr ConfigDict model_config{.arbitrary_types_allowed = true};

  std::string pipeline_type;  ///< equals the `name` of the plugin that builds it
  Map pipeline_config;        ///< the definition's "config" map itself
  PromptBuilderCatalogs prompt_builder_catalogs;
  LMRequestProcessorCatalogs lmrp_catalogs;

  static const Schema<ChatbotConfig>& schema();
};

/// The preset and the model entries of one chatbot.
struct VORA_PLUGIN_EXPORT PipelinePresetConfig {
  std::string preset_id;
  std::vector<Map> supported_models;  ///< one model entry per supported model, in order

  static const Schema<PipelinePresetConfig>& schema();
};

/// Presets by chatbot id, in the order the chatbots were read.
using ChatbotPresetMap = std::vector<std::pair<InternedString, PipelinePresetConfig>>;

/// The chatbots to build for one pipeline type. Every mapping made by one
/// construction shares that construction's preset map, which lists the chatbots
/// of every type.
struct VORA_PLUGIN_EXPORT ChatbotPresetMapping {
  std::string pipeline_type;
  std::shared_ptr<const ChatbotPresetMap> chatbot_preset_map;
};

namespace detail {

/// An awaitable that yields an object already at hand: what a getter returns
/// on a hit, so that nothing of the caller's arguments is kept.
template <class T>
boost::asio::awaitable<T> ready(T value) {
  co_return value;
}

/// Everything the handler keeps class-wide: its six registries and its counters.
/// Internal; `PipelineHandler` names each registry.
struct VORA_PLUGIN_EXPORT HandlerRegistries {
  IdMap<ChatbotPresetMapping> activated_configs;
  IdMap<std::shared_ptr<const ChatbotConfig>> chatbot_configs;
  IdMap<std::shared_ptr<PipelineBuilder>> builders;
  OrderedStringMap<std::shared_ptr<PipelineBuilder>> plugins;
  PipelineCache pipeline_cache;
  IdMap<PipelineKeySet> chatbot_pipeline_keys;
  PipelineHandlerStats counters;  ///< sizes are filled in by `PipelineHandler::stats()`

  /// Empties everything and gives the tables' memory back.
  void reset() { *this = HandlerRegistries(); }
};

}  // namespace detail

class VORA_PLUGIN_EXPORT PipelineHandler : public host::PluginHandler {
 public:
  VORA_CLASS(PipelineHandler, "vora_plugin.pipeline.pipeline_handler", host::PluginHandler)
  using plugin_type = PipelineBuilder;
  using PluginPtr = std::shared_ptr<PipelineBuilder>;
  using PipelinePtr = std::shared_ptr<host::Pipeline>;

  // ---- Object fields ----
  std::shared_ptr<const AppConfig> app_config;
  std::shared_ptr<BaseChatHistoryStorage> chat_history_storage;

  // ---- Class-wide registries, shared by every handler object ----
  /// Internal: hosts read them for diagnostics only and change them only through
  /// the operations below. Each name refers to a member of the one registry set.
  static detail::HandlerRegistries _registries;
  static inline detail::IdMap<ChatbotPresetMapping>& _activated_configs =
      _registries.activated_configs;
  static inline detail::IdMap<std::shared_ptr<const ChatbotConfig>>& _chatbot_configs =
      _registries.chatbot_configs;
  static inline detail::IdMap<PluginPtr>& _builders = _registries.builders;
  static inline detail::OrderedStringMap<PluginPtr>& _plugins = _registries.plugins;
  static inline PipelineCache& _pipeline_cache = _registries.pipeline_cache;
  static inline detail::IdMap<PipelineKeySet>& _chatbot_pipeline_keys =
      _registries.chatbot_pipeline_keys;

  /// Stores both objects, then reads every chatbot definition of `app_config`
  /// (`_prepare_pipelines`). A fault in a definition leaves the constructor with
  /// that error (KeyError, TypeError, ValidationError); chatbots read before it
  /// stay registered. Nothing is built yet.
  PipelineHandler(std::shared_ptr<const AppConfig> app_config,
                  std::shared_ptr<BaseChatHistoryStorage> chat_history_storage);
  PipelineHandler(AppConfig app_config,
                  std::shared_ptr<BaseChatHistoryStorage> chat_history_storage);

  // ---- Hooks of the plugin framework ----

  /// The services offered to plugins: the AppConfig, read-only (a plugin asks
  /// for `service<const AppConfig>()`), then the BaseChatHistoryStorage.
  static host::ServiceMap create_injections(PipelineHandler& instance);
  /// Does nothing; all work happens in `ainitialize_plugin`.
  static void initialize_plugin(PipelineHandler& instance, PluginPtr plugin);
  /// Registers the plugin under its name and builds, one after the other, the
  /// pipelines of every chatbot of its pipeline type. A failing chatbot is
  /// logged and skipped; cancellation passes.
  static boost::asio::awaitable<void> ainitialize_plugin(PipelineHandler& instance,
                                                         PluginPtr plugin);
  /// Awaits every registered plugin's `cleanup` in registration order; a failing
  /// cleanup is logged and the others still run. The registries stay as they are.
  static boost::asio::awaitable<void> acleanup_plugins(PipelineHandler& instance);

  // ---- Configuration look-ups (never suspend) ----

  /// Throws ValueError "Pipeline configuration for chatbot `{id}` not found".
  void _validate_pipeline(std::string_view chatbot_id) const;
  /// The chatbot's stored pipeline configuration map itself. Throws ValueError.
  Map get_pipeline_config(std::string_view chatbot_id) const;
  /// The chatbot's pipeline type. Throws KeyError for an unknown chatbot.
  std::string get_pipeline_type(std::string_view chatbot_id) const;
  /// "use_docproc" of the configuration, as stored. ValueError for an unknown
  /// chatbot, KeyError when the configuration lacks the key.
  Value get_use_docproc(std::string_view chatbot_id) const;
  /// "max_file_size" of the configuration as stored, or null. ValueError for an
  /// unknown chatbot.
  Value get_max_file_size(std::string_view chatbot_id) const;
  /// The chatbot's stored settings, or null for an unknown chatbot: the look-up
  /// the getters above make, without their exceptions, for a host that asks
  /// about many chatbots. The settings stay valid while the caller holds them.
  std::shared_ptr<const ChatbotConfig> find_chatbot_config(std::string_view chatbot_id) const;

  // ---- Retrieval with rebuild ----

  /// The chatbot's builder; registers it again from the stored configuration
  /// when missing (building no pipeline). Throws ValueError when that fails.
  PluginPtr get_pipeline_builder(std::string_view chatbot_id);
  /// The chatbot's builder; rebuilds it with all its pipelines when missing.
  /// Throws ValueError when that fails. Keeps nothing of its argument.
  boost::asio::awaitable<PluginPtr> aget_pipeline_builder(std::string_view chatbot_id);
  /// The cached pipeline of the chatbot and model. A hit costs one hash look-up
  /// and allocates nothing; a miss interns the ids (copying only ids the
  /// registries do not know), rebuilds (only that pipeline when the chatbot has
  /// a builder) and tests the cache again. Throws ValueError when the pipeline
  /// is still missing. Keeps nothing of its arguments.
  boost::asio::awaitable<PipelinePtr> aget_pipeline(std::string_view chatbot_id,
                                                    std::string_view model_id) {
    // Inline, so that a hit costs no call into the library.
    if (PipelinePtr hit = cached_pipeline(chatbot_id, model_id)) {
      return detail::ready(std::move(hit));
    }
    return _aget_miss(chatbot_id, model_id);
  }

  /// The hit of `aget_pipeline` without its awaitable: the cached pipeline of
  /// the chatbot and model (counted as a hit), or null. For a host that tries
  /// the cache before it awaits a rebuild. Never rebuilds, never allocates.
  static PipelinePtr cached_pipeline(std::string_view chatbot_id, std::string_view model_id) {
    auto hit = _pipeline_cache.find(PipelineKeyView{chatbot_id, model_id});
    if (hit == _pipeline_cache.end()) return nullptr;
    ++_registries.counters.cache_hits;
    return hit->second;
  }

  /// True when the pipeline of the chatbot and model is cached. Never rebuilds.
  static bool has_cached_pipeline(std::string_view chatbot_id, std::string_view model_id) {
    return _pipeline_cache.contains(PipelineKeyView{chatbot_id, model_id});
  }

  // ---- Chatbot lifecycle ----

  // The lifecycle operations read only the configuration they are given; they
  // do not replace the handler's `app_config` (a host that wants plugins to see
  // the new configuration assigns it).

  /// Registers one chatbot from `app_config` and builds its pipelines. Errors of
  /// the definition (KeyError, TypeError, ValidationError) reach the caller,
  /// with the changes made before them kept.
  boost::asio::awaitable<void> create_chatbot(AppConfig app_config, std::string chatbot_id);
  /// Forgets the chatbot and drops its cached pipelines. Never fails, never suspends.
  boost::asio::awaitable<void> delete_chatbot(std::string chatbot_id);
  /// Reads the listed chatbots again from `app_config`, one after the other:
  /// drops pipelines of models no longer listed and rebuilds the listed ones.
  /// Each chatbot's errors are logged; cancellation ends the whole update.
  boost::asio::awaitable<void> update_chatbots(AppConfig app_config,
                                               std::vector<std::string> chatbot_ids);

  /// The handler's counters and registry sizes at this moment. Never fails,
  /// never suspends, allocates nothing.
  static PipelineHandlerStats stats() noexcept;

  /// Empties the six registries and the counters, giving their memory back. Only
  /// for tests, fuzzers and benchmarks, which need a clean process state; no
  /// operation of the library calls it.
  static void reset_registries_for_testing();

  // ==== Internal steps ====
  // The steps the operations above are made of. They are public so that the
  // handler's own source files and tests reach them; hosts and plugins call
  // the operations above instead.

  /// Writes the chatbot's catalogs onto the plugin, registers it as the
  /// chatbot's builder and builds and caches one pipeline per model entry, one
  /// after the other. A failing model is logged and skipped. Throws KeyError,
  /// before changing anything, when the chatbot has no stored configuration.
  /// Borrows the entries until it completes.
  static boost::asio::awaitable<void> _build_plugin(PipelineHandler& instance,
                                                    InternedString chatbot_id,
                                                    std::span<const Value> supported_models,
                                                    PluginPtr plugin);

  /// Rebuild steps used by the getters. They raise no ordinary error: failures
  /// are logged as warnings and whatever was changed stays changed.
  void _try_rebuild_plugin(std::string_view chatbot_id);
  /// The miss paths of the getters, on interned copies of the ids; they throw
  /// the getters' ValueError.
  boost::asio::awaitable<PluginPtr> _aget_missing_builder(InternedString chatbot_id);
  boost::asio::awaitable<PipelinePtr> _aget_missing_pipeline(InternedString chatbot_id,
                                                             InternedString model_id);
  // Counts the miss and starts `_aget_missing_pipeline`.
  boost::asio::awaitable<PipelinePtr> _aget_miss(std::string_view chatbot_id,
                                                 std::string_view model_id);
  boost::asio::awaitable<void> _async_rebuild_plugin(std::string chatbot_id);
  boost::asio::awaitable<void> _async_rebuild_pipeline(std::string chatbot_id,
                                                       std::string model_id);

  /// Reads every chatbot definition of `app_config` into `_chatbot_configs`
  /// and, per pipeline type, `_activated_configs`.
  void _prepare_pipelines();
};

/// The model id of a model entry: its "model_id" value when the key is present
/// (even when null), otherwise its "name", otherwise null. Throws TypeError when
/// the entry is not a map.
VORA_PLUGIN_EXPORT Value model_id_of(const Value& model_entry);

/// The model entries of a pipeline configuration: the values of its
/// "supported_models" map in order, none when the key is absent. Throws
/// TypeError when "supported_models" is not a map.
VORA_PLUGIN_EXPORT std::vector<Value> supported_model_entries(const Map& pipeline_config);

}  // namespace vora_plugin
