// One run of the configuration fuzz target: JSON text -> AppConfig ->
// PipelineHandler construction -> the four configuration look-ups for every
// chatbot id, with the handler's registries checked against the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "vora_plugin/config/app_config.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/host/log_capture.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace vora_plugin::fuzzing {

namespace app_config_detail {

inline constexpr std::string_view kTarget = "fuzz_app_config";

// Callers count on this never returning. They go on with no else branch after a failed check, for
// example using `it->second` right after the test that `it` is not end().
[[noreturn]] inline void fail(std::string_view what) { violation(kTarget, what); }

// Passes both on success (a null `error`) and on an error of the library's own kind, so a fuzzed
// configuration may be refused; only a foreign exception is a violation.
inline void expect_library_error(const std::exception_ptr& error, std::string_view where) {
  if (error && !is_library_error(error)) {
    fail(std::string(where) + " raised an error that is not the library's: " + describe(error));
  }
}

// The look-ups of one chatbot id that is not registered.
inline void check_unknown(const PipelineHandler& handler, const std::string& id) {
  // Compared in full below, so a change to the handler's wording has to be made here too.
  const std::string not_found = "Pipeline configuration for chatbot `" + id + "` not found";
  auto expect_not_found = [&](const std::exception_ptr& error, std::string_view lookup) {
    // ValidationError is turned away by name, so that a look-up cannot pass with it where a plain
    // ValueError is due.
    if (!error || !is_error<ValueError>(error) || is_error<ValidationError>(error)) {
      fail(std::string(lookup) +
           " of an unknown chatbot did not raise ValueError: " + describe(error));
    }
    // An exception_ptr gives no access to its message, so the error is thrown again to read it.
    try {
      std::rethrow_exception(error);
    } catch (const ValueError& e) {
      if (e.what() != not_found) fail(std::string(lookup) + " raised: " + e.what());
    }
  };
  expect_not_found(capture([&] { (void)handler.get_pipeline_config(id); }), "get_pipeline_config");
  expect_not_found(capture([&] { (void)handler.get_use_docproc(id); }), "get_use_docproc");
  expect_not_found(capture([&] { (void)handler.get_max_file_size(id); }), "get_max_file_size");
  // The type look-up keeps a different contract from the other three: KeyError instead of
  // ValueError, and its message is not compared.
  const auto type_error = capture([&] { (void)handler.get_pipeline_type(id); });
  if (!type_error || !is_error<KeyError>(type_error)) {
    fail("get_pipeline_type of an unknown chatbot did not raise KeyError: " + describe(type_error));
  }
}

// The look-ups of a registered chatbot whose definition's pipeline is `pipeline`.
inline void check_known(const PipelineHandler& handler, const std::string& id,
                        const Map& pipeline) {
  const Map& config = pipeline.at("config").as_map();
  Map stored;
  const auto config_error = capture([&] { stored = handler.get_pipeline_config(id); });
  if (config_error)
    fail("get_pipeline_config of a stored chatbot failed: " + describe(config_error));
  // same_as asks for the very same map, not an equal one: a handler that handed out a copy would
  // fail here.
  if (!stored.same_as(config)) fail("get_pipeline_config is not the definition's config map");

  std::string type;
  const auto type_error = capture([&] { type = handler.get_pipeline_type(id); });
  if (type_error) fail("get_pipeline_type of a stored chatbot failed: " + describe(type_error));
  if (!(pipeline.at("type") == type)) fail("get_pipeline_type is not the definition's type");

  Value docproc;
  const auto docproc_error = capture([&] { docproc = handler.get_use_docproc(id); });
  // Presence of the key decides, not its value. With `"use_docproc": false` the look-up must
  // succeed and give false; only a config without the key must raise KeyError.
  if (const Value* expected = config.find("use_docproc")) {
    if (docproc_error) fail("get_use_docproc failed although the key is present");
    if (!(docproc == *expected)) fail("get_use_docproc is not the stored value");
  } else if (!docproc_error || !is_error<KeyError>(docproc_error)) {
    fail("get_use_docproc without the key did not raise KeyError: " + describe(docproc_error));
  }

  Value max_size;
  const auto size_error = capture([&] { max_size = handler.get_max_file_size(id); });
  if (size_error) fail("get_max_file_size of a stored chatbot failed: " + describe(size_error));
  // Unlike use_docproc, a missing key is no error here: the look-up must still succeed and give
  // the same as config.get does for the absent key.
  if (!(max_size == config.get("max_file_size"))) fail("get_max_file_size is not the stored value");
}

}  // namespace app_config_detail

inline void run_app_config_program(const std::uint8_t* data, std::size_t size) {
  using namespace app_config_detail;
  // The registries are static and shared by all handlers, so entries left from an earlier run in
  // this process would upset the size and emptiness checks below.
  PipelineHandler::reset_registries_for_testing();
  // Has to exist before the handler is constructed, since the captured lines are compared with
  // expected_lines afterwards.
  host::LogCapture logs;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AppConfig app_config;
  const auto load_error = capture([&] { app_config = load_app_config(text); });
  // Text that is no valid configuration is an ordinary outcome and ends the run, provided the
  // loader reports it as ValueError.
  if (load_error) {
    if (!is_error<ValueError>(load_error)) {
      fail("load_app_config raised something other than ValueError: " + describe(load_error));
    }
    return;
  }

  std::unique_ptr<PipelineHandler> handler;
  const auto construct_error =
      capture([&] { handler = std::make_unique<PipelineHandler>(app_config, nullptr); });
  expect_library_error(construct_error, "PipelineHandler construction");

  // What the construction must have read: every chatbot whose pipeline tests
  // true, in order, up to the first faulty definition.
  std::vector<std::string> stored_ids;
  std::vector<std::string> expected_lines;
  std::vector<std::string> types;
  // Turns false at the first faulty definition. For chatbots a (good), b (empty pipeline) and c
  // (faulty), the loop ends with stored_ids = {a}, an INFO line for a, a WARNING line for b, and
  // complete = false.
  bool complete = true;
  for (const auto& entry : app_config.chatbots.map) {
    const std::string& id = entry.first;
    const Value& definition = entry.second;
    Value pipeline;
    if (capture([&] { pipeline = chatbot_pipeline(definition); })) {
      complete = false;
      break;
    }
    // An empty pipeline is skipped with a warning and does not stop the construction, so later
    // chatbots are still expected to be stored.
    if (!truthy(pipeline)) {
      expected_lines.push_back("WARNING Pipeline config not found for chatbot `" + id + "`");
      continue;
    }
    // The registry itself tells whether the handler accepted this definition. That is no free
    // pass: a missing id clears `complete`, and the next check then demands that the construction
    // failed.
    if (!PipelineHandler::_chatbot_configs.contains(id)) {
      complete = false;
      break;
    }
    expected_lines.push_back("INFO Storing pipeline config for chatbot `" + id + "`");
    stored_ids.push_back(id);
    const std::string& type = PipelineHandler::_chatbot_configs.find(id)->second->pipeline_type;
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  }
  if (complete != !construct_error) {
    fail(complete ? "construction failed although every definition was stored"
                  : "construction succeeded although a definition was not stored");
  }
  // Each id in stored_ids was found in the registry above, so equal sizes prove that it holds
  // nothing else.
  if (PipelineHandler::_chatbot_configs.size() != stored_ids.size()) {
    fail("_chatbot_configs holds chatbots that the construction did not read");
  }
  // Construction only records configurations; builders, plugins and pipelines must not exist until
  // something asks for them.
  if (!PipelineHandler::_builders.empty() || PipelineHandler::_plugins.size() != 0 ||
      !PipelineHandler::_pipeline_cache.empty() ||
      !PipelineHandler::_chatbot_pipeline_keys.empty()) {
    fail("construction built or registered something");
  }

  if (construct_error) {
    if (!PipelineHandler::_activated_configs.empty()) {
      fail("a failed construction wrote _activated_configs");
    }
    // The look-ups still answer for what was stored, through a handler made
    // from an empty configuration (the registries are shared).
    handler = std::make_unique<PipelineHandler>(AppConfig{}, nullptr);
  } else {
    if (logs.lines() != expected_lines) fail("construction logged other lines than expected");
    // Together with the look-up of each type below, equal counts rule out a mapping for a type
    // that no stored chatbot uses.
    if (PipelineHandler::_activated_configs.size() != types.size()) {
      fail("_activated_configs does not hold one mapping per pipeline type");
    }
    for (const auto& type : types) {
      auto it = PipelineHandler::_activated_configs.find(type);
      if (it == PipelineHandler::_activated_configs.end()) fail("a pipeline type has no mapping");
      const ChatbotPresetMapping& mapping = it->second;
      if (mapping.pipeline_type != type) fail("a mapping is filed under another type");
      const ChatbotPresetMap& presets = *mapping.chatbot_preset_map;
      // Each mapping lists all stored chatbots, not just those of its own type: with a of type x
      // and b of type y, both mappings hold a, then b.
      if (presets.size() != stored_ids.size()) fail("a mapping does not list every chatbot read");
      for (std::size_t i = 0; i < presets.size(); ++i) {
        if (presets[i].first != stored_ids[i]) fail("a mapping lists the chatbots out of order");
        const Map& config = chatbot_pipeline(app_config.chatbots.map.at(stored_ids[i]))
                                .as_map()
                                .at("config")
                                .as_map();
        if (!(config.at("pipeline_preset_id") == presets[i].second.preset_id)) {
          fail("a preset id is not the configuration's");
        }
        const std::vector<Value> models = supported_model_entries(config);
        const auto& listed = presets[i].second.supported_models;
        if (models.size() != listed.size()) fail("a preset lists another number of models");
        for (std::size_t m = 0; m < models.size(); ++m) {
          // Identity again: the preset must share the configuration's model entry, and an equal
          // copy is a violation.
          if (!models[m].as_map().same_as(listed[m])) fail("a preset's model entry is a copy");
        }
      }
    }
  }

  // The four look-ups for every chatbot id of the configuration, the ids of
  // user_chatbots and one id that is nowhere.
  std::vector<std::string> ids = app_config.chatbots.map.keys();
  for (const auto& [user, chatbots] : app_config.user_chatbots.map) {
    for (const Value& id : chatbots.as_list()) ids.push_back(id.as_string());
  }
  // Gives even an empty configuration one look-up to check. Should the input define this very id,
  // the registry look-up below still sends it to the right check.
  ids.emplace_back("\x01 no such chatbot");
  for (const auto& id : ids) {
    auto record = PipelineHandler::_chatbot_configs.find(id);
    // Configured chatbots land here too when their pipeline was empty or when they come at or
    // after the faulty definition; the handler must treat them like ids it has never seen.
    if (record == PipelineHandler::_chatbot_configs.end()) {
      check_unknown(*handler, id);
      continue;
    }
    const Value* definition = app_config.chatbots.map.find(id);
    if (definition == nullptr) fail("a chatbot that is not configured is stored");
    check_known(*handler, id, chatbot_pipeline(*definition).as_map());
  }
  PipelineHandler::reset_registries_for_testing();
}

}  // namespace vora_plugin::fuzzing
