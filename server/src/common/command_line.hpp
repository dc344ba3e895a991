// The host's command line, with environment fallbacks for what a container
// sets: VORA_HOST, VORA_PORT, VORA_LOG_LEVEL, VORA_WORKERS, VORA_DATA_DIR and
// VORA_DATABASE_URL. A flag wins over its variable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace chat_host {

enum class LogFormat { text, json };
enum class LogLevel { info, warning };

// Room for some 80,000 template chatbots; a larger file is more often a
// mistake than a configuration, and --max-config-size says otherwise.
inline constexpr std::uintmax_t kDefaultMaxConfigBytes = 64 * 1024 * 1024;

struct Options {
  std::optional<std::filesystem::path> config;  // --config FILE; none: the embedded default
  std::string host = "127.0.0.1";               // --host ADDRESS (VORA_HOST)
  unsigned short port = 8080;                   // --port N (VORA_PORT); 0 picks a free port
  LogLevel log_level = LogLevel::info;          // --log-level (VORA_LOG_LEVEL)
  LogFormat log_format = LogFormat::text;       // --log-format text|json, of the access log
  std::optional<std::filesystem::path> admin_token_file;  // --admin-token-file FILE
  std::vector<std::string> allowed_origins;               // --allow-origin ORIGIN, repeated
  std::size_t max_connections = 256;                      // --max-connections N
  // --max-config-size SIZE (VORA_MAX_CONFIG_SIZE): the largest configuration
  // file or version read, from 1 KiB to 1 GiB.
  std::uintmax_t max_config_bytes = kDefaultMaxConfigBytes;
  unsigned workers = 1;  // --workers N (VORA_WORKERS): processes sharing the port

  // Where conversations and user keys are kept: a PostgreSQL database when a
  // URL is given (--database-url, else VORA_DATABASE_URL, unless --data-dir
  // is given), else SQLite in the data directory (--data-dir, else
  // VORA_DATA_DIR, else $XDG_DATA_HOME/vora_chat_host, else
  // ~/.local/share/vora_chat_host, else ./vora-data).
  std::filesystem::path data_dir;
  std::optional<std::string> database_url;
  bool database_url_flag = false;   // the URL came from the command line (visible in ps)
  std::size_t storage_threads = 4;  // --storage-threads N
  // --publish-config (VORA_PUBLISH_CONFIG=1): with --database-url, a reload of
  // the configuration file publishes it as the next version, and a host that
  // finds no version at start publishes its file as the first.
  bool publish_config = false;
  // --instance NAME (VORA_INSTANCE): this host in the database's record of
  // which configuration versions each host applied; empty for the default,
  // the machine's host name and --port (workers add their number).
  std::string instance;

  // Timeouts, mostly for tests and operators with unusual clients.
  std::chrono::milliseconds idle_timeout{30'000};     // --idle-timeout
  std::chrono::milliseconds pressure_timeout{2'000};  // --pressure-timeout
  std::chrono::milliseconds io_timeout{30'000};       // --io-timeout
  std::chrono::milliseconds shutdown_grace{10'000};   // --shutdown-grace
  // --usage-flush-interval: how long usage counts wait in memory before they
  // are written to the storage (what a killed process may lose).
  std::chrono::milliseconds usage_flush_interval{1'000};
  // --start-delay: waits this long before building the pipelines, so that
  // tests and operators can watch the start-up phase (/readyz 503). Left out
  // of the usage text.
  std::chrono::milliseconds start_delay{0};

  bool check_build = false;                           // --check-build (build_check.hpp)
  std::optional<std::filesystem::path> check_config;  // --check-config FILE (build_check.hpp)
  // --base-dir DIR, with --check-build: relative paths point into DIR (absolute).
  std::optional<std::filesystem::path> check_base_dir;
  bool help = false;                    // --help
  bool print_default_config = false;    // --print-default-config
  bool print_config_reference = false;  // --print-config-reference (config_reference.hpp)
};

// A size as the host writes it: "64 MiB", "512 KiB" or "1000 bytes".
std::string byte_size_text(std::uintmax_t bytes);

// A command line that cannot be used; the message says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Looks up an environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// Reads "--option value" and "--option=value" forms, then fills what the
// command line left open from the environment. Throws UsageError naming the
// flag or variable at fault.
Options parse_command_line(int argc, const char* const* argv, const EnvLookup& env);

std::string usage_text();

}  // namespace chat_host
