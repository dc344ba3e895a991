// Building a configuration's pipelines in a process of its own, so that a
// module that crashes, hangs or exits while it builds takes down that
// process, not the host that asked.
//
// `vora_chat_host --check-build [--config FILE] [--base-dir DIR]` reads a
// configuration from standard input, checks it as a reload does (relative
// paths point into DIR, else where FILE's would, or into the working
// directory for the embedded default), loads
// its modules and builds every pipeline, with conversations in a private
// SQLite database in memory. It prints one line per model whose pipeline was
// not built and exits 0 when all were, 1 when some were not, 2 when the
// configuration was refused before anything was built.
//
// A host publishes a configuration version only once such a check of it
// ended by itself (0 or 1); a check that was killed by a signal, ended
// otherwise or ran out of time refuses the version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/command_line.hpp"

namespace chat_host {

// The body of `--check-build`; returns the exit code.
int run_build_check(const Options& options);

// The body of `--check-config FILE`: reads FILE, loads its modules and checks
// it as a reload does, building nothing, listening nowhere and opening no
// storage. Prints each fault (a refused file: the reload's message; otherwise
// each thing it names that is not there now) and a closing line; returns 0
// when nothing was found, 1 when the file is refused, 2 when something it
// names is missing now.
int run_config_check(const Options& options);

// Runs `--check-build` of this program on `text` (with `max_bytes` as its
// --max-config-size, and `base_dir`, when not empty, as its --base-dir) and
// waits for it, at most
// `timeout` (then kills it). Empty when it ended by itself; otherwise why not
// ("was killed by signal 6 (SIGABRT) while building ..."). Blocks: run it off
// the event loop.
std::string build_in_child(const std::optional<std::filesystem::path>& config,
                           std::uintmax_t max_bytes, const std::string& text,
                           const std::filesystem::path& base_dir, std::chrono::seconds timeout);

}  // namespace chat_host
