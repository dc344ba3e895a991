// The reference of the host's configuration: every key of the file, of a
// chatbot and of a model entry, and the preset settings of each built-in
// pipeline type, read from the preset records' own schemas. Written as
// Markdown by `vora_chat_host --print-config-reference`; the build keeps
// docs/configuration.md equal to it.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

namespace chat_host {

// Loads the built-in plugin modules (beside the program) and writes the
// reference to `out`; returns the exit code (1, with the reason on standard
// error, when a module cannot be loaded).
int print_config_reference(std::ostream& out);

// Where the reader takes keys of its own: the file, a chatbot's definition,
// or the definition's `pipeline`.
enum class KeyLevel { file, chatbot, pipeline };

// The keys the reader takes at `level`, in the reference's order: the one
// list that both documents them and refuses any other.
std::vector<std::string_view> known_keys(KeyLevel level);

}  // namespace chat_host
