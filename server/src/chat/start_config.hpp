// Which configuration a host starts from.
//
// Without a database: its --config file, or the embedded default. With one:
// the newest configuration version that this host can use, so that a version
// which is broken, or which made this host fail or end while applying it,
// never keeps the host from starting:
//   - a version this host recorded as "failed" is skipped, and so is one it
//     left "applying" (it ended while applying it; that record becomes
//     "failed" now);
//   - so is one that another host ended while applying, unless this one
//     applied it before;
//   - a version that cannot be read or checked, or whose modules cannot be
//     loaded, is recorded as "failed" here and skipped;
// each skip is logged with its reason. The version chosen is recorded as
// "applying" before its modules are loaded; the caller records it as
// "applied" once its pipelines are built, or forgets the record when the host
// does not start for a reason of its own (StartAttempt).
// While the database holds no version, the file serves (and with
// --publish-config is checked to be published as the first version).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "chat/host_config.hpp"
#include "chat/plugin_modules.hpp"
#include "config_sync/config_versions.hpp"

namespace chat_host {

// The host cannot start; the message follows "Cannot start: ".
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StartConfig {
  ConfigSource source;  // with `published` when it is a version (0: to be published)
  HostConfig config;
  std::int64_t skipped_through = 0;  // the newest version skipped, 0 for none
};

// `versions` may be null (no database). `instance` names this host (or
// worker) in the records. Loads the chosen configuration's modules into
// `modules`. Throws StartError when nothing can be started from.
StartConfig choose_start_config(const ConfigSource& file, ConfigVersionStore* versions,
                                bool publish_config, const std::string& instance,
                                PluginModules& modules);

// The record of the version a host started from, until its start settles:
// forgotten when the host gives up starting for a reason of its own (the
// object goes unsettled), so that the version is tried again next time.
class StartAttempt {
 public:
  StartAttempt(ConfigVersionStore* versions, std::string instance, std::int64_t version)
      : versions_(versions), instance_(std::move(instance)), version_(version) {}
  ~StartAttempt();
  StartAttempt(const StartAttempt&) = delete;
  StartAttempt& operator=(const StartAttempt&) = delete;

  // From now on the outcome is recorded by whoever applies the version.
  void settle() noexcept { versions_ = nullptr; }

 private:
  ConfigVersionStore* versions_;
  std::string instance_;
  std::int64_t version_;
};

}  // namespace chat_host
