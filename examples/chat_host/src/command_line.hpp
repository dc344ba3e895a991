// The host's command line.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace chat_host {

struct Options {
  std::optional<std::filesystem::path> config;  // --config FILE; none: the embedded default
  unsigned short port = 8080;                   // --port N; 0 picks a free port
  bool help = false;                            // --help
  bool print_default_config = false;            // --print-default-config
};

// A command line that cannot be used; the message says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads "--option value" and "--option=value" forms. Throws UsageError.
Options parse_command_line(int argc, const char* const* argv);

std::string usage_text();

}  // namespace chat_host
