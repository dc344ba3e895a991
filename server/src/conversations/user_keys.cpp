#include "conversations/user_keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <utility>

namespace chat_host {

namespace {

constexpr std::string_view kPrefix = "vk_";
constexpr std::size_t kIdBytes = 8;
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kSaltBytes = 16;

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("the system's random number generator failed");
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

bool is_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hmac(std::string_view salt, std::string_view secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()),
           reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest.data(),
           &length) == nullptr)
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

using Presented = PresentedKey;

// "Bearer vk_<id>_<secret>", the scheme in any case.
std::optional<Presented> presented_key(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer ";
  if (authorization.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = authorization[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i])
      return std::nullopt;
  }
  std::string_view key = authorization.substr(scheme.size());
  while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  const std::size_t id_end = kPrefix.size() + kIdBytes * 2;
  if (key.size() != id_end + 1 + kSecretBytes * 2 || !key.starts_with(kPrefix) ||
      key[id_end] != '_')
    return std::nullopt;
  Presented out{std::string(key.substr(kPrefix.size(), kIdBytes * 2)),
                std::string(key.substr(id_end + 1))};
  if (!is_hex(out.key_id) || !is_hex(out.secret)) return std::nullopt;
  return out;
}

}  // namespace

boost::asio::awaitable<IssuedKey> UserKeys::issue(std::string user_id, KeyOptions options) {
  IssuedKey issued;
  issued.user_id = std::move(user_id);
  issued.key_id = hex(random_bytes(kIdBytes));
  std::string secret = hex(random_bytes(kSecretBytes));
  issued.key = std::string(kPrefix) + issued.key_id + "_" + secret;
  vora_plugin::storage::UserKeyRecord record;
  record.key_id = issued.key_id;
  record.user_id = issued.user_id;
  record.salt = random_bytes(kSaltBytes);
  record.hash = hmac(record.salt, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  record.name = std::move(options.name);
  record.expires_at = options.expires_at;
  record.chatbots = std::move(options.chatbots);
  record.limits = options.limits;
  auto store = [record = std::move(record)](const Storage& s) { s.keys->add_user_key(record); };
  co_await pool_.run(std::move(store));
  required_ = true;
  co_return issued;
}

boost::asio::awaitable<bool> UserKeys::revoke(std::string key_id) {
  auto job = [key_id = std::move(key_id)](const Storage& s) {
    return s.keys->revoke_user_key(key_id);
  };
  co_return co_await pool_.run(std::move(job));
}

boost::asio::awaitable<std::vector<vora_plugin::storage::UserKeyRecord>> UserKeys::list(
    std::optional<std::string> user_id) {
  auto job = [user_id = std::move(user_id)](const Storage& s) {
    auto records = s.keys->list_user_keys(user_id);
    for (auto& record : records) {
      record.salt.clear();
      record.hash.clear();
    }
    return records;
  };
  co_return co_await pool_.run(std::move(job));
}

PresentedKey::~PresentedKey() { OPENSSL_cleanse(secret.data(), secret.size()); }

std::optional<PresentedKey> UserKeys::present(std::string authorization) {
  std::optional<Presented> presented = presented_key(authorization);
  OPENSSL_cleanse(authorization.data(), authorization.size());
  return presented;
}

boost::asio::awaitable<Authentication> UserKeys::authenticate(std::string authorization) {
  std::optional<PresentedKey> presented = present(std::move(authorization));
  co_return co_await authenticate(presented);
}

boost::asio::awaitable<Authentication> UserKeys::authenticate(
    std::optional<PresentedKey>& presented) {
  if (!presented) co_return Authentication{};
  auto job = [key = std::move(*presented)](const Storage& s) mutable {
    return check(s, std::move(key));
  };
  presented.reset();
  co_return co_await pool_.run(std::move(job));
}

// Found, checked and marked used on a storage thread.
Authentication UserKeys::check(const Storage& s, PresentedKey presented) {
  constexpr auto kUseGranularity = std::chrono::minutes(1);
  const auto record = s.keys->find_user_key(presented.key_id);
  // A key that is unknown or revoked costs the same hashing as a wrong one.
  const std::string salt = record ? record->salt : std::string(kSaltBytes, '\0');
  const std::string hash = hmac(salt, presented.secret);
  OPENSSL_cleanse(presented.secret.data(), presented.secret.size());
  Authentication out;
  if (!record || record->revoked_at || record->hash.size() != hash.size() ||
      CRYPTO_memcmp(record->hash.data(), hash.data(), hash.size()) != 0)
    return out;
  const auto now = std::chrono::system_clock::now();
  if (record->expires_at && *record->expires_at <= now) {
    out.expired = true;
    return out;
  }
  if (!record->last_used_at || now - *record->last_used_at >= kUseGranularity) {
    try {
      s.keys->mark_user_key_used(record->key_id, now);
    } catch (const vora_plugin::storage::StorageError&) {
      // Last use is a hint for operators; a storage that cannot record it
      // fails the writes that matter, and the host reports that.
    }
  }
  out.holder = KeyHolder{record->user_id, record->key_id, record->chatbots, record->limits};
  return out;
}

std::optional<bool> UserKeys::known_required() const {
  constexpr auto kRecheck = std::chrono::seconds(1);
  if (required_) return true;
  if (asked_ == std::chrono::steady_clock::time_point{} ||
      std::chrono::steady_clock::now() - asked_ >= kRecheck) {
    return std::nullopt;
  }
  return false;
}

boost::asio::awaitable<bool> UserKeys::required() {
  if (const std::optional<bool> known = known_required()) co_return *known;
  const auto now = std::chrono::steady_clock::now();
  auto job = [](const Storage& s) { return s.keys->count_user_keys() > 0; };
  required_ = co_await pool_.run(std::move(job));
  asked_ = now;
  co_return required_;
}

}  // namespace chat_host
