/// @file
/// The records of the SQL storages (`SqliteStorage`, `PostgresStorage`): the
/// host objects their operations put inside the interfaces' `Value`s, the error
/// they raise, and the text replacement that deanonymises a message.
///
/// Each record is a snapshot of a stored row, made fresh by every call: changing
/// one changes nothing stored. Records are plain data, not synchronised; share
/// them between threads only read-only. Times have microsecond precision.
///
/// What both SQL storages do, beyond the interfaces' contracts:
/// - Every string is stored and given back byte for byte (NUL bytes included)
///   and reaches the database as a bound parameter only. Metadata and
///   attachments are kept as JSON, whose strings are UTF-8.
/// - `get_conversations`: newest first. `query` matches a substring of the
///   title, ignoring the case of ASCII letters (other bytes match exactly); an
///   empty query matches every title. `chatbot_ids`, when given, keeps the
///   conversations of those chatbots (an empty list keeps none; a list of any
///   length is one parameter of one statement). `cursor` is
///   the `cursor` of the last conversation of the previous page: the page goes
///   on after it, so conversations created meanwhile neither repeat nor push
///   others out. `limit` absent: every conversation; negative: ValueError. A
///   malformed cursor: ValueError.
/// - Messages come back oldest first; `get_messages` with a limit gives the
///   latest `limit` ones (no later than `max_timestamp`), oldest first.
///   `get_messages_by_ids` follows the order of the identifiers, skipping unknown
///   ones. Anonymizer mappings come back in creation order.
/// - An unknown identifier, or a conversation of another user, gives null (or an
///   empty list) to reads, renames and updates, and does nothing to deletes.
///   Writes that need a parent that is not there (a message into an unknown
///   conversation, feedback on an unknown message, a document or a mapping of an
///   unknown conversation) throw ValueError, also when the parent is deleted
///   while the write runs.
/// - `save_message` takes a list of `Message` objects or Maps with "role"
///   ("USER" or "AI"), "content" (string) and optionally "metadata" (Map), and
///   saves them all or none; `attachments`, when given, is kept with each
///   message of the call. `update_message_metadata` merges the given keys into
///   the stored metadata (a key present in both takes the new value).
/// - Document statuses must be `DocumentStatus` values (else ValueError);
///   `update_conversation_document` leaves the message and object key as they
///   are where null is given.
/// - Deleting a conversation deletes its messages, documents and mappings.
/// - A mapping, once stored, is never changed: an anonymised value may already
///   have reached a model or a stored message for the value it stands for.
///   `create_mapping` of an anonymised value the conversation already maps to
///   the same type and PII value gives the stored mapping; to another type or
///   value, it throws ValueError and stores nothing. So the first of several
///   callers (threads, processes, hosts on one database) to claim an
///   anonymised value gets it, and the others learn that it is taken.
///   `update_mapping` takes a Map from anonymised value to a Map with
///   "pii_type" and "pii_value", or a List of mappings (objects or Maps with
///   "pii_type", "anonymized_value", "pii_value"), stores them all or none by
///   the same rule, and does nothing when `is_anonymized` is false.
/// - Deanonymisation gives new `Message` objects (nothing stored changes) whose
///   content went through `deanonymize_text`; when the mappings are absent or
///   empty, the conversation's stored mappings are used. Messages that are not
///   anonymised come back as they are.
/// - `create_conversation` keeps its `kwargs` as the conversation's `metadata`
///   (as JSON); every other operation ignores `kwargs`.
/// - Database failures throw StorageError. Every operation is synchronous and
///   may be called from any number of threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/host_object.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin::storage {

/// A failure of the database under a SQL storage: it cannot be opened or
/// reached, its schema is newer than this code knows, or a statement failed.
/// The message names the operation and the database's own reason, never a
/// password.
class VORA_PLUGIN_EXPORT StorageError : public Error {
 public:
  using Error::Error;
};

/// Time points of the records.
using Timestamp = std::chrono::system_clock::time_point;

/// A conversation of a user with a chatbot.
class VORA_PLUGIN_EXPORT Conversation : public HostObject {
 public:
  VORA_CLASS(Conversation, "vora_plugin.storage", HostObject)

  std::string id;          ///< identifier made by the storage (32 hexadecimal digits)
  std::string user_id;     ///< the user who owns it
  std::string chatbot_id;  ///< the chatbot it is held with
  std::string title;       ///< its title, as given (any bytes)
  Timestamp created_at;    ///< when it was created
  Timestamp updated_at;    ///< when it was created, renamed or last given messages
  /// Where the next page of `get_conversations` starts when this conversation is
  /// the last of a page. Opaque; stays valid while the conversation exists and
  /// after it is deleted.
  std::string cursor;
  /// The named arguments `create_conversation` was given, kept as JSON (strings
  /// UTF-8): what a host keeps with the conversation, e.g. the model it chats with.
  Map metadata;
};

/// One message of a conversation.
class VORA_PLUGIN_EXPORT Message : public HostObject {
 public:
  VORA_CLASS(Message, "vora_plugin.storage", HostObject)

  std::string id;               ///< identifier made by the storage
  std::string conversation_id;  ///< the conversation it belongs to
  std::string role;             ///< "USER" or "AI" (`MessageRole`)
  std::string content;          ///< its text, as given (any bytes)
  Map metadata;     ///< free-form metadata, kept as JSON (strings UTF-8; other bytes are replaced)
  Map attachments;  ///< the attachments saved with it, kept as JSON; empty when none
  std::optional<std::string> feedback;  ///< the user's feedback, when given
  Timestamp created_at;                 ///< when it was saved
};

/// A document attached to a conversation.
class VORA_PLUGIN_EXPORT ConversationDocument : public HostObject {
 public:
  VORA_CLASS(ConversationDocument, "vora_plugin.storage", HostObject)

  std::string id;                         ///< identifier made by the storage
  std::string conversation_id;            ///< the conversation it is attached to
  std::string status;                     ///< "processing", "done" or "failed" (`DocumentStatus`)
  std::string file_hash;                  ///< hash of the file, as given; may be empty
  std::int64_t number_of_chunks = 0;      ///< chunks made of it so far
  std::optional<std::string> message;     ///< e.g. why processing failed; none until set
  std::optional<std::string> object_key;  ///< where the file is kept; none until set
  Timestamp created_at;                   ///< when it was created
  Timestamp updated_at;                   ///< when it was created or last updated
};

/// One anonymizer mapping: within a conversation, the anonymised value that
/// stands for a piece of personally identifiable information.
class VORA_PLUGIN_EXPORT AnonymizerMapping : public HostObject {
 public:
  VORA_CLASS(AnonymizerMapping, "vora_plugin.storage", HostObject)

  std::string id;               ///< identifier made by the storage
  std::string conversation_id;  ///< the conversation it belongs to
  std::string pii_type;         ///< kind of the information, e.g. "PERSON"
  /// The stand-in, e.g. "<PERSON_1>": unique per conversation, at most 1024 bytes.
  std::string anonymized_value;
  std::string pii_value;  ///< the information itself
};

/// One (anonymised value, PII value) pair taken from a mapping value: an
/// `AnonymizerMapping` object or a Map with string "anonymized_value" and
/// "pii_value". Throws TypeError for any other value.
struct MappingPair {
  std::string anonymized_value;  ///< the stand-in to look for
  std::string pii_value;         ///< what it is replaced with
};

/// The pair of a mapping value; see `MappingPair`.
inline MappingPair mapping_pair(const Value& mapping) {
  if (auto object = mapping.object_as<AnonymizerMapping>()) {
    return {object->anonymized_value, object->pii_value};
  }
  if (const Map* map = mapping.if_map()) {
    return {map->at("anonymized_value").as_string(), map->at("pii_value").as_string()};
  }
  throw TypeError("an anonymizer mapping must be an AnonymizerMapping or a dict, not " +
                  std::string(kind_name(mapping.kind())));
}

/// The mappings of `deanonymize_text`, read once to be used on many texts (the
/// pieces of a streamed answer, say). Keeps copies of the values it needs.
/// Movable, not copyable; `apply` may be called from several threads at once.
class DeanonymizationTable {
 public:
  /// Throws TypeError as `mapping_pair` does.
  explicit DeanonymizationTable(const std::vector<Value>& mappings) {
    pairs_.reserve(mappings.size());
    for (const Value& mapping : mappings) {
      MappingPair pair = mapping_pair(mapping);
      if (!pair.anonymized_value.empty()) pairs_.push_back(std::move(pair));
    }
    // Views into `pairs_`, which no longer changes (a move keeps its elements in place).
    pii_.reserve(pairs_.size());
    for (const MappingPair& pair : pairs_) {
      if (!pii_.try_emplace(pair.anonymized_value, &pair.pii_value).second) continue;
      lengths_.push_back(pair.anonymized_value.size());
      starts_[static_cast<unsigned char>(pair.anonymized_value[0])] = true;
    }
    std::sort(lengths_.begin(), lengths_.end(), std::greater<>());
    lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
  }
  DeanonymizationTable(DeanonymizationTable&&) = default;
  DeanonymizationTable& operator=(DeanonymizationTable&&) = default;
  DeanonymizationTable(const DeanonymizationTable&) = delete;
  DeanonymizationTable& operator=(const DeanonymizationTable&) = delete;

  /// `text` deanonymised, as `deanonymize_text` gives it.
  std::string apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    std::size_t copied = 0;
    while (at < text.size()) {
      if (starts_[static_cast<unsigned char>(text[at])]) {
        if (auto [pii, length] = longest_at(text.substr(at)); pii != nullptr) {
          out.append(text.substr(copied, at - copied));
          out.append(*pii);
          at += length;
          copied = at;
          continue;
        }
      }
      ++at;
    }
    out.append(text.substr(copied));
    return out;
  }

 private:
  // The PII value of the longest anonymised value `rest` starts with, and its length.
  std::pair<const std::string*, std::size_t> longest_at(std::string_view rest) const {
    for (std::size_t length : lengths_) {
      if (length > rest.size()) continue;
      if (auto found = pii_.find(rest.substr(0, length)); found != pii_.end())
        return {found->second, length};
    }
    return {nullptr, 0};
  }

  std::vector<MappingPair> pairs_;
  std::unordered_map<std::string_view, const std::string*> pii_;
  std::vector<std::size_t> lengths_;  // distinct, longest first
  std::array<bool, 256> starts_{};    // the first bytes of the anonymised values
};

/// `text` with every occurrence of an anonymised value replaced by its PII value,
/// in one left-to-right pass: replaced text is not searched again, and where
/// several anonymised values start at the same place the longest wins (so
/// "<P_10>" is not taken for "<P_1>" followed by "0"). Where one anonymised
/// value is given twice, the first mapping counts. Empty anonymised values are
/// ignored. Throws TypeError as `mapping_pair` does.
///
/// Each place of `text` where some anonymised value begins costs one look-up
/// per distinct length of anonymised value, so the time grows with the length
/// of `text` and of the mappings, not with their product: placeholders of one
/// form ("<PII_EMAIL_1>" to "<PII_EMAIL_5000>") have a handful of lengths.
inline std::string deanonymize_text(std::string_view text, const std::vector<Value>& mappings) {
  if (mappings.empty()) return std::string(text);
  return DeanonymizationTable(mappings).apply(text);
}

}  // namespace vora_plugin::storage
