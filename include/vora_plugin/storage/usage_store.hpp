/// @file
/// Usage accounting: the tokens, requests and errors of a host's chats, summed
/// per UTC day, user, key, chatbot, model and where the token counts came from.
///
/// A store adds: several hosts writing into one database each add their own
/// counts to the same rows, and no write replaces what another wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vora_plugin/export.hpp"

namespace vora_plugin::storage {

/// The counts of one day, user, key, chatbot, model and token source; a row
/// to add (the counts are increments) or a stored row (the counts are sums).
struct UsageRecord {
  std::int64_t day = 0;                ///< days since 1970-01-01, in UTC
  std::string user_id;                 ///< empty for requests made without a user
  std::string key_id;                  ///< the user key's public id; empty without a key
  std::string chatbot_id;              ///< the chatbot the turn was for
  std::string model_id;                ///< the model that answered (or failed last)
  std::string token_source;            ///< "reported" by the model server, or "counted" by the host
  std::int64_t prompt_tokens = 0;      ///< tokens of what the model was sent
  std::int64_t completion_tokens = 0;  ///< tokens of its answers
  std::int64_t requests = 0;           ///< chat turns
  std::int64_t errors = 0;             ///< requests among `requests` that got no answer
};

/// Which stored rows a look-up reads: each set field must match exactly, and
/// the day must lie in [from_day, to_day].
struct UsageFilter {
  std::optional<std::string> user_id;     ///< none: every user
  std::optional<std::string> key_id;      ///< none: every key
  std::optional<std::string> chatbot_id;  ///< none: every chatbot
  std::optional<std::string> model_id;    ///< none: every model
  std::int64_t from_day = 0;              ///< the first day read, in days since 1970-01-01
  std::int64_t to_day = INT64_MAX;        ///< the last day read
};

/// A durable store of usage rows. Every operation is synchronous, may be
/// called from any number of threads at once, and throws StorageError when the
/// database fails.
class VORA_PLUGIN_EXPORT UsageStore {
 public:
  virtual ~UsageStore() = default;

  /// Adds each record's counts to its row (day, user, key, chatbot, model,
  /// source), creating the row when it is new; all of them or, on a failure,
  /// none.
  virtual void add_usage(const std::vector<UsageRecord>& records) = 0;

  /// The stored rows `filter` selects, ordered by day, user, key, chatbot,
  /// model and source.
  virtual std::vector<UsageRecord> find_usage(const UsageFilter& filter) = 0;
};

}  // namespace vora_plugin::storage
