/*
 * Writes one line per answered request, as plain text through a named logger or as a JSON object
 * to standard error, and makes the random ids that name requests. write() picks the form from the
 * format fixed at construction. For JSON it builds the whole line in memory, with the helpers
 * below supplying the timestamp and escaping the strings, before a single fwrite sends it.
 */
#include "http/access_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "common/host_log.hpp"
#include "vora_plugin/host/logger.hpp"

namespace chat_host {

namespace {

const vora_plugin::host::Logger& access_logger() {
  static const vora_plugin::host::Logger logger =
      vora_plugin::host::LoggerManager().get_logger("chat_host.access");
  return logger;
}

// Route templates and method names are the host's own words, but they are
// escaped anyway so that a line stays one valid JSON object.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps the part below a second: 1700000000123 ms gives .123.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(ms.count()));
  return text;
}

}  // namespace

void AccessLog::write(const AccessRecord& record) const noexcept {
  // The level gates the JSON form too, though that bypasses the logger, and returns before any
  // string is built.
  if (!host_log::enabled(LogLevel::info)) return;
  try {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", record.seconds * 1000.0);
    if (format_ == LogFormat::text) {
      access_logger().info(std::string(record.method) + " " + std::string(record.route) + " " +
                           std::to_string(record.status) + " " + std::to_string(record.bytes) +
                           " bytes " + duration + " ms id=" + std::string(record.request_id));
      return;
    }
    std::string line = "{\"ts\":";
    append_json_string(line, utc_now());
    line += ",\"log\":\"access\",\"request_id\":";
    append_json_string(line, record.request_id);
    line += ",\"method\":";
    append_json_string(line, record.method);
    line += ",\"route\":";
    append_json_string(line, record.route);
    line += ",\"status\":" + std::to_string(record.status);
    line += ",\"bytes\":" + std::to_string(record.bytes);
    line += ",\"duration_ms\":";
    line += duration;
    line += "}\n";
    // Errors are ignored: a closed or full log pipe loses the line only.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

RequestId new_request_id() {
  // Seeded once, on the first call: one draw fills the upper 32 bits, the next is XORed into the
  // lower.
  static std::mt19937_64 generator{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  // Sixteen zero-padded digits and a terminator, which the copy below leaves out: 0x2a gives
  // 000000000000002a.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  RequestId id;
  std::copy_n(text, id.digits.size(), id.digits.begin());
  return id;
}

}  // namespace chat_host
