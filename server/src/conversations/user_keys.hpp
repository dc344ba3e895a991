// Who the user is: the bearer key a request presents, looked up in the storage.
//
// A key is "vk_" + a key id (16 hex digits, public, how the record is found)
// + "_" + a secret (64 hex digits: 256 random bits). The storage keeps the key
// id, the user, a random 16-byte salt and HMAC-SHA256(salt, secret); a key is
// shown once, when it is issued, and is never stored, logged or shown again.
// A presented key is hashed with its record's salt and the two hashes compared
// in constant time. A revoked key stays stored and authenticates no one; an
// expired one neither, and says so. A key may be limited to some of its
// user's chatbots, and records (to the minute) when it was last used.
//
// Once any key has been issued (revoked ones count, so that revoking the last
// key does not open the routes again), the OpenAI-compatible chat routes
// require a key too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversations/storage_pool.hpp"
#include "vora_plugin/storage/user_key_store.hpp"

namespace chat_host {

// A key just issued: the one moment the whole key exists outside the client.
struct IssuedKey {
  std::string key;
  std::string key_id;
  std::string user_id;
};

// What an operator says about a key when it is issued.
struct KeyOptions {
  std::string name;
  std::optional<vora_plugin::storage::Timestamp> expires_at;
  std::vector<std::string> chatbots;  // empty: every chatbot of its user
  vora_plugin::storage::UserKeyLimits limits;
};

// Whom a valid key authenticates, and what it may use.
struct KeyHolder {
  std::string user_id;
  std::string key_id;
  std::vector<std::string> chatbots;  // empty: every chatbot of its user
  vora_plugin::storage::UserKeyLimits limits;
};

// What a presented key turned out to be: a holder for a valid key; none, and
// `expired` true, for a right key past its expiry; none otherwise.
struct Authentication {
  std::optional<KeyHolder> holder;
  bool expired = false;
};

// A key as a request presents it, read off its header and not yet checked:
// its secret is wiped when the object ends.
struct PresentedKey {
  std::string key_id;
  std::string secret;
  PresentedKey(std::string id, std::string secret_text)
      : key_id(std::move(id)), secret(std::move(secret_text)) {}
  PresentedKey(PresentedKey&&) = default;
  PresentedKey& operator=(PresentedKey&&) = default;
  ~PresentedKey();
};

class UserKeys {
 public:
  explicit UserKeys(StoragePool& pool) : pool_(pool) {}

  // A new key for `user_id` (not empty). Throws what the storage throws.
  boost::asio::awaitable<IssuedKey> issue(std::string user_id, KeyOptions options = {});

  // Every key, or `user_id`'s, oldest first: never their secrets or hashes,
  // which the records returned no longer hold.
  boost::asio::awaitable<std::vector<vora_plugin::storage::UserKeyRecord>> list(
      std::optional<std::string> user_id);

  // Revokes the key with that id: false when there is no valid key with it.
  boost::asio::awaitable<bool> revoke(std::string key_id);

  // Who the valid key `authorization` ("Bearer vk_...") presents is; no
  // holder for no key, a malformed, unknown, wrong, revoked or expired one.
  // The first use of a key in a minute records it as used (one write; a
  // failure to record it does not fail the authentication).
  boost::asio::awaitable<Authentication> authenticate(std::string authorization);
  // The same for a key read off its header (present); takes it.
  boost::asio::awaitable<Authentication> authenticate(std::optional<PresentedKey>& presented);

  // The key of `authorization` ("Bearer vk_..."), none for a malformed one;
  // the header's text is wiped. No I/O.
  static std::optional<PresentedKey> present(std::string authorization);
  // What authenticate does, for a storage job that checks the key itself (on
  // a storage thread): the same answers, the same record of use.
  static Authentication check(const Storage& storage, PresentedKey presented);

  // True once any key was issued, by this process or another sharing the
  // database. Until it is true the storage is asked at most once a second
  // (a key another host issued counts here within that second), not on every
  // request; once true it is remembered.
  boost::asio::awaitable<bool> required();
  // What required() would answer without asking the storage, or nothing when
  // it would ask.
  std::optional<bool> known_required() const;

 private:
  StoragePool& pool_;
  bool required_ = false;                          // event-loop thread only
  std::chrono::steady_clock::time_point asked_{};  // when the storage last said "none"
};

}  // namespace chat_host
