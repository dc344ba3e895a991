/*
 * Turns the arguments and the environment into one Options value, throwing UsageError at the first
 * thing it cannot use; paths are only recorded, not opened. Small parsers take a text and the name
 * of the flag or variable it came from, so one set of rules and messages serves both sources.
 * parse_command_line walks the arguments first and notes which were given, then fills gaps from
 * the environment. The order of its closing checks matters: the storage conflict is judged before
 * the URL variable is read, the needs of publishing after.
 */
#include "common/command_line.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <string_view>
#include <system_error>

namespace chat_host {

namespace {

// More processes than this would not find a core each on any machine the host
// is meant for; the bound catches a typo before it forks thousands.
constexpr unsigned kMaxWorkers = 256;

// Accepts a decimal number from 0 to max, both included, that fills the whole text. Zero passes,
// so callers that need at least 1 test for it themselves.
std::uint64_t parse_number(std::string_view text, std::uint64_t max, const std::string& what,
                           const std::string& range) {
  std::uint64_t value = 0;
  // For an unsigned value from_chars takes no sign and no leading space, and it stops at the first
  // character that is not a digit. Comparing end with the end of the text is what refuses "80x"; a
  // number too large for 64 bits is reported through ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    throw UsageError(what + " needs " + range + ", got \"" + std::string(text) + "\"");
  }
  return value;
}

// "64MiB", "512KiB", "1GiB" or a bare number of bytes, from 1 KiB to 1 GiB.
std::uintmax_t parse_byte_size(std::string_view text, const std::string& what) {
  const std::string range = "a size from 1KiB to 1GiB such as 64MiB, 512KiB or 100000";
  std::uintmax_t unit = 1;
  // Suffixes are matched with their exact case. An unknown one such as "MB" stays in the text and
  // makes parse_number refuse it.
  for (const auto& [suffix, bytes] : {std::pair<std::string_view, std::uintmax_t>{"KiB", 1024},
                                      {"MiB", 1024 * 1024},
                                      {"GiB", 1024 * 1024 * 1024}}) {
    if (text.ends_with(suffix)) {
      text.remove_suffix(suffix.size());
      unit = bytes;
      break;
    }
  }
  constexpr std::uintmax_t kMax = 1024 * 1024 * 1024;
  // The limit is divided by the unit before the multiplication, so the product can neither
  // overflow nor pass 1 GiB. "64MiB" is checked as 64 against 1024 and gives 67108864; "2GiB" is
  // checked as 2 against 1 and refused.
  const std::uintmax_t bytes = parse_number(text, kMax / unit, what, range) * unit;
  // The lower bound is tested on the product, so "1KiB" passes while "1023" and "0MiB" do not.
  if (bytes < 1024)
    throw UsageError(what + " needs " + range + ", got \"" + std::string(text) + "\"");
  return bytes;
}

unsigned short parse_port(std::string_view text, const std::string& what) {
  // The bound of 65535 keeps the cast from losing bits. Zero is allowed here, since it asks for a
  // free port.
  return static_cast<unsigned short>(parse_number(text, 65535, what, "a number from 0 to 65535"));
}

// "250ms", "30s" or a bare number of seconds.
std::chrono::milliseconds parse_duration(std::string_view text, const std::string& what) {
  const std::string range = "a duration such as 30s or 500ms (at most one day)";
  constexpr std::uint64_t kDayMs = 24ull * 3600 * 1000;
  std::uint64_t ms = 0;
  // "ms" has to be tried before "s", because it ends in "s" too: the other way round "500ms" would
  // be cut to "500m" and refused.
  if (text.ends_with("ms")) {
    ms = parse_number(text.substr(0, text.size() - 2), kDayMs, what, range);
  } else {
    if (text.ends_with("s")) text.remove_suffix(1);
    // The number is held to 86400 seconds before it is multiplied, so the result stays within one
    // day: "30s" becomes 30000 ms, "86401" is refused.
    ms = parse_number(text, kDayMs / 1000, what, range) * 1000;
  }
  if (ms == 0) throw UsageError(what + " must be longer than zero");
  return std::chrono::milliseconds(ms);
}

// "warn" is accepted as a second spelling of warning; other spellings, upper case included, are
// refused.
LogLevel parse_log_level(std::string_view text, const std::string& what) {
  if (text == "info") return LogLevel::info;
  if (text == "warning" || text == "warn") return LogLevel::warning;
  throw UsageError(what + " needs info or warning, got \"" + std::string(text) + "\"");
}

std::string parse_host(std::string_view text, const std::string& what) {
  boost::system::error_code ec;
  // make_address reads numeric IPv4 and IPv6 addresses and looks up no names, so "localhost" is
  // refused. The text itself is returned, not the parsed address.
  boost::asio::ip::make_address(std::string(text), ec);
  if (ec) {
    throw UsageError(what + " needs an IP address such as 127.0.0.1 or ::1, got \"" +
                     std::string(text) + "\"");
  }
  return std::string(text);
}

// The URL may hold a password: messages never repeat it.
std::string parse_database_url(std::string_view text, const std::string& what) {
  // Only the scheme is checked; the rest of the URL is passed on as written.
  if (!text.starts_with("postgresql://") && !text.starts_with("postgres://")) {
    throw UsageError(what + " needs a URL such as postgresql://user@host:5432/database");
  }
  return std::string(text);
}

unsigned parse_workers(std::string_view text, const std::string& what) {
  // The cast cannot lose bits, as parse_number has already held the value to kMaxWorkers.
  const auto workers = static_cast<unsigned>(
      parse_number(text, kMaxWorkers, what, "a number from 1 to " + std::to_string(kMaxWorkers)));
  if (workers == 0) throw UsageError(what + " must be at least 1");
  return workers;
}

// A name operators read in a table; any printable text of reasonable length.
std::string parse_instance(std::string_view text, const std::string& what) {
  // The length is counted in bytes. Refusing control characters keeps line breaks and tabs out of
  // the name, and refusing an empty one lets parse_command_line read an empty options.instance as
  // "not given".
  if (text.empty() || text.size() > 200 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c != 0x7f; })) {
    throw UsageError(what + " needs a name of 1 to 200 printable characters");
  }
  return std::string(text);
}

}  // namespace

// argc must be at least 1, since argv[0] is skipped. The views taken of argv live only during the
// call; Options receives its own copies. When a flag with a single value is repeated, the last one
// wins.
Options parse_command_line(int argc, const char* const* argv, const EnvLookup& env) {
  Options options;
  // These flags are needed because a field cannot tell its default from the same value given on
  // purpose: with --port 8080 and VORA_PORT=9000, port_given is what keeps 8080.
  bool host_given = false;
  bool port_given = false;
  bool level_given = false;
  // Kept apart from options.data_dir so that an explicit --data-dir can be told from a fallback
  // when the storage is chosen below.
  std::optional<std::filesystem::path> data_dir;
  bool workers_given = false;
  bool config_size_given = false;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // The split is at the first '=', so a value may hold more of them, as the query of a database
    // URL does. "--port=" gives an empty value, which differs from none: the next argument is not
    // taken in its place.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const std::string flag(name);
    // Moves i past the argument it takes, so a branch must call it at most once. The next argument
    // is taken whatever it looks like: in "--config --port" the file name is "--port".
    auto take_value = [&]() -> std::string_view {
      if (value) return *value;
      if (i + 1 >= args.size()) throw UsageError(flag + " needs a value");
      return args[++i];
    };

    // Does not end the parsing: a later unknown option, or a bad variable, still throws.
    if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--check-build") {
      options.check_build = true;
    } else if (name == "--base-dir") {
      const std::filesystem::path dir(take_value());
      if (!dir.is_absolute()) throw UsageError("--base-dir needs an absolute directory");
      // Resolves "." and ".." by text alone, without looking at the disk: "/srv/bots/../x" becomes
      // "/srv/x", even if bots is a symbolic link.
      options.check_base_dir = dir.lexically_normal();
    } else if (name == "--check-config") {
      const std::string_view path = take_value();
      if (path.empty()) throw UsageError("--check-config needs a file name");
      options.check_config = std::filesystem::path(path);
    } else if (name == "--print-default-config") {
      options.print_default_config = true;
    } else if (name == "--print-config-reference") {
      options.print_config_reference = true;
    } else if (name == "--publish-config") {
      options.publish_config = true;
    } else if (name == "--instance") {
      options.instance = parse_instance(take_value(), flag);
    } else if (name == "--config") {
      const std::string_view path = take_value();
      if (path.empty()) throw UsageError("--config needs a file name");
      options.config = std::filesystem::path(path);
    } else if (name == "--host") {
      options.host = parse_host(take_value(), flag);
      host_given = true;
    } else if (name == "--port") {
      options.port = parse_port(take_value(), flag);
      port_given = true;
    } else if (name == "--log-level") {
      options.log_level = parse_log_level(take_value(), flag);
      level_given = true;
    } else if (name == "--log-format") {
      const std::string_view format = take_value();
      if (format == "text") {
        options.log_format = LogFormat::text;
      } else if (format == "json") {
        options.log_format = LogFormat::json;
      } else {
        throw UsageError("--log-format needs text or json, got \"" + std::string(format) + "\"");
      }
    } else if (name == "--admin-token-file") {
      const std::string_view path = take_value();
      if (path.empty()) throw UsageError("--admin-token-file needs a file name");
      options.admin_token_file = std::filesystem::path(path);
    } else if (name == "--allow-origin") {
      const std::string_view origin = take_value();
      // Browsers send "null" for documents with an opaque origin, such as sandboxed frames, so it
      // would not name one site; "*" is no origin either. Other texts are added to the list as
      // written.
      if (origin.empty() || origin == "*" || origin == "null") {
        throw UsageError("--allow-origin needs an origin such as https://chat.example.com");
      }
      options.allowed_origins.emplace_back(origin);
    } else if (name == "--max-connections") {
      options.max_connections = static_cast<std::size_t>(
          parse_number(take_value(), 100'000, flag, "a number from 1 to 100000"));
      if (options.max_connections == 0) throw UsageError("--max-connections must be at least 1");
    } else if (name == "--max-config-size") {
      options.max_config_bytes = parse_byte_size(take_value(), flag);
      config_size_given = true;
    } else if (name == "--data-dir") {
      const std::string_view path = take_value();
      if (path.empty()) throw UsageError("--data-dir needs a directory name");
      data_dir = std::filesystem::path(path);
    } else if (name == "--database-url") {
      options.database_url = parse_database_url(take_value(), flag);
      // Set only here, so a URL taken from VORA_DATABASE_URL leaves it false.
      options.database_url_flag = true;
    } else if (name == "--storage-threads") {
      options.storage_threads =
          static_cast<std::size_t>(parse_number(take_value(), 64, flag, "a number from 1 to 64"));
      if (options.storage_threads == 0) throw UsageError("--storage-threads must be at least 1");
    } else if (name == "--workers") {
      options.workers = parse_workers(take_value(), flag);
      workers_given = true;
    } else if (name == "--idle-timeout") {
      options.idle_timeout = parse_duration(take_value(), flag);
    } else if (name == "--pressure-timeout") {
      options.pressure_timeout = parse_duration(take_value(), flag);
    } else if (name == "--io-timeout") {
      options.io_timeout = parse_duration(take_value(), flag);
    } else if (name == "--shutdown-grace") {
      options.shutdown_grace = parse_duration(take_value(), flag);
    } else if (name == "--usage-flush-interval") {
      options.usage_flush_interval = parse_duration(take_value(), flag);
    } else if (name == "--start-delay") {
      options.start_delay = parse_duration(take_value(), flag);
    } else {
      // Arguments without dashes end here too: a configuration file must follow --config. For a
      // "--" option the message quotes the part before '=' and not the value.
      throw UsageError("unknown option " + flag);
    }
  }

  // A variable is read only when its flag was absent, so a malformed VORA_HOST does no harm beside
  // --host. One that is set but empty is still parsed, and refused.
  if (!host_given) {
    if (const char* text = env("VORA_HOST")) options.host = parse_host(text, "VORA_HOST");
  }
  if (!port_given) {
    if (const char* text = env("VORA_PORT")) options.port = parse_port(text, "VORA_PORT");
  }
  if (!level_given) {
    if (const char* text = env("VORA_LOG_LEVEL")) {
      options.log_level = parse_log_level(text, "VORA_LOG_LEVEL");
    }
  }
  // Checked after the loop, so that the two flags may come in either order.
  if (options.check_base_dir && !options.check_build) {
    throw UsageError(
        "--base-dir goes with --check-build; a running host takes the folder of a configuration "
        "it publishes from POST /admin/config?base_dir=DIR");
  }
  // Must come before the variable is read: until then database_url can only stem from the flag.
  // --data-dir beside VORA_DATABASE_URL is no conflict; the directory wins.
  if (data_dir && options.database_url) {
    throw UsageError("give --data-dir (SQLite) or --database-url (PostgreSQL), not both");
  }
  if (!data_dir && !options.database_url) {
    // An empty variable counts as unset here; passed on, it would fail the scheme check.
    if (const char* url = env("VORA_DATABASE_URL"); url != nullptr && *url != '\0') {
      options.database_url = parse_database_url(url, "VORA_DATABASE_URL");
    }
  }
  // Filled even when a database URL was chosen. Relative values of XDG_DATA_HOME and HOME are
  // passed over, while a relative --data-dir or VORA_DATA_DIR is taken as given.
  if (data_dir) {
    options.data_dir = *data_dir;
  } else if (const char* dir = env("VORA_DATA_DIR"); dir != nullptr && *dir != '\0') {
    options.data_dir = dir;
  } else if (const char* xdg = env("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    options.data_dir = std::filesystem::path(xdg) / "vora_chat_host";
  } else if (const char* home = env("HOME"); home != nullptr && *home == '/') {
    options.data_dir = std::filesystem::path(home) / ".local" / "share" / "vora_chat_host";
  } else {
    // Relative, so it depends on the directory the host is started in.
    options.data_dir = "vora-data";
  }
  if (!config_size_given) {
    if (const char* text = env("VORA_MAX_CONFIG_SIZE"); text != nullptr && *text != '\0') {
      options.max_config_bytes = parse_byte_size(text, "VORA_MAX_CONFIG_SIZE");
    }
  }
  if (!workers_given) {
    if (const char* text = env("VORA_WORKERS"))
      options.workers = parse_workers(text, "VORA_WORKERS");
  }
  // The variable can turn publishing on but cannot undo the flag; with the flag given its value is
  // not even checked.
  if (const char* text = env("VORA_PUBLISH_CONFIG"); text != nullptr && !options.publish_config) {
    const std::string_view value = text;
    if (value == "1" || value == "true") {
      options.publish_config = true;
    } else if (!value.empty() && value != "0" && value != "false") {
      throw UsageError("VORA_PUBLISH_CONFIG must be 1, true, 0 or false");
    }
  }
  // Empty can only mean that no --instance was given, since parse_instance refuses an empty name.
  if (options.instance.empty()) {
    if (const char* text = env("VORA_INSTANCE")) {
      options.instance = parse_instance(text, "VORA_INSTANCE");
    }
  }
  // Comes last because both settings may stem from the environment: VORA_PUBLISH_CONFIG=1 with
  // --data-dir is refused as well.
  if (options.publish_config && !options.database_url) {
    throw UsageError("--publish-config needs --database-url: versions are kept in PostgreSQL");
  }
  return options;
}

// Picks the largest unit that divides the size exactly, so nothing is rounded: 67108864 gives "64
// MiB", 1572864 gives "1536 KiB", 1500 gives "1500 bytes".
std::string byte_size_text(std::uintmax_t bytes) {
  for (const auto& [unit, size] :
       {std::pair<const char*, std::uintmax_t>{"GiB", 1024 * 1024 * 1024},
        {"MiB", 1024 * 1024},
        {"KiB", 1024}}) {
    if (bytes >= size && bytes % size == 0) return std::to_string(bytes / size) + " " + unit;
  }
  return std::to_string(bytes) + " bytes";
}

// Defaults and limits are written out by hand here, so a change to one in Options or in a parser
// has to be repeated in this text.
std::string usage_text() {
  return "usage: vora_chat_host [--config FILE] [--host ADDRESS] [--port N] [options]\n"
         "       vora_chat_host --print-default-config\n"
         "       vora_chat_host --print-config-reference   (every configuration key, Markdown)\n"
         "       vora_chat_host --check-build [--config FILE] [--base-dir DIR] < CONFIGURATION\n"
         "       vora_chat_host --check-config FILE\n"
         "\n"
         "Serves the chatbots of FILE (or of the embedded default configuration) over\n"
         "HTTP on ADDRESS:N (default 127.0.0.1:8080; port 0 picks a free one):\n"
         "  GET  /chatbots\n"
         "  GET  /chatbots/{chatbot}\n"
         "  POST /chatbots/{chatbot}/models/{model}/chat   {\"message\": \"...\"}\n"
         "  POST /admin/reload            (needs Authorization: Bearer TOKEN)\n"
         "  POST /admin/config            a configuration to publish (admin; --database-url)\n"
         "  GET  /admin/config, /admin/config/versions, POST /admin/config/rollback (admin)\n"
         "  POST /admin/keys {\"user\": USER}, DELETE /admin/keys/{key_id}   (admin too)\n"
         "  /v1/models, /v1/chat/completions, /v1/conversations   (OpenAI-style)\n"
         "  GET  /healthz, /readyz, /metrics\n"
         "\n"
         "Options:\n"
         "  --host ADDRESS           address to listen on (env VORA_HOST)\n"
         "  --port N                 port to listen on (env VORA_PORT)\n"
         "  --log-level LEVEL        info or warning (env VORA_LOG_LEVEL)\n"
         "  --log-format FORMAT      access log lines as text (default) or json\n"
         "  --admin-token-file FILE  admin bearer token, first line of FILE\n"
         "                           (otherwise env VORA_ADMIN_TOKEN; neither: admin routes off)\n"
         "  --allow-origin ORIGIN    accept browser requests from ORIGIN (repeatable)\n"
         "  --max-connections N      connections served at once (default 256)\n"
         "  --max-config-size SIZE   largest configuration read or sent to POST /admin/config,\n"
         "                           1KiB to 1GiB (default 64MiB; env VORA_MAX_CONFIG_SIZE)\n"
         "  --data-dir DIR           keep conversations in SQLite in DIR, created as needed\n"
         "                           (env VORA_DATA_DIR; default $XDG_DATA_HOME/vora_chat_host\n"
         "                           or ~/.local/share/vora_chat_host)\n"
         "  --database-url URL       keep them in PostgreSQL instead: postgresql://user@host/db\n"
         "                           (env VORA_DATABASE_URL; passwords from PGPASSFILE or\n"
         "                           ~/.pgpass rather than in the URL)\n"
         "  --storage-threads N      threads (and PostgreSQL connections) for the database\n"
         "                           (default 4)\n"
         "                           With --database-url the hosts on one database serve the\n"
         "                           newest configuration version it holds.\n"
         "  --publish-config         with --database-url: a reload publishes the configuration\n"
         "                           file as the next version (env VORA_PUBLISH_CONFIG=1)\n"
         "  --instance NAME          this host among those on one database, for the record of\n"
         "                           the versions it applied (env VORA_INSTANCE; default\n"
         "                           HOSTNAME:PORT)\n"
         "  --workers N              processes sharing the port, each with its own\n"
         "                           pipelines (default 1; env VORA_WORKERS)\n"
         "  --idle-timeout T         wait for a request at most T (default 30s)\n"
         "  --pressure-timeout T     the same, near the connection limit (default 2s)\n"
         "  --io-timeout T           read the rest of a request, write an answer (default 30s)\n"
         "  --shutdown-grace T       how long shutdown waits for requests (default 10s)\n"
         "  --usage-flush-interval T how long usage counts wait in memory before they are\n"
         "                           stored, and at most what a killed host loses (default 1s)\n"
         "--check-build builds every pipeline of the configuration on standard input\n"
         "(relative paths as for FILE, or in DIR) and exits: 0 all built, 1 some not,\n"
         "2 refused.\n"
         "--check-config FILE loads FILE's modules and checks it as a start or a reload\n"
         "would, printing each fault; it exits 0 when it is fine, 1 when it is refused,\n"
         "2 when something it names (a variable, a file) is not there now.\n"
         "Logs go to standard error. SIGINT or SIGTERM stops the host cleanly; SIGHUP\n"
         "rereads the configuration (in every worker).\n";
}

}  // namespace chat_host
