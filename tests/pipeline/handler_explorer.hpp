// Exhaustive exploration of the handler's concurrent operations on small
// configurations.
//
// A program is a starting state (which chatbots are configured, how, and
// whether the plugin of type "A" is initialized) and up to three operations,
// started in program order. Every build of the scripted plugin is held by a
// BuildScheduler; a schedule is the sequence of decisions "start the next
// operation" or "resume operation k's held build, ending it with outcome o".
// After every decision the event loop runs until nothing is ready, so each
// decision runs exactly one operation up to its next suspension or its end,
// and one schedule is one run, replayed exactly from its text.
//
// Every schedule of every program in the bound is run (depth first, one run
// per schedule, replayed from the start at each backtrack), except schedules
// that a sleep set proves equivalent to one already run (see `independent`)
// and those that go on from a state explored before (see `Run::state`).
// The invariants are checked after every decision and at the end of each
// schedule; a violation throws `Violation` with the program and the schedule.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/build_scheduler.hpp"
#include "support/scripted_plugin.hpp"
#include "vora_plugin/config/app_config.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/host/log_capture.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace vora_plugin::testing::explorer {

namespace asio = boost::asio;
using H = PipelineHandler;

// ---- The program space ---------------------------------------------------------

inline constexpr std::array<std::string_view, 2> kChatbots{"c1", "c2"};
inline constexpr std::array<std::string_view, 2> kModels{"m1", "m2"};

// The definitions a chatbot can be given. `base` lists m1 and m2 with type A;
// the others differ from it in one way each.
enum class Def : std::uint8_t {
  base,     // type A, models m1 and m2, prompt v1
  same,     // equal in content to base: every map written in another key order
  content,  // as base, with prompt v2
  models,   // as base, listing m2 only
  type,     // as base, of type X, which no plugin serves
};
inline constexpr Def kDefs[] = {Def::base, Def::same, Def::content, Def::models, Def::type};

// How a chatbot is configured before the program starts.
enum class Start : std::uint8_t { absent, base, type };

enum class OpKind : std::uint8_t {
  initialize,    // ainitialize_plugin with a new plugin of type A
  create,        // create_chatbot(chatbot, def)
  update,        // update_chatbots({chatbot}, def)
  remove,        // delete_chatbot(chatbot)
  get_pipeline,  // aget_pipeline(chatbot, model)
  get_builder,   // aget_pipeline_builder(chatbot)
  cleanup,       // acleanup_plugins
};

struct Op {
  OpKind kind = OpKind::initialize;
  int chatbot = 0;
  Def def = Def::base;
  int model = 0;
};

struct Program {
  std::vector<Start> chatbots;  // one per chatbot of the configuration
  bool initialized = false;     // plugin A initialized (every build succeeding) before the ops
  std::vector<Op> ops;
};

// How far the enumeration goes.
struct Bound {
  int chatbots = 1;  // 1 or 2
  int ops = 2;       // operations per program, up to 3
  std::vector<Resumption> outcomes{Resumption::succeed, Resumption::fail};
  bool reduce = true;  // sleep sets and state caching; off, every schedule runs
};

// One decision of a schedule: start the next operation (op < 0), or resume
// the build that operation `op` is held in, ending it with `how`.
struct Decision {
  int op = -1;
  Resumption how = Resumption::succeed;
  friend bool operator==(const Decision&, const Decision&) = default;
};
using Schedule = std::vector<Decision>;

inline const char* def_name(Def d) {
  switch (d) {
    case Def::base:
      return "base";
    case Def::same:
      return "same";
    case Def::content:
      return "content";
    case Def::models:
      return "models";
    case Def::type:
      return "type";
  }
  return "?";
}

inline std::string describe(const Op& op) {
  const std::string c(kChatbots[static_cast<std::size_t>(op.chatbot)]);
  switch (op.kind) {
    case OpKind::initialize:
      return "ainitialize_plugin";
    case OpKind::create:
      return "create_chatbot(" + c + "," + def_name(op.def) + ")";
    case OpKind::update:
      return "update_chatbots(" + c + "," + def_name(op.def) + ")";
    case OpKind::remove:
      return "delete_chatbot(" + c + ")";
    case OpKind::get_pipeline:
      return "aget_pipeline(" + c + "," + std::string(kModels[static_cast<std::size_t>(op.model)]) +
             ")";
    case OpKind::get_builder:
      return "aget_pipeline_builder(" + c + ")";
    case OpKind::cleanup:
      return "acleanup_plugins";
  }
  return "?";
}

// "c1=base c2=absent init; create_chatbot(c1,base); delete_chatbot(c1)"
inline std::string describe(const Program& p) {
  std::string out;
  for (std::size_t i = 0; i < p.chatbots.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::string(kChatbots[i]) + "=";
    out += p.chatbots[i] == Start::absent ? "absent"
           : p.chatbots[i] == Start::base ? "base"
                                          : "type";
  }
  out += p.initialized ? " init" : " uninit";
  for (const Op& op : p.ops) out += "; " + describe(op);
  return out;
}

// "S S R0! R1+": S starts the next operation, Rk<o> resumes operation k.
inline std::string describe(const Schedule& s) {
  std::string out;
  for (const Decision& d : s) {
    if (!out.empty()) out += ' ';
    if (d.op < 0) {
      out += 'S';
    } else {
      out += 'R' + std::to_string(d.op) + resumption_letter(d.how);
    }
  }
  return out;
}

inline Schedule parse_schedule(std::string_view text) {
  Schedule out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == 'S') {
      out.push_back({});
      ++i;
    } else if (text[i] == 'R') {
      std::size_t j = i + 1;
      int op = 0;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') op = op * 10 + (text[j++] - '0');
      if (j == i + 1) throw std::invalid_argument("a resumption without its operation");
      if (j >= text.size()) throw std::invalid_argument("a resumption without its outcome");
      out.push_back({op, resumption_of(text[j])});
      i = j + 1;
    } else {
      throw std::invalid_argument("not a schedule: " + std::string(text));
    }
  }
  return out;
}

// A broken invariant, with what replays it.
struct Violation : std::runtime_error {
  Violation(const std::string& what, const Program& program, const Schedule& schedule)
      : std::runtime_error(what + "\n  program:  " + describe(program) +
                           "\n  schedule: " + describe(schedule)) {}
};

// ---- Definitions as JSON ---------------------------------------------------------

inline std::string definition_json(std::string_view chatbot, Def def) {
  const std::string c(chatbot);
  const std::string type = def == Def::type ? "X" : "A";
  const std::string prompt = def == Def::content ? "v2" : "v1";
  if (def == Def::same) {
    return R"({"pipeline": {"lmrp_catalogs": null, "prompt_builder_catalogs": null, "config": )"
           R"({"supported_models": {"k2": {"name": "m2"}, "k1": {"name": "m1"}}, )"
           R"("style": {"tone": "dry", "size": 2}, "prompt": "v1", "chatbot": ")" +
           c + R"(", "pipeline_preset_id": "p"}, "type": "A"}})";
  }
  const std::string models = def == Def::models ? R"({"k2": {"name": "m2"}})"
                                                : R"({"k1": {"name": "m1"}, "k2": {"name": "m2"}})";
  return R"({"pipeline": {"type": ")" + type + R"(", "config": {"pipeline_preset_id": "p", )" +
         R"("chatbot": ")" + c + R"(", "prompt": ")" + prompt +
         R"(", "style": {"size": 2, "tone": "dry"}, "supported_models": )" + models +
         R"(}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}})";
}

inline AppConfig read_app_config(const std::vector<std::pair<std::string_view, Def>>& chatbots) {
  std::string json = R"({"chatbots": {)";
  for (std::size_t i = 0; i < chatbots.size(); ++i) {
    if (i > 0) json += ", ";
    json += "\"" + std::string(chatbots[i].first) +
            "\": " + definition_json(chatbots[i].first, chatbots[i].second);
  }
  json += R"(}, "user_chatbots": {}})";
  return load_app_config(json);
}

inline std::vector<Map>& config_maps();

// The configuration of the given chatbots, read once per process: the handler
// never changes what it is given, and every re-read stores a new record all
// the same.
inline const AppConfig& app_config(const std::vector<std::pair<std::string_view, Def>>& chatbots) {
  static std::map<std::vector<std::pair<std::string, Def>>, AppConfig> read;
  std::vector<std::pair<std::string, Def>> key;
  for (const auto& [c, d] : chatbots) key.emplace_back(c, d);
  auto it = read.find(key);
  if (it == read.end()) {
    it = read.emplace(key, read_app_config(chatbots)).first;
    for (const auto& [c, definition] : it->second.chatbots.map) {
      config_maps().push_back(chatbot_pipeline(definition).as_map().at("config").as_map());
    }
  }
  return it->second;
}

// Every "config" map read so far; a map's place here names it for the life of
// the process.
inline std::vector<Map>& config_maps() {
  static std::vector<Map> maps;
  return maps;
}

inline int config_map_id(const Map& config) {
  const auto& maps = config_maps();
  for (std::size_t i = 0; i < maps.size(); ++i) {
    if (maps[i].same_as(config)) return static_cast<int>(i);
  }
  return -1;
}

// The model ids a definition lists.
inline std::vector<std::string_view> listed_models(Def def) {
  if (def == Def::models) return {"m2"};
  return {"m1", "m2"};
}

// ---- Independence, for the sleep sets ------------------------------------------------

// What the part of an operation that one decision runs may read or write:
// the registry entries of some chatbots, and the registry of plugins.
struct Footprint {
  unsigned chatbots = 0;  // bit i: the entries of chatbot i in any registry
  bool reads_plugins = false;
  bool writes_plugins = false;
};

// Why these footprints hold (each names what the handler's code reaches in
// the part that runs between two suspensions):
// - create, update (of one id), delete and the two getters of chatbot c read
//   and write only the entries of c in the registries (its configuration,
//   builder, key set, the cache keys that start with c); the part before the
//   first suspension also reads the registry of plugins (create and update
//   look the type's plugin up, a getter's rebuild looks it up when c has no
//   builder), and later parts never do: they go on in `_build_plugin` for c
//   or, after the builder's rebuild, in the pipeline rebuild of c.
// - ainitialize_plugin writes the registry of plugins at its start and goes
//   from chatbot to chatbot: it may touch every chatbot in any part.
// - acleanup_plugins reads the registry of plugins at its start (it copies the
//   list) and touches no registry afterwards.
// - Every part also writes things outside the registries that no part reads:
//   the plugin's catalog fields (null in every definition here, so every
//   write stores the same value), the plugin's record of its builds, the
//   handler's counters (only added to) and log lines (each checked alone).
inline Footprint footprint(const Program& p, int op, bool start) {
  const Op& o = p.ops[static_cast<std::size_t>(op)];
  const unsigned all = (1u << p.chatbots.size()) - 1u;
  const unsigned one = 1u << o.chatbot;
  switch (o.kind) {
    case OpKind::initialize:
      return {all, start, start};
    case OpKind::cleanup:
      return {0, start, false};
    case OpKind::remove:
      return {one, false, false};
    default:
      return {one, start, false};
  }
}

// Two decisions are independent when running them in either order from the
// same state gives the same state, the same observations and the same
// decisions afterwards: they belong to different operations (each operation
// runs only on its own decisions, so neither enables or disables the other),
// neither is a start (starts go in program order), and their footprints do
// not meet (disjoint entries, and no write of the plugins' registry beside a
// read of it). Parts that touch disjoint state commute, and the checks after
// each decision look at each chatbot's entries, sums of counters and single
// log lines, which do not depend on the order of disjoint parts.
inline bool independent(const Program& p, const Decision& a, const Decision& b) {
  if (a.op < 0 || b.op < 0 || a.op == b.op) return false;
  const Footprint fa = footprint(p, a.op, false);
  const Footprint fb = footprint(p, b.op, false);
  if ((fa.chatbots & fb.chatbots) != 0) return false;
  if (fa.writes_plugins && (fb.reads_plugins || fb.writes_plugins)) return false;
  if (fb.writes_plugins && (fa.reads_plugins || fa.writes_plugins)) return false;
  return true;
}

// A small number naming a text for the life of the process, so that state
// descriptions stay short.
inline int text_id(const std::string& text) {
  static std::unordered_map<std::string, int> ids;
  return ids.emplace(text, static_cast<int>(ids.size())).first->second;
}

// ---- One run --------------------------------------------------------------------------

// Runs one program under the decisions it is given, checking the invariants
// after each.
class Run {
 public:
  Run(const Program& program, const Schedule& so_far) : program_(program), schedule_(so_far) {
    H::reset_registries_for_testing();
    std::vector<std::pair<std::string_view, Def>> initial;
    for (std::size_t i = 0; i < program.chatbots.size(); ++i) {
      if (program.chatbots[i] == Start::absent) continue;
      initial.emplace_back(kChatbots[i],
                           program.chatbots[i] == Start::base ? Def::base : Def::type);
    }
    handler_.emplace(app_config(initial), nullptr);
    if (program.initialized) {
      auto plugin = new_plugin();
      plugin->scheduler = nullptr;  // the starting state: every build succeeds at once
      bool done = false;
      asio::co_spawn(io_, H::ainitialize_plugin(*handler_, plugin),
                     [&done](std::exception_ptr) { done = true; });
      scheduler_.settle();
      if (!done) fail("the starting state's initialization did not complete");
      plugin->scheduler = &scheduler_;
      built_counts_[0] = plugin->built.size();
    }
    ops_.resize(program.ops.size());
    activated_ = snapshot_activated();
    note_cache();
    logs_.clear();
    check("the starting state");
    schedule_.clear();
    for (const Decision& d : so_far) apply(d);
  }

  ~Run() {
    // Frees every operation still held (their frames hold the handler), then
    // the registries, before the handler goes.
    handler_.reset();
    H::reset_registries_for_testing();
  }

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The decisions possible now: start the next operation, or resume a held
  // operation with each outcome of the bound (a cleanup only succeeds or fails).
  std::vector<Decision> enabled(const std::vector<Resumption>& outcomes) const {
    std::vector<Decision> out;
    if (next_op_ < program_.ops.size()) out.push_back({});
    for (std::size_t k = 0; k < ops_.size(); ++k) {
      if (!ops_[k].held) continue;
      const bool cleanup = program_.ops[k].kind == OpKind::cleanup;
      for (Resumption how : outcomes) {
        if (cleanup && how != Resumption::succeed && how != Resumption::fail) continue;
        out.push_back({static_cast<int>(k), how});
      }
    }
    return out;
  }

  void apply(const Decision& d) {
    schedule_.push_back(d);
    if (d.op < 0) {
      if (next_op_ >= program_.ops.size()) fail("no operation is left to start");
      const int k = static_cast<int>(next_op_++);
      start(k);
      after_step(k);
      return;
    }
    const auto k = static_cast<std::size_t>(d.op);
    if (k >= ops_.size() || !ops_[k].held) fail("the operation is not held in a build");
    for (std::size_t i = 0; i < scheduler_.held(); ++i) {
      if (scheduler_.at(i).tag != d.op) continue;
      ops_[k].held = false;
      const bool build = program_.ops[k].kind != OpKind::cleanup;
      if (build && d.how != Resumption::succeed) ++expected_failures_;
      scheduler_.resume(i, d.how);
      after_step(d.op);
      return;
    }
    fail("the scheduler holds no build of the operation");
  }

  // Checks at the end of a schedule: every operation ended, nothing is held.
  void finish() {
    for (std::size_t k = 0; k < ops_.size(); ++k) {
      if (!ops_[k].done) fail("operation " + std::to_string(k) + " never ended");
    }
    if (scheduler_.held() != 0) fail("a build is still held after every operation ended");
    check("the end of the schedule");
  }

  const Schedule& schedule() const { return schedule_; }

  // What the rest of the run depends on, as text; empty when the registries
  // hold something it does not describe. Two runs (of one program, or of
  // programs whose operations not yet ended agree) with the same description
  // make the same decisions possible from here, and every decision makes the
  // same changes, logs the same lines and passes or fails the same checks.
  //
  // The description holds:
  // - the starting state (which fixes the activated configurations and every
  //   preset an initialization walks), how many operations have started,
  //   which have ended (nothing later reads what an ended one did but the
  //   registries) and what the others are;
  // - the registries: the plugin registered under each type and the builder of
  //   each chatbot (as the index of the plugin, in the order they were made),
  //   each chatbot's stored type and configuration (its text, in key order,
  //   which is finer than the content the handler compares), its key set, and
  //   for each cached pipeline the configuration it was built from (its text).
  //   Left out, because nothing later reads them: which pipeline object is
  //   cached (the handler never looks into one; a getter's result is compared
  //   with the cache in the step it ends, and the check of a cached entry
  //   after each decision reads only its configuration and whether it changed
  //   in that decision), the record objects (compared by content), the
  //   counters (each check compares them with sums the explorer keeps beside
  //   them; both were equal here and what follows adds the same to both), the
  //   catalogs (null everywhere) and what the plugins recorded of their builds;
  // - for each operation still running: the flags its start set (whether a
  //   getter missed, whether a pipeline getter found a builder), and every
  //   build it was held in so far, as its gate, the text of the configuration
  //   the plugin was given and the plugin's index, but not how the build
  //   ended. Why that fixes the operation's frames: an operation builds in
  //   `_build_plugin` only, whose locals are the list it walks, its place in
  //   it, the content it started from and the plugin. The place is the gate's
  //   model (the lists hold distinct models). The list is fixed by the
  //   operation for create and update (the definition's), for an
  //   initialization by the chatbot of the gate (the preset of the starting
  //   state), and for a pipeline getter's last build it is the one model
  //   asked for; a getter's rebuild of its builder walks the stored
  //   configuration's list, in the key order of the first build of that walk,
  //   whose configuration is the one it started from (no suspension comes
  //   between the two). The content a build started from is that of its
  //   first held build, for the same reason. Which build of an operation a
  //   hold belongs to follows from the holds before it and the flags: an
  //   initialization walks chatbots in preset order, a getter without a
  //   builder rebuilds it before its one model. How a build ended does not
  //   change where the operation goes next: after a failure, a null and a
  //   success alike the next step checks the stored configuration and goes
  //   on to the next model or stops, and what a success cached is in the
  //   registries above.
  std::string state() const {
    std::string out = describe(Program{program_.chatbots, program_.initialized, {}});
    out += " n" + std::to_string(next_op_);
    for (std::size_t k = 0; k < ops_.size(); ++k) {
      const OpState& op = ops_[k];
      out += " |" + std::to_string(k);
      if (op.done) {
        out += "d";
        continue;
      }
      out += describe(program_.ops[k]);
      if (!op.started) continue;
      out += op.missed ? "m" : "-";
      out += op.builder_at_start ? "b" : "-";
      out += op.history;
    }
    auto plugin_index = [&](const H::PluginPtr& plugin) {
      for (std::size_t i = 0; i < plugins_.size(); ++i) {
        if (plugins_[i].get() == plugin.get()) return static_cast<int>(i);
      }
      return -1;
    };
    out += " P";
    for (const auto& [type, plugin] : H::_plugins) {
      out += " " + type + "=" + std::to_string(plugin_index(plugin));
    }
    for (std::size_t i = 0; i < program_.chatbots.size(); ++i) {
      const std::string_view c = kChatbots[i];
      out += " | ";
      if (auto config = H::_chatbot_configs.find(c); config != H::_chatbot_configs.end()) {
        out += config->second->pipeline_type +
               std::to_string(text_id(to_text(Value(config->second->pipeline_config))));
        if (config->second->prompt_builder_catalogs || config->second->lmrp_catalogs) return {};
      }
      out += " b";
      if (auto builder = H::_builders.find(c); builder != H::_builders.end()) {
        out += std::to_string(plugin_index(builder->second));
      }
      out += " k";
      if (auto keys = H::_chatbot_pipeline_keys.find(c); keys != H::_chatbot_pipeline_keys.end()) {
        out += "[";
        for (std::string_view m : kModels)
          out += keys->second.contains(PipelineKey{c, m}) ? '1' : '0';
        out += "]";
        if (keys->second.size() > kModels.size()) return {};
      }
      out += " p";
      for (std::string_view m : kModels) {
        auto cached = H::_pipeline_cache.find(PipelineKeyView{c, m});
        if (cached == H::_pipeline_cache.end()) {
          out += " -";
          continue;
        }
        const auto* built = dynamic_cast<const TestPipeline*>(cached->second.get());
        if (built == nullptr) return {};
        out += " " + std::to_string(text_id(to_text(Value(built->config))));
      }
    }
    if (H::_pipeline_cache.size() + H::_chatbot_pipeline_keys.size() + H::_builders.size() +
            H::_chatbot_configs.size() >
        4 * program_.chatbots.size() + 4) {
      return {};  // entries of other ids: not described above
    }
    return out;
  }

 private:
  struct OpState {
    bool started = false;
    bool done = false;
    bool held = false;
    bool missed = false;            // a getter that found nothing at its call
    bool builder_at_start = false;  // a pipeline getter that found the chatbot's builder
    std::string history;            // the builds it was held in, for `state`
    std::exception_ptr error;
    H::PipelinePtr pipeline;
    H::PluginPtr builder;
  };

  [[noreturn]] void fail(const std::string& what) const {
    throw Violation(what, program_, schedule_);
  }

  std::shared_ptr<TestPlugin> new_plugin() {
    auto plugin = std::make_shared<TestPlugin>();
    plugin->scheduler = &scheduler_;
    plugins_.push_back(plugin);
    built_counts_.push_back(0);
    return plugin;
  }

  // Adds a build the operation is held in now to its history: the gate, and
  // for a build the configuration the plugin was given and the plugin.
  void note_hold(OpState& state, const std::string& gate) {
    state.history += " " + gate;
    for (std::size_t i = 0; i < plugins_.size(); ++i) {
      if (plugins_[i]->built.size() == built_counts_[i]) continue;
      if (plugins_[i]->built.size() != built_counts_[i] + 1) fail("a step made two builds");
      state.history += "#" + std::to_string(text_id(to_text(Value(plugins_[i]->built.back())))) +
                       "@" + std::to_string(i);
    }
  }

  void start(int k) {
    const Op& op = program_.ops[static_cast<std::size_t>(k)];
    OpState& state = ops_[static_cast<std::size_t>(k)];
    state.started = true;
    const std::string c(kChatbots[static_cast<std::size_t>(op.chatbot)]);
    const std::string m(kModels[static_cast<std::size_t>(op.model)]);
    asio::awaitable<void> task = [&]() -> asio::awaitable<void> {
      switch (op.kind) {
        case OpKind::initialize:
          return H::ainitialize_plugin(*handler_, new_plugin());
        case OpKind::create:
          return handler_->create_chatbot(app_config({{c, op.def}}), c);
        case OpKind::update:
          return handler_->update_chatbots(app_config({{c, op.def}}), {c});
        case OpKind::remove:
          return handler_->delete_chatbot(c);
        case OpKind::get_pipeline:
          state.builder_at_start = H::_builders.contains(c);
          state.missed = !H::has_cached_pipeline(c, m);
          if (state.missed) {
            ++expected_misses_;
          } else {
            ++expected_hits_;
          }
          return fetch_pipeline(c, m, state);
        case OpKind::get_builder:
          state.missed = !H::_builders.contains(c);
          if (state.missed) ++expected_builder_misses_;
          return fetch_builder(c, state);
        case OpKind::cleanup:
          return H::acleanup_plugins(*handler_);
      }
      throw std::logic_error("unknown operation");
    }();
    asio::co_spawn(io_, std::move(task), [this, k](std::exception_ptr error) {
      OpState& s = ops_[static_cast<std::size_t>(k)];
      s.done = true;
      s.error = error;
    });
    scheduler_.settle();
  }

  asio::awaitable<void> fetch_pipeline(std::string c, std::string m, OpState& state) {
    state.pipeline = co_await handler_->aget_pipeline(c, m);
  }
  asio::awaitable<void> fetch_builder(std::string c, OpState& state) {
    state.builder = co_await handler_->aget_pipeline_builder(c);
  }

  // After a decision ran operation k: a build it is held in now is tagged as
  // its own, an end is checked against what the operation may yield.
  void after_step(int k) {
    OpState& state = ops_[static_cast<std::size_t>(k)];
    for (std::size_t i = 0; i < scheduler_.held(); ++i) {
      BuildScheduler::Held& held = scheduler_.at(i);
      if (held.tag >= 0) continue;
      if (state.done) fail("a build is held by an operation that ended");
      held.tag = k;
      state.held = true;
      note_hold(state, held.gate);
    }
    for (std::size_t i = 0; i < plugins_.size(); ++i) built_counts_[i] = plugins_[i]->built.size();
    for (std::size_t j = 0; j < ops_.size(); ++j) {
      if (static_cast<int>(j) != k && ops_[j].started && !ops_[j].done && !ops_[j].held) {
        fail("operation " + std::to_string(j) + " ran on another's decision");
      }
    }
    if (state.done) check_result(k);
    check("decision " + std::to_string(schedule_.size()));
  }

  // What an operation that ended yielded: the getters their pipeline or
  // builder as registered at that moment, or their documented error; the
  // other operations end normally.
  void check_result(int k) {
    const Op& op = program_.ops[static_cast<std::size_t>(k)];
    OpState& state = ops_[static_cast<std::size_t>(k)];
    const std::string c(kChatbots[static_cast<std::size_t>(op.chatbot)]);
    const std::string m(kModels[static_cast<std::size_t>(op.model)]);
    if (op.kind == OpKind::get_pipeline) {
      auto cached = H::_pipeline_cache.find(PipelineKeyView{c, m});
      if (state.error) {
        expect_error(state.error, "Pipeline for chatbot `" + c + "` model `" + m +
                                      "` not found and could not be rebuilt");
        if (cached != H::_pipeline_cache.end())
          fail("aget_pipeline raised with its pipeline cached");
        return;
      }
      if (cached == H::_pipeline_cache.end() || cached->second != state.pipeline) {
        fail("aget_pipeline yielded a pipeline that is not the one cached");
      }
      if (state.missed) ++expected_rebuilt_;
      return;
    }
    if (op.kind == OpKind::get_builder) {
      auto builder = H::_builders.find(c);
      if (state.error) {
        expect_error(state.error,
                     "Pipeline builder for chatbot `" + c + "` not found and could not be rebuilt");
        if (builder != H::_builders.end()) fail("aget_pipeline_builder raised with a builder");
        return;
      }
      if (builder == H::_builders.end() || builder->second != state.builder) {
        fail("aget_pipeline_builder yielded a plugin that is not the chatbot's builder");
      }
      if (state.missed) ++expected_rebuilt_;
      return;
    }
    if (state.error) fail(describe(op) + " raised: " + message(state.error));
  }

  static std::string message(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "an exception that is not a std::exception";
    }
  }

  void expect_error(const std::exception_ptr& error, const std::string& text) const {
    try {
      std::rethrow_exception(error);
    } catch (const ValueError& e) {
      if (e.what() == text) return;
      fail(std::string("a getter raised \"") + e.what() + "\" instead of \"" + text + "\"");
    } catch (...) {
      fail("a getter raised " + message(error));
    }
  }

  // ---- Invariants ----

  std::vector<std::pair<std::string, const void*>> snapshot_activated() const {
    std::vector<std::pair<std::string, const void*>> out;
    for (const auto& [type, mapping] : H::_activated_configs) {
      out.emplace_back(type.str(), mapping.chatbot_preset_map.get());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void note_cache() {
    seen_.clear();
    for (const auto& [key, pipeline] : H::_pipeline_cache) {
      seen_[{key.chatbot_id.str(), key.model_id.str()}] = pipeline.get();
    }
  }

  static Map without_model_keys(const Map& config) {
    Map out;
    for (const auto& [key, value] : config) {
      if (key == "model_name" || key == "model_kwargs" || key == "model_env_kwargs" ||
          key == "api_key") {
        continue;
      }
      out.set(key, value);
    }
    return out;
  }

  void check(const std::string& where) {
    check_logs(where);
    // Key sets: keys of their own chatbot only, each one cached, and every
    // cached pipeline indexed.
    std::size_t indexed = 0;
    for (const auto& [c, keys] : H::_chatbot_pipeline_keys) {
      for (const auto& key : keys) {
        if (key.chatbot_id != c)
          fail(where + ": the key set of `" + c.str() + "` holds another's key");
        if (!H::_pipeline_cache.contains(key)) {
          fail(where + ": (" + c.str() + ", " + key.model_id.str() + ") is indexed but not cached");
        }
        ++indexed;
      }
    }
    if (indexed != H::_pipeline_cache.size()) fail(where + ": a cached pipeline is not indexed");

    for (const auto& [key, pipeline] : H::_pipeline_cache) {
      const std::string c = key.chatbot_id.str();
      const std::string m = key.model_id.str();
      auto config = H::_chatbot_configs.find(c);
      if (config == H::_chatbot_configs.end() || !H::_builders.contains(c)) {
        fail(where + ": (" + c + ", " + m +
             ") is cached for a chatbot without a stored configuration or a builder");
      }
      const auto* built = dynamic_cast<const TestPipeline*>(pipeline.get());
      if (built == nullptr) fail(where + ": a cached pipeline is null or not one the plugin built");
      if (!(built->config.get("model_name") == m) || !(built->config.get("chatbot") == c)) {
        fail(where + ": the pipeline cached under (" + c + ", " + m + ") was built for " +
             to_text(built->config.get("chatbot")) + "/" +
             to_text(built->config.get("model_name")));
      }
      auto seen = seen_.find({c, m});
      const bool fresh = seen == seen_.end() || seen->second != pipeline.get();
      if (fresh && !(without_model_keys(built->config) == config->second->pipeline_config)) {
        fail(where + ": the pipeline cached under (" + c + ", " + m +
             ") was built from a configuration other than the one stored");
      }
    }
    note_cache();

    for (const auto& [c, builder] : H::_builders) {
      if (!H::_chatbot_configs.contains(c))
        fail(where + ": `" + c.str() + "` has a builder but no configuration");
      const bool known = std::any_of(plugins_.begin(), plugins_.end(),
                                     [&](const auto& p) { return p.get() == builder.get(); });
      if (!known) fail(where + ": a builder is not one of the plugins");
    }
    for (const auto& [type, plugin] : H::_plugins) {
      if (plugin->name() != type) fail(where + ": a plugin is registered under another name");
    }
    if (snapshot_activated() != activated_) fail(where + ": the activated configurations changed");

    const PipelineHandlerStats stats = H::stats();
    if (stats.cache_hits != expected_hits_ || stats.cache_misses != expected_misses_) {
      fail(where + ": the hit and miss counters do not match the getters' calls");
    }
    if (stats.rebuilds_attempted != expected_misses_ + expected_builder_misses_) {
      fail(where + ": rebuilds_attempted is not the getters' misses");
    }
    if (stats.rebuilds_succeeded != expected_rebuilt_) {
      fail(where + ": rebuilds_succeeded is not the getters that found their entry after a miss");
    }
    if (stats.build_failures != expected_failures_) {
      fail(where + ": build_failures is not the builds that failed");
    }
    if (stats.discarded_builds != discards_)
      fail(where + ": discarded_builds is not the discards logged");
    if (stats.pipelines_cached != H::_pipeline_cache.size() ||
        stats.chatbots_configured != H::_chatbot_configs.size()) {
      fail(where + ": the registry sizes of the counters are wrong");
    }
  }

  // Every line logged since the last check is one the handler documents.
  void check_logs(const std::string& where) {
    for (const auto& record : logs_.records()) {
      if (record.logger != "vora_plugin.pipeline.pipeline_handler") {
        fail(where + ": a line of another logger: " + record.text);
      }
      const bool warning = record.level == host::LogLevel::warning;
      if (!documented(record.text, warning)) {
        fail(where + ": an undocumented log line: " + std::string(warning ? "WARNING " : "INFO ") +
             record.text);
      }
      if (record.text.starts_with("Discarding pipeline")) ++discards_;
    }
    logs_.clear();
  }

  // Matches `text` against `pattern`, where {c} stands for a chatbot id, {m}
  // for a model id, {t} for a pipeline type, {e} for an error message the
  // scripted plugin or the handler gives, and {*} for a non-empty trace.
  static bool matches(std::string_view text, std::string_view pattern) {
    const std::size_t open = pattern.find('{');
    const std::string_view literal = pattern.substr(0, open);
    if (!text.starts_with(literal)) return false;
    if (open == std::string_view::npos) return text.size() == literal.size();
    text.remove_prefix(literal.size());
    pattern.remove_prefix(literal.size());
    const std::string_view slot = pattern.substr(0, 3);
    const std::string_view rest = pattern.substr(3);
    static const std::vector<std::string_view> chatbots{"c1", "c2"};
    static const std::vector<std::string_view> models{"m1", "m2"};
    static const std::vector<std::string_view> types{"A", "X"};
    static const std::vector<std::string_view> errors{"build failed for m1",
                                                      "build failed for m2",
                                                      "unknown error",
                                                      "plugin `A` built no pipeline",
                                                      "cleanup failed",
                                                      "'c1'",
                                                      "'c2'"};
    if (slot == "{*}") {
      // A trace is the rest of the line; no pattern has text after one.
      return !text.empty() && rest.empty();
    }
    const std::vector<std::string_view>& choices = slot == "{c}"   ? chatbots
                                                   : slot == "{m}" ? models
                                                   : slot == "{t}" ? types
                                                                   : errors;
    for (std::string_view choice : choices) {
      if (text.starts_with(choice) && matches(text.substr(choice.size()), rest)) return true;
    }
    return false;
  }

  static bool documented(std::string_view text, bool warning) {
    static const std::vector<std::string_view> warnings = {
        "Pipeline config not found for chatbot `{c}`",
        "Pipeline plugin not found for chatbot `{c}`",
        "Failed when ainit pliugin {*}",
        "Error building pipeline for chatbot `{c}` model `{m}`: {e}",
        "Error initializing plugin for chatbot `{c}`: {e}",
        "Error cleaning up plugin `{t}`: {e}",
        "Pipeline builder not found for chatbot `{c}`, attempting to rebuild...",
        "Chatbot configuration not found for `{c}`",
        "Plugin not found for pipeline type `{t}`",
        "No supported models found for chatbot `{c}`",
        "Error rebuilding plugin for chatbot `{c}`: {e}",
        "Pipeline not found for chatbot `{c}` model `{m}`, attempting to rebuild...",
        "Could not rebuild pipeline builder for chatbot `{c}`",
        "Model `{m}` not found in supported models for chatbot `{c}` async rebuild pipeline",
        "Error rebuilding pipeline for chatbot `{c}` model `{m}`: {e}",
        "Error updating chatbot `{c}`: {e}",
        "Discarding pipeline for chatbot `{c}` model `{m}`: the chatbot was deleted or "
        "reconfigured while it was being built",
    };
    static const std::vector<std::string_view> infos = {
        "Storing pipeline config for chatbot `{c}`",
        "Successfully rebuilt pipeline builder for chatbot `{c}`",
        "Successfully rebuilt pipeline for chatbot `{c}` model `{m}`",
        "Stopping the build for chatbot `{c}`: the chatbot was deleted or reconfigured while it "
        "was being built",
    };
    for (std::string_view pattern : warning ? warnings : infos) {
      if (matches(text, pattern)) return true;
    }
    return false;
  }

  const Program& program_;
  Schedule schedule_;
  host::LogCapture logs_;
  asio::io_context io_;
  BuildScheduler scheduler_{io_};
  std::vector<std::shared_ptr<TestPlugin>> plugins_;
  std::vector<std::size_t> built_counts_;  // each plugin's builds noted in a history
  std::optional<PipelineHandler> handler_;
  std::vector<OpState> ops_;
  std::size_t next_op_ = 0;
  std::vector<std::pair<std::string, const void*>> activated_;
  std::map<std::pair<std::string, std::string>, const void*> seen_;
  std::uint64_t expected_hits_ = 0;
  std::uint64_t expected_misses_ = 0;
  std::uint64_t expected_builder_misses_ = 0;
  std::uint64_t expected_rebuilt_ = 0;
  std::uint64_t expected_failures_ = 0;
  std::uint64_t discards_ = 0;
};

// Replays one schedule of a program to its end: what a regression test does.
inline void replay(const Program& program, std::string_view schedule) {
  Run run(program, parse_schedule(schedule));
  run.finish();
}

// ---- Exploring ------------------------------------------------------------------------

struct Figures {
  std::uint64_t programs = 0;
  std::uint64_t schedules = 0;  // run to their end
  std::uint64_t shared = 0;     // schedules not run: their rest was run from the same state
  std::uint64_t pruned = 0;     // decisions not taken: a sleep set showed them equivalent
  std::uint64_t decisions = 0;  // decisions run, replays included
  std::uint64_t mirrored = 0;   // programs not run: their mirror was
  friend Figures& operator+=(Figures& a, const Figures& b) {
    a.programs += b.programs;
    a.mirrored += b.mirrored;
    a.schedules += b.schedules;
    a.shared += b.shared;
    a.pruned += b.pruned;
    a.decisions += b.decisions;
    return a;
  }
};

// A state description, hashed twice to 128 bits: states are many, and two
// descriptions that differ share both hashes with a chance far below one in
// 10^20 for the states of any bound here.
struct StateKey {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  friend bool operator==(const StateKey&, const StateKey&) = default;
};
struct StateKeyHash {
  std::size_t operator()(const StateKey& k) const noexcept { return k.a ^ (k.b * 31); }
};
inline StateKey state_key(const std::string& description) {
  std::uint64_t fnv = 1469598103934665603ull;
  for (unsigned char ch : description) fnv = (fnv ^ ch) * 1099511628211ull;
  return {std::hash<std::string>{}(description), fnv};
}

// What one process explored: for each state (by `Run::state`), the sleep set
// it was explored under and the schedules that went on from it; and the
// distinct pairs of a program and a state one of its schedules ended in. The table of states is
// emptied when it grows past `limit` (forgetting a state only means exploring it again).
struct Explored {
  struct Entry {
    std::uint32_t sleep = 0;  // the decisions asleep there, one bit each
    std::uint64_t schedules = 0;
  };
  std::unordered_map<StateKey, Entry, StateKeyHash> states;
  std::unordered_set<StateKey, StateKeyHash> final_states;
  std::size_t limit = 4'000'000;

  // A digest of `final_states` that does not depend on the order they were
  // reached in: equal sets have equal digests.
  std::uint64_t finals_digest() const {
    std::uint64_t sum = 0;
    for (const StateKey& k : final_states) sum += k.a ^ (k.b >> 1);
    return sum;
  }
};

// The bit of a resumption in a sleep set (starts never sleep: a start
// depends on every decision).
inline std::uint32_t sleep_bit(const Decision& d) {
  std::size_t how = 0;
  while (kResumptions[how] != d.how) ++how;
  return 1u << (static_cast<std::size_t>(d.op) * std::size(kResumptions) + how);
}

// Runs every schedule of `program` but those a sleep set or the table of
// explored states proves equivalent to one already run. Depth first; at each
// backtrack the run is made again from the start and the decisions before
// the branch are replayed.
//
// Sleep sets: after the subtree of decision t at a state has been explored,
// t is put to sleep in the subtrees of t's later siblings u as long as only
// decisions independent of t run; t is woken by the first dependent one.
// A sleeping t at a state s reached by u1..un (all independent of t) would
// lead to the state reached by t u1..un, whose subtree was explored already;
// so every state and every complete schedule up to reordering of independent
// decisions is still reached (Godefroid's sleep-set theorem for acyclic state
// spaces, which this is: every decision brings an operation closer to its end).
//
// Explored states: what follows a state depends only on its description
// (`Run::state` says why), so a state met again, in this program or in
// another of the same process, need not be explored again: its schedules
// count as shared. With sleep sets that holds only when the earlier visit
// explored at least what this one would, that is when the decisions asleep
// then are all asleep now; otherwise the state is explored again, and is
// then known explored under the decisions asleep at both visits
// (Godefroid's state-space caching with sleep sets).
inline Figures explore(const Program& program, const Bound& bound, Explored& explored) {
  Figures figures;
  figures.programs = 1;
  struct Node {
    std::vector<Decision> enabled;
    std::vector<Decision> sleep;
    std::vector<Decision> tried;  // siblings explored before
    std::size_t next = 0;
    std::optional<StateKey> key;  // the state, when it is to be recorded as explored
    std::uint32_t sleep_bits = 0;
    std::uint64_t schedules_before = 0;
  };
  std::vector<Node> path;
  Schedule prefix;
  auto run = std::make_unique<Run>(program, prefix);

  auto open_node = [&](std::vector<Decision> sleep) {
    Node node;
    node.enabled = run->enabled(bound.outcomes);
    node.sleep = std::move(sleep);
    for (const Decision& d : node.sleep) node.sleep_bits |= sleep_bit(d);
    const std::string description = run->state();
    if (!description.empty()) {
      const StateKey key = state_key(description);
      if (node.enabled.empty()) {
        explored.final_states.insert(state_key(describe(program) + " => " + description));
      }
      if (bound.reduce) {
        auto seen = explored.states.find(key);
        if (seen != explored.states.end() && (seen->second.sleep & ~node.sleep_bits) == 0) {
          figures.shared += seen->second.schedules;
          node.enabled.clear();
          node.next = 1;  // explored already: nothing to run
        } else {
          node.key = key;
        }
      }
    }
    node.schedules_before = figures.schedules + figures.shared;
    path.push_back(std::move(node));
  };
  open_node({});
  bool fresh = true;  // the run is at the end of `prefix`
  for (std::uint64_t guard = 0;; ++guard) {
    if (guard > 500'000'000) throw std::runtime_error("the exploration did not end");
    Node& node = path.back();
    if (node.enabled.empty() && node.next == 0 && fresh) {
      run->finish();
      ++figures.schedules;
      node.next = 1;
    }
    // The next decision of this node that is not asleep.
    std::optional<Decision> pick;
    while (node.next < node.enabled.size() && !pick) {
      const Decision d = node.enabled[node.next++];
      if (std::find(node.sleep.begin(), node.sleep.end(), d) != node.sleep.end()) {
        ++figures.pruned;
        continue;
      }
      pick = d;
    }
    if (!pick) {
      if (node.key) {
        if (explored.states.size() >= explored.limit) explored.states.clear();
        const std::uint64_t schedules = figures.schedules + figures.shared - node.schedules_before;
        auto [entry, added] = explored.states.try_emplace(*node.key);
        entry->second.sleep = added ? node.sleep_bits : (entry->second.sleep & node.sleep_bits);
        entry->second.schedules = schedules;
      }
      path.pop_back();
      if (path.empty()) break;
      prefix.pop_back();
      fresh = false;
      continue;
    }
    std::vector<Decision> child_sleep;
    if (bound.reduce) {
      for (const Decision& s : node.sleep) {
        if (independent(program, s, *pick)) child_sleep.push_back(s);
      }
      for (const Decision& s : node.tried) {
        if (independent(program, s, *pick)) child_sleep.push_back(s);
      }
    }
    node.tried.push_back(*pick);
    if (!fresh) {
      run.reset();
      run = std::make_unique<Run>(program, prefix);
      figures.decisions += prefix.size();
    }
    prefix.push_back(*pick);
    run->apply(*pick);
    ++figures.decisions;
    fresh = true;
    open_node(std::move(child_sleep));
  }
  return figures;
}

// The program with chatbots c1 and c2 swapped, in its starting state and in
// its operations.
inline Program mirrored(const Program& p) {
  Program out = p;
  if (p.chatbots.size() != 2) return out;
  std::swap(out.chatbots[0], out.chatbots[1]);
  for (Op& op : out.ops) op.chatbot = 1 - op.chatbot;
  return out;
}

// True when the program need not run because its mirror, which the bound also
// holds, runs instead. The handler treats chatbot ids as opaque keys and the
// two ids are alike in every way (same length, same definitions but for the
// id), so a program and its mirror run alike up to the names, with one
// exception: ainitialize_plugin walks the chatbots in the order the
// configuration lists them (c1 first), so programs with that operation are
// not mirrored. (The starting state's initialization builds every chatbot at
// once and ends in a state that is symmetric.)
inline bool runs_as_mirror(const Program& p) {
  if (p.chatbots.size() != 2) return false;
  for (const Op& op : p.ops) {
    if (op.kind == OpKind::initialize) return false;
  }
  return describe(mirrored(p)) < describe(p);
}

// Every operation of the bound, in a fixed order.
inline std::vector<Op> operations(const Bound& bound) {
  std::vector<Op> out;
  out.push_back({OpKind::initialize});
  out.push_back({OpKind::cleanup});
  for (int c = 0; c < bound.chatbots; ++c) {
    for (Def d : kDefs) out.push_back({OpKind::create, c, d});
    for (Def d : kDefs) out.push_back({OpKind::update, c, d});
    out.push_back({OpKind::remove, c});
    for (int m = 0; m < 2; ++m) out.push_back({OpKind::get_pipeline, c, Def::base, m});
    out.push_back({OpKind::get_builder, c});
  }
  return out;
}

// Every program of the bound, in a fixed order: for each starting state, the
// sequences of one to `bound.ops` operations.
inline std::vector<Program> programs(const Bound& bound) {
  const std::vector<Op> ops = operations(bound);
  std::vector<std::vector<Start>> starts{{}};
  for (int c = 0; c < bound.chatbots; ++c) {
    std::vector<std::vector<Start>> next;
    for (const auto& s : starts) {
      for (Start st : {Start::absent, Start::base, Start::type}) {
        next.push_back(s);
        next.back().push_back(st);
      }
    }
    starts = std::move(next);
  }
  std::vector<Program> out;
  for (const auto& s : starts) {
    for (bool initialized : {false, true}) {
      std::vector<std::vector<Op>> level{{}};
      for (int length = 1; length <= bound.ops; ++length) {
        std::vector<std::vector<Op>> longer;
        for (const auto& seq : level) {
          for (const Op& op : ops) {
            longer.push_back(seq);
            longer.back().push_back(op);
            out.push_back({s, initialized, longer.back()});
          }
        }
        level = std::move(longer);
      }
    }
  }
  return out;
}

}  // namespace vora_plugin::testing::explorer
