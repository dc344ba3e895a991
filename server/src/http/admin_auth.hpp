// Who may call the admin routes: whoever presents the operator's bearer token.
//
// The token comes from the file named by --admin-token-file or from the
// environment variable VORA_ADMIN_TOKEN, never from the chatbot configuration.
// Only its SHA-256 digest is kept; a presented token is hashed and the two
// digests compared in constant time, so neither the comparison's duration nor
// a memory dump gives the token away.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace chat_host {

class AdminToken {
 public:
  // The token of `file` (its first line) when given, else of the variable's
  // value; none when neither is set. Throws std::runtime_error when the file
  // cannot be read or the token is empty; the message names the source, never
  // the token.
  static std::optional<AdminToken> load(const std::optional<std::filesystem::path>& file,
                                        const char* env_value);

  // True when `authorization` is "Bearer <the token>".
  bool accepts(std::string_view authorization) const noexcept;

 private:
  using Digest = std::array<unsigned char, 32>;
  explicit AdminToken(const Digest& digest) : digest_(digest) {}
  Digest digest_;
};

}  // namespace chat_host
