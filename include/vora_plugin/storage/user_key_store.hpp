/// @file
/// User keys: where a host keeps the credentials its users authenticate with.
///
/// A store keeps what checking a key needs, never the key: a public key id to
/// find the record by, the user, and a salted hash of the key's secret that the
/// host computes (the store neither makes nor checks hashes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vora_plugin/export.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace vora_plugin::storage {

/// The limits an operator set on one key; unset ones do not bound it.
struct UserKeyLimits {
  std::optional<std::int64_t> requests_per_minute;
  std::optional<std::int64_t> tokens_per_minute;
  std::optional<std::int64_t> tokens_per_day;
  std::optional<std::int64_t> storage_bytes;  ///< of its user's stored messages

  bool any() const {
    return requests_per_minute || tokens_per_minute || tokens_per_day || storage_bytes;
  }
};

/// One stored user key.
struct UserKeyRecord {
  std::string key_id;                   ///< the key's public part, unique in the store (any bytes)
  std::string user_id;                  ///< the user the key authenticates
  std::string salt;                     ///< the random bytes its hash was made with
  std::string hash;                     ///< the salted hash of the key's secret
  Timestamp created_at;                 ///< when it was stored
  std::optional<Timestamp> revoked_at;  ///< when it was revoked; none while it is valid
  std::string name;                     ///< the operator's label for it; may be empty
  std::optional<Timestamp> expires_at;  ///< from when on it authenticates no one; none: never
  std::vector<std::string> chatbots;    ///< the only chatbots it may use; empty: all its user's
  std::optional<Timestamp> last_used_at;  ///< when the host last marked it used; none: never
  UserKeyLimits limits;                   ///< the limits it was issued with
};

/// A durable store of user keys. Every operation is synchronous, may be called
/// from any number of threads at once, and throws StorageError when the
/// database fails.
class VORA_PLUGIN_EXPORT UserKeyStore {
 public:
  virtual ~UserKeyStore() = default;

  /// Stores a new key and returns it as stored: `created_at` is now, and
  /// `revoked_at` and `last_used_at` none, whatever `record` holds. Throws ValueError when a key
  /// with that id exists (revoked or not).
  virtual UserKeyRecord add_user_key(const UserKeyRecord& record) = 0;

  /// The key with that id, revoked or not; none when there is none.
  virtual std::optional<UserKeyRecord> find_user_key(const std::string& key_id) = 0;

  /// Revokes the key: true when it was valid until now, false when it is
  /// unknown or was revoked before. A revoked key stays stored.
  virtual bool revoke_user_key(const std::string& key_id) = 0;

  /// How many keys were ever stored, revoked ones included.
  virtual std::int64_t count_user_keys() = 0;

  /// Every stored key, revoked and expired ones included, or only those of
  /// `user_id` when it is given; oldest first.
  virtual std::vector<UserKeyRecord> list_user_keys(const std::optional<std::string>& user_id) = 0;

  /// Records that the key was used at `at`: false when there is no key with that id.
  virtual bool mark_user_key_used(const std::string& key_id, Timestamp at) = 0;
};

}  // namespace vora_plugin::storage
