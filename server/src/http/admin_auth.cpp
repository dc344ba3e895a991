/*
 * Turns the operator's token into a digest at load time, and later checks an Authorization header
 * by hashing what it presents and comparing digests. Both sides pass through the same trim, so
 * blanks around the token or a line ending after it do not change the result.
 */
#include "http/admin_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace chat_host {

namespace {

std::array<unsigned char, 32> sha256(std::string_view text) noexcept {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<AdminToken> AdminToken::load(const std::optional<std::filesystem::path>& file,
                                           const char* env_value) {
  std::string token;
  std::string source;
  // A given file wins over the variable, and one that cannot be opened throws instead of falling
  // back to it.
  if (file) {
    source = "--admin-token-file " + file->string();
    std::ifstream in(*file, std::ios::binary);
    if (!in) throw std::runtime_error(source + ": cannot read the file");
    std::getline(in, token);
  } else if (env_value != nullptr) {
    source = "VORA_ADMIN_TOKEN";
    token = env_value;
  } else {
    return std::nullopt;
  }
  // This is a view into token, so it must be hashed before token is wiped.
  const std::string_view trimmed = trim(token);
  if (trimmed.empty()) {
    OPENSSL_cleanse(token.data(), token.size());
    throw std::runtime_error(source + ": the admin token is empty");
  }
  AdminToken result(sha256(trimmed));
  OPENSSL_cleanse(token.data(), token.size());
  return result;
}

bool AdminToken::accepts(std::string_view authorization) const noexcept {
  constexpr std::string_view scheme = "bearer ";
  // Seven characters or fewer leave no room for a token after the scheme.
  if (authorization.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = authorization[i];
    // Only the header's letter is lowered; scheme is lower case already, so BEARER and Bearer both
    // match.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
  }
  const std::string_view presented = trim(authorization.substr(scheme.size()));
  if (presented.empty()) return false;
  const auto digest = sha256(presented);
  return CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

}  // namespace chat_host
