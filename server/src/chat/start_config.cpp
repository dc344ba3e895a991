/*
 * Picks the configuration a host starts from and loads it with its modules. Without a version
 * store, or with an empty one, that is the given file; otherwise the versions are tried from the
 * newest down until one loads. The store's apply records carry the knowledge between runs: a
 * version is marked as applying before it is loaded, so a crash leaves a trace that the next start
 * turns into a failure. StartAttempt withdraws that mark if the start is given up before settle()
 * is called.
 */
#include "chat/start_config.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/host_log.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/host/module_loader.hpp"

namespace chat_host {

namespace {

// A database that holds more broken versions in a row than this is not one a
// host should search through at start.
constexpr int kMaxSkipped = 1000;

// What a host records of a version it ended while applying, when it starts again.
constexpr const char* kEndedWhileApplying = "this host ended while applying it";

const vora_plugin::host::Logger& start_logger() {
  static const vora_plugin::host::Logger logger =
      vora_plugin::host::LoggerManager().get_logger("chat_host");
  return logger;
}

// Reads, checks and loads the modules of the configuration `source` gives.
// Throws StartError with the reason.
HostConfig load(const ConfigSource& source, PluginModules& modules) {
  std::string problem;
  try {
    HostConfig config = read_config_with_modules(source, modules, ConfigUse::start_up);
    // Version 0 is a configuration about to be published, so credentials written into it are
    // refused here; a plain file holding them still starts.
    if (source.published && source.published->version == 0 && !config.written_credentials.empty()) {
      problem = source.describe() + ": " + config.written_credentials.front().text();
    } else {
      return config;
    }
  } catch (const ConfigError& e) {
    problem = e.what();
  } catch (const vora_plugin::host::ModuleLoadError& e) {
    // The module error does not name the configuration, so the source is put in front; a
    // ConfigError already names it.
    problem = source.describe() + ": " + e.what();
  }
  throw StartError(problem);
}

std::string joined(const std::vector<std::int64_t>& numbers) {
  std::string text;
  for (const std::int64_t number : numbers) {
    text += (text.empty() ? "" : ", ") + std::to_string(number);
  }
  return text;
}

}  // namespace

StartConfig choose_start_config(const ConfigSource& file, ConfigVersionStore* versions,
                                bool publish_config, const std::string& instance,
                                PluginModules& modules) {
  StartConfig start{file, {}, 0};
  // No records exist without a store, so the file is the only choice and a failure to load it ends
  // the start.
  if (versions == nullptr) {
    start.config = load(start.source, modules);
    return start;
  }
  std::map<std::int64_t, std::string> failed_here;
  std::set<std::int64_t> applied_here;
  for (ApplyRecord& record : versions->applies_of(instance)) {
    if (record.state == ApplyState::applied) applied_here.insert(record.version);
    if (record.state == ApplyState::applying) {
      // Set before recording, as the same text is what other hosts look for in other_host_failed()
      // and what the skip message below shows.
      record.detail = kEndedWhileApplying;
      versions->record_apply(instance, record.version, ApplyState::failed, record.detail);
      host_log::warning(start_logger(), "Configuration version " + std::to_string(record.version) +
                                            " did not finish applying on this host (" + instance +
                                            ") the last time: it is not applied here again");
    }
    // record.state still holds the value read from the store, so versions just turned from
    // applying to failed are collected here along with those that failed earlier.
    if (record.state != ApplyState::applied) {
      failed_here.emplace(record.version, std::move(record.detail));
    }
  }

  std::optional<ConfigVersion> candidate = versions->newest();
  if (!candidate) {
    // Checked here, and published as the first version once the host runs.
    if (publish_config) start.source.published = {0, config_text(file), {}};
    start.config = load(start.source, modules);
    return start;
  }
  std::vector<std::int64_t> skipped;
  bool chosen = false;
  // With versions 7, 6 and 5, where 7 failed here and 6 cannot be loaded, the loop skips both and
  // starts from 5; skipped then lists 7, 6 and skipped_through is 7.
  for (int tries = 0; candidate && !chosen && tries < kMaxSkipped; ++tries) {
    const std::int64_t number = candidate->number;
    std::string why;
    std::optional<std::string> crashed;
    if (const auto failed = failed_here.find(number); failed != failed_here.end()) {
      // A version with a known failure is passed over without loading it or changing its record.
      why = "it failed on this host before: " + failed->second;
    } else if (!applied_here.contains(number) &&
               (crashed = versions->other_host_failed(number, instance, kEndedWhileApplying))) {
      // Not tried here, and it took another host down: not worth this one.
      why = "host " + *crashed + " ended while applying it";
    } else {
      start.source.published = {number, std::move(candidate->document),
                                std::move(candidate->base_dir)};
      // Must come before load(): module code runs in this process, and if it brings the process
      // down, this record is all the next start can learn from.
      versions->record_apply(instance, number, ApplyState::applying, {});
      try {
        start.config = load(start.source, modules);
      } catch (const StartError& e) {
        why = e.what();
      }
      chosen = why.empty();
      // Leaves the record as applying and candidate on the chosen version, whose number the
      // closing message needs.
      if (chosen) break;
      versions->record_apply(instance, number, ApplyState::failed, why);
    }
    host_log::warning(start_logger(),
                      "Skipping configuration version " + std::to_string(number) + ": " + why);
    skipped.push_back(number);
    start.skipped_through = std::max(start.skipped_through, number);
    candidate = versions->newest_below(number);
  }
  // Reached when the versions run out as well as when kMaxSkipped of them were tried.
  if (!chosen) {
    throw StartError(
        "no configuration version in the database can be applied on this host (skipped " +
        joined(skipped) +
        "); publish one that can from a running host with POST /admin/config, or delete the "
        "broken versions from vora_config_versions");
  }
  if (!skipped.empty()) {
    host_log::warning(start_logger(),
                      "Starting from configuration version " + std::to_string(candidate->number) +
                          ", the newest this host can apply (skipped " + joined(skipped) + ")");
  }
  return start;
}

StartAttempt::~StartAttempt() {
  // Nothing to withdraw after settle(), without a store, or when the start came from a file or a
  // configuration not yet published, whose version is 0.
  if (versions_ == nullptr || version_ <= 0) return;
  // An exception leaving a destructor would end the process, so a failing store costs only a
  // warning and the record stays.
  try {
    versions_->forget_apply(instance_, version_);
  } catch (const std::exception& e) {
    host_log::warning(start_logger(), std::string("Cannot forget the start's record: ") + e.what());
  }
}

}  // namespace chat_host
