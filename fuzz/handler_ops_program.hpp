// One run of the handler-operations fuzz target: the input bytes are read as
// a program of handler operations on one io_context, with plugins whose builds
// can fail, yield no pipeline or wait on gates. Operations are started with
// co_spawn and the loop is stepped with poll_one/poll, so several of them can
// be suspended at once. After every step the registries are checked:
//
// - every pair in a chatbot's key set starts with that chatbot's id;
// - every cached pipeline is in its chatbot's key set, is not null, and was
//   built from that chatbot's configuration for a model of that key;
// - a deleted chatbot has no cached pipeline once no operation that could
//   build it is in flight, and no chatbot without a configuration and a
//   builder has one at any time;
// - a cache hit of aget_pipeline logs nothing and returns the cached pipeline.
//
// Operations that never raise ordinary errors (delete_chatbot, update_chatbots,
// the rebuild steps, the plugin hooks) abort when they do; the getters may
// raise their ValueError and create_chatbot the library's errors. A cancelled
// operation may end with any error.
#pragma once

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "records_program.hpp"
#include "vora_plugin/config/app_config.hpp"
#include "vora_plugin/host/log_capture.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace vora_plugin::fuzzing {

namespace handler_ops_detail {

namespace asio = boost::asio;

inline constexpr std::string_view kTarget = "fuzz_handler_ops";

[[noreturn]] inline void fail(std::string_view what) { violation(kTarget, what); }

inline constexpr std::array<std::string_view, 3> kChatbots{"c0", "c1", "c2"};
// Model ids that the operations ask for.
inline constexpr std::array<std::string_view, 7> kModelIds{"m0", "m1",        "m2", "7",
                                                           "mN", "model-one", "zz"};
// Model names that the builds receive, and that gates, failures and null
// results are set for.
inline constexpr std::array<std::string_view, 5> kModelNames{"m0", "model-one", "m2", "7",
                                                             "m0-dup"};

// The model names that a pipeline cached under a model id may have been built for.
inline bool model_fits_key(std::string_view model_id, std::string_view model_name) {
  if (model_id == "m0") return model_name == "m0" || model_name == "m0-dup";
  if (model_id == "m1") return model_name == "model-one";
  if (model_id == "m2") return model_name == "m2";
  if (model_id == "7") return model_name == "7";
  return false;
}

// What the test plugins do when they build, per model name.
struct BuildControl {
  explicit BuildControl(asio::io_context& io_context) : io(io_context) {}

  asio::io_context& io;
  std::set<std::string, std::less<>> gated;
  std::set<std::string, std::less<>> failing;
  std::set<std::string, std::less<>> null_result;
  std::map<std::string, std::deque<std::shared_ptr<asio::steady_timer>>, std::less<>> waiters;
  int suspended = 0;

  void release_one(std::string_view model) {
    auto it = waiters.find(model);
    if (it == waiters.end() || it->second.empty()) return;
    it->second.front()->cancel();
    it->second.pop_front();
  }
  void release_all() {
    for (auto& [model, queue] : waiters) {
      for (auto& timer : queue) timer->cancel();
      queue.clear();
    }
  }
  bool anyone_waiting() const {
    for (const auto& [model, queue] : waiters) {
      if (!queue.empty()) return true;
    }
    return false;
  }
};

// What the test plugins build: the chatbot (from the "owner" key of its
// configuration) and the model name it was built for.
struct OpsPipeline : host::Pipeline {
  VORA_CLASS(OpsPipeline, "fuzz.handler_ops", host::Pipeline)
  OpsPipeline(std::string owner_, std::string model_name_)
      : owner(std::move(owner_)), model_name(std::move(model_name_)) {}
  std::string owner;
  std::string model_name;
};

// A plugin of pipeline type "A" driven by a BuildControl.
class OpsPlugin : public PipelineBuilderPlugin<Map, FuzzPreset> {
 public:
  VORA_CLASS(OpsPlugin, "fuzz.handler_ops", PipelineBuilderPlugin<Map, FuzzPreset>)
  static void define_class_attributes(const Class& cls) {
    cls.set_attr(plugin_attr::name, "A");
    cls.set_attr(plugin_attr::preset_config_class, record_class<FuzzPreset>());
  }

  explicit OpsPlugin(BuildControl& control) : control_(&control) {}

  Map build_initial_state(const Map& request_config, const Map&, const Map&) override {
    return request_config;
  }

  asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map config) override {
    BuildControl& control = *control_;
    const std::string model = to_text(config.get("model_name"));
    const std::string owner = to_text(config.get("owner"));
    check_config(config, model);
    if (control.gated.contains(model)) {
      auto timer = std::make_shared<asio::steady_timer>(control.io, std::chrono::hours(24));
      control.waiters[model].push_back(timer);
      struct Suspended {
        int& count;
        explicit Suspended(int& c) : count(c) { ++count; }
        ~Suspended() { --count; }
      } suspended(control.suspended);
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (control.failing.contains(model)) throw std::runtime_error("build failed for " + model);
    if (control.null_result.contains(model)) co_return nullptr;
    co_return std::make_shared<OpsPipeline>(owner, model);
  }

 private:
  // The per-model configuration that the handler hands to `build`.
  static void check_config(const Map& config, const std::string& model) {
    if (!config.contains("owner")) fail("build received a configuration without its owner");
    const Value* kwargs = config.find("model_kwargs");
    const Value* env = config.find("model_env_kwargs");
    if (kwargs == nullptr || !kwargs->is_map() || env == nullptr || !env->is_map()) {
      fail("build received no model_kwargs or model_env_kwargs map");
    }
    const Value api_key = config.get("api_key");
    if (model == "m2") {
      if (!(api_key == "secret")) fail("build of m2 received no api_key from its credentials");
    } else if (!api_key.is_null()) {
      fail("build received an api_key without credentials");
    }
  }

  BuildControl* control_;
};

// The same plugin serving pipeline type "B".
class OpsPluginB : public OpsPlugin {
 public:
  VORA_CLASS(OpsPluginB, "fuzz.handler_ops", OpsPlugin)
  static void define_class_attributes(const Class& cls) { cls.set_attr(plugin_attr::name, "B"); }
  using OpsPlugin::OpsPlugin;
};

// The JSON of chatbot `chatbot`'s definition for one variant byte, or an
// empty string when the variant leaves the chatbot out of the configuration.
//   bits 0-1: type "A" (0, 1), "B" (2), "X" without a plugin (3)
//   bits 2-4: which of the models m0, m1 (named model-one), m2 are listed
//   bits 5-7: 0-2 well formed; 3 extra entries (numeric id 7, a second m0,
//             an empty and a null id, an entry whose env kwargs are null);
//             4 lmrp_catalogs or "type" missing; 5 supported_models a list or
//             an entry that is not a map; 6 pipeline null, empty or missing;
//             7 left out
inline std::string definition_json(std::string_view chatbot, std::uint8_t variant) {
  const unsigned type_bits = variant & 3u;
  const unsigned mask = (variant >> 2) & 7u;
  const unsigned shape = variant >> 5;
  if (shape == 7) return "";
  if (shape == 6) {
    if (mask >= 4) return "{}";
    return (mask & 1u) ? R"({"pipeline": null})" : R"({"pipeline": {}})";
  }
  const std::string type = type_bits < 2 ? "A" : type_bits == 2 ? "B" : "X";

  std::vector<std::string> entries;
  if (mask & 1u) entries.emplace_back(R"("k0": {"name": "m0"})");
  if (mask & 2u) {
    entries.emplace_back(
        R"("k1": {"model_id": "m1", "name": "model-one", "model_kwargs": {"t": 1}})");
  }
  if (mask & 4u) {
    entries.emplace_back(R"("k2": {"name": "m2", "model_env_kwargs": {"credentials": "secret"}})");
  }
  if (shape == 3) {
    entries.emplace_back(R"("k7": {"model_id": 7})");
    entries.emplace_back(R"("kd": {"model_id": "m0", "name": "m0-dup"})");
    entries.emplace_back(R"("ke": {"model_id": "", "name": "mE"})");
    entries.emplace_back(R"("kz": {"model_id": null, "name": "zz"})");
    entries.emplace_back(R"("kn": {"name": "mN", "model_env_kwargs": null})");
  }
  if (shape == 5 && (mask & 1u)) entries.emplace_back(R"("kx": 5)");

  std::string models;
  if (shape == 5 && !(mask & 1u)) {
    models = R"([{"name": "m0"}])";
  } else {
    models = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) models += ", ";
      models += entries[i];
    }
    models += "}";
  }

  std::string out = R"({"pipeline": {)";
  if (!(shape == 4 && (mask & 1u))) out += R"("type": ")" + type + R"(", )";
  out += R"("config": {"pipeline_preset_id": "p", "owner": ")" + std::string(chatbot) +
         R"(", "use_docproc": true, "max_file_size": 10, "supported_models": )" + models +
         R"(}, "prompt_builder_catalogs": null)";
  if (!(shape == 4 && !(mask & 1u))) out += R"(, "lmrp_catalogs": null)";
  out += "}}";
  return out;
}

// An AppConfig holding the given definitions.
inline AppConfig app_config_of(const std::vector<std::pair<std::string_view, std::uint8_t>>& defs) {
  std::string json = R"({"chatbots": {)";
  bool first = true;
  std::set<std::string_view> seen;
  for (const auto& [chatbot, variant] : defs) {
    if (!seen.insert(chatbot).second) continue;
    const std::string definition = definition_json(chatbot, variant);
    if (definition.empty()) continue;
    if (!first) json += ", ";
    first = false;
    json += "\"" + std::string(chatbot) + "\": " + definition;
  }
  json += R"(}, "user_chatbots": {}})";
  return load_app_config(json);
}

// Reads the program's bytes; past the end every read yields zero.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const noexcept { return pos_ >= size_; }
  std::uint8_t next() noexcept { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

enum class OpKind {
  create,
  update,
  remove,
  aget_pipeline,
  aget_builder,
  async_rebuild_plugin,
  async_rebuild_pipeline,
  initialize_plugin,
  cleanup_plugins,
};

// One operation started with co_spawn.
struct Op {
  OpKind kind;
  std::string label;
  std::set<std::string, std::less<>> chatbots;  // chatbots it may build
  bool all_chatbots = false;
  bool done = false;
  bool cancelled = false;
  std::exception_ptr error;
  asio::cancellation_signal signal;

  bool touches(std::string_view chatbot) const {
    return all_chatbots || chatbots.find(chatbot) != chatbots.end();
  }
};

using H = PipelineHandler;

class Program {
 public:
  Program() = default;

  void run(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    setup(in);
    for (int steps = 0; steps < 256 && !in.done(); ++steps) {
      step(in);
      check();
      logs_.clear();
    }
    drain();
    check();
  }

 private:
  // ---- Set-up: a handler from three definitions, plugins A and B ----------

  void setup(Reader& in) {
    const std::uint8_t v0 = in.next();
    const std::uint8_t v1 = in.next();
    const std::uint8_t v2 = in.next();
    construct({{"c0", v0}, {"c1", v1}, {"c2", v2}});
    if (handlers_.empty()) handlers_.push_back(std::make_unique<H>(AppConfig{}, nullptr));
    start_initialize(false);
    start_initialize(true);
    settle();
    check();
  }

  void construct(const std::vector<std::pair<std::string_view, std::uint8_t>>& defs) {
    AppConfig config = app_config_of(defs);
    std::unique_ptr<H> handler;
    const auto error = capture([&] { handler = std::make_unique<H>(config, nullptr); });
    if (error) {
      if (!is_library_error(error)) fail("construction raised: " + describe(error));
      return;
    }
    handlers_.push_back(std::move(handler));
  }

  H& handler() { return *handlers_.back(); }

  // Runs every ready handler, checking the registries after each.
  void settle() {
    if (io_.stopped()) io_.restart();
    while (io_.poll_one() > 0) {
      check();
      if (io_.stopped()) io_.restart();
    }
  }

  // ---- One step of the program --------------------------------------------

  static std::string_view chatbot(Reader& in) { return kChatbots[in.next() % kChatbots.size()]; }
  static std::string_view model_id(Reader& in) { return kModelIds[in.next() % kModelIds.size()]; }
  static std::string_view model_name(Reader& in) {
    return kModelNames[in.next() % kModelNames.size()];
  }

  static void toggle(std::set<std::string, std::less<>>& set, std::string_view name) {
    auto it = set.find(name);
    if (it == set.end()) {
      set.emplace(name);
    } else {
      set.erase(it);
    }
  }

  void step(Reader& in) {
    switch (in.next() % 21) {
      case 0: {
        const std::string_view c = chatbot(in);
        const std::uint8_t variant = in.next();
        Op& op = start(OpKind::create, "create_chatbot", {std::string(c)});
        spawn(op, do_create(app_config_of({{c, variant}}), std::string(c)));
        break;
      }
      case 1: {
        const std::size_t n = in.next() % 3 + 1;
        std::vector<std::string> ids;
        std::vector<std::pair<std::string_view, std::uint8_t>> defs;
        for (std::size_t i = 0; i < n; ++i) {
          const std::string_view c = chatbot(in);
          ids.emplace_back(c);
          defs.emplace_back(c, in.next());
        }
        Op& op = start(OpKind::update, "update_chatbots", {ids.begin(), ids.end()});
        spawn(op, do_update(app_config_of(defs), std::move(ids)));
        break;
      }
      case 2: {
        const std::string c(chatbot(in));
        Op& op = start(OpKind::remove, "delete_chatbot", {});
        spawn(op, do_delete(c));
        break;
      }
      case 3: {
        const std::string c(chatbot(in));
        const std::string m(model_id(in));
        Op& op = start(OpKind::aget_pipeline, "aget_pipeline", {c});
        spawn(op, do_aget_pipeline(c, m));
        break;
      }
      case 4: {
        const std::string c(chatbot(in));
        Op& op = start(OpKind::aget_builder, "aget_pipeline_builder", {c});
        spawn(op, do_aget_builder(c));
        break;
      }
      case 5:
        get_builder(std::string(chatbot(in)));
        break;
      case 6: {
        const std::string c(chatbot(in));
        const auto error = capture([&] { handler()._try_rebuild_plugin(c); });
        if (error) fail("_try_rebuild_plugin raised: " + describe(error));
        break;
      }
      case 7: {
        const std::string c(chatbot(in));
        Op& op = start(OpKind::async_rebuild_plugin, "_async_rebuild_plugin", {c});
        spawn(op, handler()._async_rebuild_plugin(c));
        break;
      }
      case 8: {
        const std::string c(chatbot(in));
        const std::string m(model_id(in));
        Op& op = start(OpKind::async_rebuild_pipeline, "_async_rebuild_pipeline", {c});
        spawn(op, handler()._async_rebuild_pipeline(c, m));
        break;
      }
      case 9:
        toggle(control_.gated, model_name(in));
        break;
      case 10:
        control_.release_one(model_name(in));
        break;
      case 11:
        control_.release_all();
        break;
      case 12:
        toggle(control_.failing, model_name(in));
        break;
      case 13:
        toggle(control_.null_result, model_name(in));
        break;
      case 14:
        if (io_.stopped()) io_.restart();
        io_.poll_one();
        break;
      case 15:
        settle();
        break;
      case 16: {
        std::vector<Op*> running;
        for (auto& op : ops_) {
          if (!op->done) running.push_back(op.get());
        }
        const std::uint8_t pick = in.next();
        if (running.empty()) break;
        Op* op = running[pick % running.size()];
        op->cancelled = true;
        op->signal.emit(asio::cancellation_type::terminal);
        break;
      }
      case 17:
        start_initialize((in.next() & 1u) != 0);
        break;
      case 18: {
        const std::uint8_t v0 = in.next();
        const std::uint8_t v1 = in.next();
        const std::uint8_t v2 = in.next();
        construct({{"c0", v0}, {"c1", v1}, {"c2", v2}});
        break;
      }
      case 19:
        lookups(std::string(chatbot(in)));
        break;
      default: {
        Op& op = start(OpKind::cleanup_plugins, "acleanup_plugins", {});
        spawn(op, H::acleanup_plugins(handler()));
        break;
      }
    }
  }

  Op& start(OpKind kind, std::string label, std::set<std::string, std::less<>> chatbots) {
    auto op = std::make_unique<Op>();
    op->kind = kind;
    op->label = std::move(label);
    op->chatbots = std::move(chatbots);
    ops_.push_back(std::move(op));
    return *ops_.back();
  }

  void spawn(Op& op, asio::awaitable<void> task) {
    Op* target = &op;
    asio::co_spawn(
        io_, std::move(task),
        asio::bind_cancellation_slot(op.signal.slot(), [this, target](std::exception_ptr e) {
          target->done = true;
          target->error = e;
          classify(*target);
        }));
  }

  void start_initialize(bool type_b) {
    std::shared_ptr<OpsPlugin> plugin =
        type_b ? std::make_shared<OpsPluginB>(control_) : std::make_shared<OpsPlugin>(control_);
    plugins_.insert(plugin.get());
    keep_.push_back(plugin);
    Op& op = start(OpKind::initialize_plugin, "ainitialize_plugin", {});
    op.all_chatbots = true;
    spawn(op, H::ainitialize_plugin(handler(), plugin));
  }

  // An error that ended an operation: what each kind may raise.
  void classify(const Op& op) {
    if (!op.error || op.cancelled) return;
    switch (op.kind) {
      case OpKind::create:
        if (is_library_error(op.error)) return;
        break;
      case OpKind::aget_pipeline:
        if (is_not_found(op.error, "Pipeline for chatbot `")) return;
        break;
      case OpKind::aget_builder:
        if (is_not_found(op.error, "Pipeline builder for chatbot `")) return;
        break;
      default:
        break;
    }
    fail(op.label + " raised: " + describe(op.error));
  }

  static bool is_not_found(const std::exception_ptr& error, std::string_view prefix) {
    try {
      std::rethrow_exception(error);
    } catch (const ValidationError&) {
      return false;
    } catch (const ValueError& e) {
      const std::string_view what = e.what();
      return what.starts_with(prefix) && what.ends_with("not found and could not be rebuilt");
    } catch (...) {
      return false;
    }
  }

  // ---- The operations, wrapped so that they own their arguments ------------

  asio::awaitable<void> do_create(AppConfig config, std::string c) {
    co_await handler().create_chatbot(std::move(config), std::move(c));
  }

  asio::awaitable<void> do_update(AppConfig config, std::vector<std::string> ids) {
    co_await handler().update_chatbots(std::move(config), std::move(ids));
  }

  asio::awaitable<void> do_delete(std::string c) {
    co_await handler().delete_chatbot(c);
    // delete_chatbot never suspends: nothing else ran since it began.
    if (H::_chatbot_configs.contains(c) || H::_builders.contains(c) ||
        H::_chatbot_pipeline_keys.contains(c)) {
      fail("delete_chatbot left the chatbot registered");
    }
    for (const auto& [key, pipeline] : H::_pipeline_cache) {
      if (key.chatbot_id == c) fail("delete_chatbot left a pipeline of the chatbot cached");
    }
    deleted_.insert(c);
  }

  asio::awaitable<void> do_aget_pipeline(std::string c, std::string m) {
    auto hit = H::_pipeline_cache.find(PipelineKeyView{c, m});
    const H::PipelinePtr expected = hit == H::_pipeline_cache.end() ? nullptr : hit->second;
    logs_.clear();
    H::PipelinePtr got;
    try {
      got = co_await handler().aget_pipeline(c, m);
    } catch (...) {
      if (expected) fail("aget_pipeline raised on a cache hit");
      throw;
    }
    if (expected) {
      if (!logs_.records().empty()) fail("a cache hit of aget_pipeline logged");
      if (got != expected) fail("a cache hit of aget_pipeline returned another pipeline");
    }
    auto now = H::_pipeline_cache.find(PipelineKeyView{c, m});
    if (now == H::_pipeline_cache.end() || now->second != got) {
      fail("aget_pipeline returned a pipeline that is not the cached one");
    }
    check_pipeline(got, c, m);
  }

  asio::awaitable<void> do_aget_builder(std::string c) {
    const H::PluginPtr builder = co_await handler().aget_pipeline_builder(c);
    check_builder(builder, c);
  }

  void get_builder(const std::string& c) {
    H::PluginPtr builder;
    const auto error = capture([&] { builder = handler().get_pipeline_builder(c); });
    if (error) {
      if (!is_not_found(error, "Pipeline builder for chatbot `")) {
        fail("get_pipeline_builder raised: " + describe(error));
      }
      return;
    }
    check_builder(builder, c);
  }

  void check_builder(const H::PluginPtr& builder, const std::string& c) {
    if (!builder || !plugins_.contains(builder.get())) fail("a builder getter returned no plugin");
    auto now = H::_builders.find(c);
    if (now == H::_builders.end() || now->second != builder) {
      fail("a builder getter returned a plugin that is not the chatbot's builder");
    }
  }

  void lookups(const std::string& c) {
    H& h = handler();
    const bool known = H::_chatbot_configs.contains(c);
    auto expect = [&](const std::exception_ptr& error, bool allowed, std::string_view what) {
      if (error && !allowed) fail(std::string(what) + " raised: " + describe(error));
    };
    Map config;
    const auto config_error = capture([&] { config = h.get_pipeline_config(c); });
    expect(config_error, !known && is_error<ValueError>(config_error), "get_pipeline_config");
    if (known && !config.same_as(H::_chatbot_configs.find(c)->second->pipeline_config)) {
      fail("get_pipeline_config is not the stored map");
    }
    const auto type_error = capture([&] { (void)h.get_pipeline_type(c); });
    expect(type_error, !known && is_error<KeyError>(type_error), "get_pipeline_type");
    const auto docproc_error = capture([&] { (void)h.get_use_docproc(c); });
    expect(docproc_error, is_error<ValueError>(docproc_error) || is_error<KeyError>(docproc_error),
           "get_use_docproc");
    const auto size_error = capture([&] { (void)h.get_max_file_size(c); });
    expect(size_error, !known && is_error<ValueError>(size_error), "get_max_file_size");
  }

  static void check_pipeline(const H::PipelinePtr& pipeline, std::string_view c,
                             std::string_view m) {
    const auto* built = dynamic_cast<const OpsPipeline*>(pipeline.get());
    if (built == nullptr) fail("a cached pipeline is null or not one the plugins built");
    if (built->owner != c) fail("a pipeline of another chatbot is cached under this chatbot");
    if (!model_fits_key(m, built->model_name)) {
      fail("the pipeline cached under (" + std::string(c) + ", " + std::string(m) +
           ") was built for model " + built->model_name);
    }
  }

  // ---- Invariants -----------------------------------------------------------

  void check() {
    for (const auto& [c, keys] : H::_chatbot_pipeline_keys) {
      for (const auto& key : keys) {
        if (key.chatbot_id != c) {
          fail("the key set of `" + c.str() + "` holds a key of `" + key.chatbot_id.str() + "`");
        }
      }
    }
    for (const auto& [key, pipeline] : H::_pipeline_cache) {
      auto keys = H::_chatbot_pipeline_keys.find(key.chatbot_id);
      if (keys == H::_chatbot_pipeline_keys.end() || !keys->second.contains(key)) {
        fail("the pipeline cached under (" + key.chatbot_id.str() + ", " + key.model_id.str() +
             ") is not in its chatbot's key set");
      }
      check_pipeline(pipeline, key.chatbot_id, key.model_id);
      if (!H::_chatbot_configs.contains(key.chatbot_id) && !H::_builders.contains(key.chatbot_id)) {
        fail("a pipeline is cached for `" + key.chatbot_id.str() +
             "`, which has neither a configuration nor a builder");
      }
    }
    for (auto it = deleted_.begin(); it != deleted_.end();) {
      // Registered again since it was deleted: no longer a deleted chatbot.
      if (H::_chatbot_configs.contains(*it) || H::_builders.contains(*it)) {
        it = deleted_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& c : deleted_) {
      bool building = false;
      for (const auto& op : ops_) building = building || (!op->done && op->touches(c));
      if (building) continue;
      for (const auto& [key, pipeline] : H::_pipeline_cache) {
        if (key.chatbot_id == c) fail("the deleted chatbot `" + c + "` has a cached pipeline");
      }
    }
    for (const auto& [c, builder] : H::_builders) {
      if (!builder || !plugins_.contains(builder.get()))
        fail("a registered builder is not a plugin");
    }
    for (const auto& [type, plugin] : H::_plugins) {
      if (!plugin || plugin->name() != type) fail("a plugin is registered under another name");
    }
  }

  // ---- The end: open every gate and let every operation finish --------------

  void drain() {
    control_.gated.clear();
    for (int round = 0;; ++round) {
      control_.release_all();
      settle();
      bool pending = false;
      for (const auto& op : ops_) pending = pending || !op->done;
      if (!pending) break;
      if (!control_.anyone_waiting() || round > 64) {
        fail("operations never completed once every gate was open");
      }
    }
    if (control_.suspended != 0) fail("a build is still suspended after every operation ended");
  }

  asio::io_context io_;
  BuildControl control_{io_};
  host::LogCapture logs_;
  std::vector<std::unique_ptr<H>> handlers_;
  std::set<const PipelineBuilder*> plugins_;
  std::vector<std::shared_ptr<OpsPlugin>> keep_;
  std::list<std::unique_ptr<Op>> ops_;
  std::set<std::string, std::less<>> deleted_;
};

}  // namespace handler_ops_detail

// Runs one program; the registries are empty before and after.
inline void run_handler_ops_program(const std::uint8_t* data, std::size_t size) {
  PipelineHandler::reset_registries_for_testing();
  {
    handler_ops_detail::Program program;
    program.run(data, size);
    PipelineHandler::reset_registries_for_testing();
  }
}

}  // namespace vora_plugin::fuzzing
