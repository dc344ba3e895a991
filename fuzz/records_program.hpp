// One run of the records fuzz target: JSON text -> the preset base record, a
// derived preset with defaults, and the additional runtime configuration of a
// plugin, each checked against its input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "vora_plugin/config/constant.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/core/record.hpp"
#include "vora_plugin/host/log_capture.hpp"
#include "vora_plugin/pipeline/base_pipeline_preset_config.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace vora_plugin::fuzzing {

// A derived preset: the seven base fields with defaults, and two of its own.
struct FuzzPreset : BasePipelinePresetConfig {
  std::optional<std::string> prompt_name;
  std::int64_t history_turns = 8;

  // The schema is a function-local static, so it is built on the first call and every later caller
  // gets the same object. The inherited fields stay bound to the members of the base record;
  // `default_for` only gives them a value to use when the input lacks the key.
  static const Schema<FuzzPreset>& schema() {
    using B = BasePipelinePresetConfig;
    static const auto s =
        Schema<FuzzPreset>("FuzzPreset", "fuzz.records")
            .extends<B>()
            .default_for("pipeline_preset_id", &B::pipeline_preset_id, "fuzz")
            .default_for("supported_models", &B::supported_models, Map{{"m", Map{{"name", "m"}}}})
            .default_for("supported_agents", &B::supported_agents, std::vector<std::string>{"a"})
            .default_for("support_pii_anonymization", &B::support_pii_anonymization, false)
            .default_for("support_multimodal", &B::support_multimodal, true)
            .default_for("use_docproc", &B::use_docproc, false)
            .default_for("search_types", &B::search_types,
                         std::vector{SearchType::NORMAL, SearchType::WEB})
            .field("prompt_name", &FuzzPreset::prompt_name, std::nullopt)
            .field("history_turns", &FuzzPreset::history_turns, 8);
    return s;
  }
};

// An additional runtime configuration whose fields are all optional.
struct FuzzRuntimeConfig {
  std::optional<std::string> model_name;
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
  std::optional<bool> stream;
  std::optional<std::vector<std::string>> stop;
  std::optional<Map> model_kwargs;
  std::optional<SearchType> search_type;

  // Every field falls back to `std::nullopt`, so an empty object builds a record with nothing set.
  // A missing key can therefore never be the reason a build fails here.
  static const Schema<FuzzRuntimeConfig>& schema() {
    using R = FuzzRuntimeConfig;
    static const auto s = Schema<R>("FuzzRuntimeConfig", "fuzz.records")
                              .field("model_name", &R::model_name, std::nullopt)
                              .field("temperature", &R::temperature, std::nullopt)
                              .field("max_tokens", &R::max_tokens, std::nullopt)
                              .field("stream", &R::stream, std::nullopt)
                              .field("stop", &R::stop, std::nullopt)
                              .field("model_kwargs", &R::model_kwargs, std::nullopt)
                              .field("search_type", &R::search_type, std::nullopt);
    return s;
  }
};

// A plugin with both class-valued attributes set.
class RecordsPlugin : public PipelineBuilderPlugin<Map, FuzzPreset> {
 public:
  VORA_CLASS(RecordsPlugin, "fuzz.records", PipelineBuilderPlugin<Map, FuzzPreset>)
  static void define_class_attributes(const Class& cls) {
    // These run once, when the class handle is made. They sit on the class rather than on an
    // instance, so PlainRecordsPlugin inherits each one it does not set itself.
    cls.set_attr(plugin_attr::name, "records");
    cls.set_attr(plugin_attr::preset_config_class, record_class<FuzzPreset>());
    cls.set_attr(plugin_attr::additional_config_class, record_class<FuzzRuntimeConfig>());
  }
  // The checks call only `get_config` and `build_additional_runtime_config`, so this and `build`
  // are minimal bodies that let the class be instantiated.
  Map build_initial_state(const Map& request_config, const Map&, const Map&) override {
    return request_config;
  }
  // The `co_return` is what makes this a coroutine; a plain `return nullptr` would not convert to
  // the awaitable.
  boost::asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map) override { co_return nullptr; }
};

// The same plugin without an additional configuration class.
class PlainRecordsPlugin : public RecordsPlugin {
 public:
  VORA_CLASS(PlainRecordsPlugin, "fuzz.records", RecordsPlugin)
  static void define_class_attributes(const Class& cls) {
    // Attribute look-up stops at the nearest class that holds the name, even when the value held
    // is null. Storing a null here hides the class set by RecordsPlugin; leaving the attribute
    // unset would inherit FuzzRuntimeConfig instead.
    cls.set_attr(plugin_attr::additional_config_class, Value());
  }
};

namespace records_detail {

inline constexpr std::string_view kTarget = "fuzz_records";

// Callers rely on this not returning: `check_record`, for one, dereferences an optional right
// after a check that would have ended here.
[[noreturn]] inline void fail(std::string_view what) { violation(kTarget, what); }

// A failed build must be a ValidationError of that record naming its fields.
inline void expect_validation_error(const std::exception_ptr& error, std::string_view record,
                                    const std::vector<std::string>& fields) {
  // `error` must not be null, as rethrowing a null pointer is undefined. If `fail` throws inside
  // the first handler, the `catch (...)` beside it does not catch that, so the first message is
  // kept.
  try {
    std::rethrow_exception(error);
  } catch (const ValidationError& e) {
    if (e.record_name() != record) fail("a ValidationError names another record");
    if (e.issues().empty()) fail("a ValidationError lists no issue");
    for (const auto& issue : e.issues()) {
      // Keeps the part of the location before the first dot: "stop.0" gives "stop". Without a dot,
      // `find` returns `npos` and the whole location is taken.
      const std::string head = issue.loc.substr(0, issue.loc.find('.'));
      if (std::find(fields.begin(), fields.end(), head) == fields.end()) {
        fail("a ValidationError issue is not located at a field: " + issue.loc);
      }
    }
  } catch (...) {
    fail(std::string(record) + " failed with something other than ValidationError: " +
         describe(std::current_exception()));
  }
}

// The value a field of a successfully built record dumps, given its input.
inline bool same_field(const Value& input, const Value& dumped) {
  // A map must come back as the very map that was given, not just an equal one.
  // `check_runtime_config` demands the opposite of its result.
  if (const Map* map = input.if_map()) {
    const Map* out = dumped.if_map();
    return out != nullptr && out->same_as(*map);
  }
  return input == dumped;
}

// `defaults` is read only for fields that are absent from an input that still built, so it needs
// an entry for each field that may be left out.
template <class R>
void check_record(const Map& input, const Map& defaults) {
  const Schema<R>& schema = R::schema();
  const std::vector<std::string> fields = schema.field_names();
  std::optional<R> record;
  const auto error = capture([&] { record = model_validate<R>(input); });
  if (error) {
    expect_validation_error(error, schema.name(), fields);
    return;
  }
  const Map dumped = model_dump(*record);
  // Comparing the whole key list also catches missing and surplus fields, so an unknown input key
  // must not show up in the dump. It also ensures that `dumped.at(name)` below finds its key.
  if (dumped.keys() != fields) fail(schema.name() + " dumped its fields out of order");
  for (const auto& name : fields) {
    const Value* given = input.find(name);
    const Value& out = dumped.at(name);
    // Absent and null are different cases: a key given as null counts as given, so the dump must
    // hold null and not the default.
    if (given == nullptr) {
      if (!(out == defaults.at(name))) fail(schema.name() + "." + name + " lost its default");
    } else if (!same_field(*given, out)) {
      fail(schema.name() + "." + name + " does not dump its input");
    }
  }
  // A dump builds the same record again.
  std::optional<R> again;
  // The dump holds every field, so no default comes into play, and unlike in the first build any
  // error is a violation.
  const auto again_error = capture([&] { again = model_validate<R>(dumped); });
  if (again_error) fail(schema.name() + " does not rebuild from its own dump");
  if (!(model_dump(*again) == dumped)) fail(schema.name() + " rebuilt from its dump differs");
}

inline void check_runtime_config(const Map& input) {
  // Both plugins are made once and serve all later inputs, so a result must not depend on earlier
  // calls.
  static const auto plugin = std::make_shared<RecordsPlugin>();
  static const auto plain = std::make_shared<PlainRecordsPlugin>();
  const std::vector<std::string> fields = FuzzRuntimeConfig::schema().field_names();

  Map result;
  const auto error = capture([&] { result = plugin->build_additional_runtime_config(input); });
  if (error) {
    expect_validation_error(error, "FuzzRuntimeConfig", fields);
  } else {
    // Collected in schema order, not input order: {"temperature": 0.5, "stop": null, "model_name":
    // "m"} expects "model_name", then "temperature".
    std::vector<std::string> expected;
    for (const auto& name : fields) {
      const Value* given = input.find(name);
      if (given != nullptr && !given->is_null()) expected.push_back(name);
    }
    // Once this holds, each key of the result is known to be in the input, which the
    // `input.at(name)` calls below need.
    if (result.keys() != expected) {
      fail("build_additional_runtime_config does not hold exactly the non-null fields given");
    }
    for (const auto& [name, value] : result) {
      if (value.is_null()) fail("build_additional_runtime_config kept a null field");
      if (!(input.at(name) == value)) {
        fail("build_additional_runtime_config changed the value of " + name);
      }
      // Editing the result must never edit the input.
      const Map* given_map = input.at(name).if_map();
      if (given_map != nullptr && value.as_map().same_as(*given_map)) {
        fail("build_additional_runtime_config shares the map " + name + " with its input");
      }
    }
  }
  // Checked for every input, including those the other plugin rejected: without a configuration
  // class the input's content must not matter.
  Map empty;
  const auto plain_error = capture([&] { empty = plain->build_additional_runtime_config(input); });
  if (plain_error || !empty.empty()) {
    fail("build_additional_runtime_config without a class is not an empty map");
  }
}

}  // namespace records_detail

inline void run_records_program(const std::uint8_t* data, std::size_t size) {
  using namespace records_detail;
  // Created before parsing so that it covers everything up to the final check, including the
  // set-up of the statics on first use.
  host::LogCapture logs;
  Value document;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parse_error = capture([&] { document = parse_json(text); });
  if (parse_error) {
    if (!is_error<ValueError>(parse_error)) {
      fail("parse_json raised something other than ValueError: " + describe(parse_error));
    }
    // Malformed text is an expected outcome and ends the run.
    return;
  }
  const Map* input = document.if_map();
  // `input` points into `document`, which must stay alive and in place for the rest of the run.
  if (input == nullptr) return;
  // A text snapshot shares nothing with the document, so an edit made through a shared map cannot
  // alter both sides of the comparison at the end.
  const std::string before = dump_json(document);

  // Built once, from a plugin given no configuration, so it holds the preset's defaults. The
  // checks only read it.
  static const Map preset_defaults = [] {
    const auto plugin = std::make_shared<RecordsPlugin>();
    return plugin->get_config();
  }();
  // The empty map means that no base field may be left out: an input lacking one has to fail to
  // build, and then the defaults are never consulted.
  check_record<BasePipelinePresetConfig>(*input, Map());
  check_record<FuzzPreset>(*input, preset_defaults);
  check_runtime_config(*input);

  if (dump_json(document) != before) fail("building records changed their input");
  if (!logs.records().empty()) fail("building records logged");
}

}  // namespace vora_plugin::fuzzing
