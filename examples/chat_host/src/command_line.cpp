/*
 * Turns the program's arguments into an Options value in one left-to-right pass, and holds the
 * usage text. An option that needs a value takes it from behind its `=` or from the next argument,
 * and a repeated option keeps its last value. Bad input ends the pass with a UsageError.
 */
#include "command_line.hpp"

#include <charconv>
#include <string_view>
#include <vector>

namespace chat_host {

namespace {

// The whole text must be a number that fits: `80x` stops early, an empty text or `-1` does not
// start with a digit, and `70000` parses but is over 65535, so each of them throws.
unsigned short parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    throw UsageError("--port needs a number from 0 to 65535");
  }
  return static_cast<unsigned short>(value);
}

}  // namespace

Options parse_command_line(int argc, const char* const* argv) {
  Options options;
  // Skips the program name, so argc must be at least 1.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only the first `=` splits: `--config=a=b` gives the value `a=b`.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Advancing `i` here keeps the loop from reading the value as an option.
    auto take_value = [&]() -> std::string_view {
      if (value) return *value;
      if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
      return args[++i];
    };

    if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--print-default-config") {
      options.print_default_config = true;
    } else if (name == "--config") {
      const std::string_view path = take_value();
      if (path.empty()) throw UsageError("--config needs a file name");
      options.config = std::filesystem::path(path);
    } else if (name == "--port") {
      options.port = parse_port(take_value());
    } else {
      throw UsageError("unknown option " + std::string(name));
    }
  }
  return options;
}

std::string usage_text() {
  return "usage: vora_chat_host [--config FILE] [--port N]\n"
         "       vora_chat_host --print-default-config\n"
         "\n"
         "Serves the chatbots of FILE (or of the embedded default configuration) over\n"
         "HTTP on 127.0.0.1:N (default 8080; 0 picks a free port):\n"
         "  GET  /chatbots\n"
         "  GET  /chatbots/{chatbot}\n"
         "  POST /chatbots/{chatbot}/models/{model}/chat   {\"message\": \"...\"}\n"
         "  POST /admin/reload\n"
         "Logs go to standard error. SIGINT or SIGTERM stops the host cleanly.\n";
}

}  // namespace chat_host
