// The reference of the host's configuration: every key of the file, of a
// chatbot and of a model entry, and the preset settings of each built-in
// pipeline type, read from the preset records' own schemas. Written as
// Markdown by `vora_chat_host --print-config-reference`; the build keeps
// docs/configuration.md equal to it.
#pragma once

#include <ostream>

namespace chat_host {

// Loads the built-in plugin modules (beside the program) and writes the
// reference to `out`; returns the exit code (1, with the reason on standard
// error, when a module cannot be loaded).
int print_config_reference(std::ostream& out);

}  // namespace chat_host
