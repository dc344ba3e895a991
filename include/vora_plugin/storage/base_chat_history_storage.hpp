/// @file
/// Chat history storage: the contract of the store in which the back end keeps
/// conversations, their messages, feedback on messages and the documents attached
/// to a conversation, with the two string enumerations that go with it.
///
/// The host implements `BaseChatHistoryStorage` and hands one instance to the
/// pipeline handler, which passes it on to pipeline builder plugins. The library
/// itself never calls an operation nor looks inside a record, but for the default
/// of `get_history_window`, which reads the records `get_messages` gives.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vora_plugin/core/str_enum.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/export.hpp"
#include "vora_plugin/storage/base_anonymizer_storage.hpp"

namespace vora_plugin {

/// Who wrote a message. The values are upper case: "USER", "AI".
enum class MessageRole { USER, AI };

template <>
struct StrEnumTraits<MessageRole> {
  static constexpr std::string_view name = "MessageRole";
  static constexpr std::array members{std::pair{MessageRole::USER, std::string_view("USER")},
                                      std::pair{MessageRole::AI, std::string_view("AI")}};
};

/// Processing state of a conversation document. The values are lower case:
/// "processing", "done", "failed".
enum class DocumentStatus { PROCESSING, DONE, FAILED };

template <>
struct StrEnumTraits<DocumentStatus> {
  static constexpr std::string_view name = "DocumentStatus";
  static constexpr std::array members{
      std::pair{DocumentStatus::PROCESSING, std::string_view("processing")},
      std::pair{DocumentStatus::DONE, std::string_view("done")},
      std::pair{DocumentStatus::FAILED, std::string_view("failed")}};
};

/// Records of the storage implementation, in whatever shape it gives them (host
/// objects or Maps). One interface type serves every implementation.
using Conversation = Value;
using Message = Value;
using ConversationDocument = Value;

/// What a conversation turn reads of one earlier message: no identifiers,
/// times or attachments, only what the turn sends on and the metadata it
/// looks at.
struct HistoryEntry {
  std::string role;            ///< "USER" or "AI" (`MessageRole`), as the record holds it
  std::string content;         ///< its text, as stored
  bool is_anonymized = false;  ///< its metadata's "is_anonymized" is true
  bool failed = false;         ///< its metadata's "failed" is true
  /// Its metadata's "tool_call_id" when that is a string: a tool's result.
  std::optional<std::string> tool_call_id = std::nullopt;
  /// Its metadata's "tool_calls" when that is a list (a model's calls of
  /// tools), else null.
  Value tool_calls = Value();
};

/// Base of every chat history storage. Eighteen of its nineteen operations are
/// abstract; a class that leaves any of them out cannot be instantiated. The
/// nineteenth, `get_history_window`, has a default made of `get_messages`, so
/// a storage written before it keeps compiling and working; a storage may
/// override it with a cheaper read.
///
/// - Callers use the public functions; implementations override the protected
///   `do_` functions, one per operation, which take every parameter explicitly.
///   The defaults live on the public functions only, so a call through any
///   storage type, the base or a concrete one, gets the same defaults.
/// - A single record comes back as a `Value`, null meaning no record. What an
///   unknown identifier yields is the implementation's choice, except that
///   `get_conversation` yields null. Operations with no result return void.
/// - Every operation ends with `kwargs`: the named arguments a caller gives beyond
///   the listed parameters. Their meaning belongs to the implementation. `kwargs`
///   belongs to the caller and may be shared: a call that gives none passes one
///   empty map shared by every such call, and allocates nothing for it. Maps have
///   reference semantics, so an implementation never changes `kwargs`, nor a copy
///   of it.
/// - Parameters without a default are passed on every call, also the nullable ones.
/// - Each `do_` function also has a body that does nothing and yields null (an
///   empty list, or nothing for a void operation), which an implementation may
///   call explicitly (`BaseChatHistoryStorage::do_get_conversation(...)`). Errors
///   come from the implementation and reach the caller unchanged.
class VORA_PLUGIN_EXPORT BaseChatHistoryStorage {
 public:
  virtual ~BaseChatHistoryStorage() = default;

  // Conversations.

  /// Creates a conversation of the user with the chatbot, under the title; returns it.
  Conversation create_conversation(const std::string& user_id,
                                   const std::string& conversation_title,
                                   const std::string& chatbot_id, const Map& kwargs = no_kwargs()) {
    return do_create_conversation(user_id, conversation_title, chatbot_id, kwargs);
  }

  /// The user's conversation with that identifier, or null when there is none.
  Conversation get_conversation(const std::string& user_id, const std::string& conversation_id,
                                const Map& kwargs = no_kwargs()) {
    return do_get_conversation(user_id, conversation_id, kwargs);
  }

  /// The user's conversations matching the search text `query` and the chatbots of
  /// `chatbot_ids`, paged by `cursor`, at most `limit` of them.
  std::vector<Conversation> get_conversations(
      const std::string& user_id, const std::string& query = std::string(),
      std::optional<std::vector<std::string>> chatbot_ids = std::nullopt,
      std::optional<std::string> cursor = std::nullopt,
      std::optional<std::int64_t> limit = std::nullopt, const Map& kwargs = no_kwargs()) {
    return do_get_conversations(user_id, query, std::move(chatbot_ids), std::move(cursor), limit,
                                kwargs);
  }

  /// Gives an existing conversation the new title; returns the updated conversation.
  Conversation rename_conversation(const std::string& user_id, const std::string& conversation_id,
                                   const std::string& new_title, const Map& kwargs = no_kwargs()) {
    return do_rename_conversation(user_id, conversation_id, new_title, kwargs);
  }

  /// Deletes the conversation with that identifier.
  void delete_conversation(const std::string& user_id, const std::string& conversation_id,
                           const Map& kwargs = no_kwargs()) {
    do_delete_conversation(user_id, conversation_id, kwargs);
  }

  /// Deletes all of the user's conversations associated with the chatbot.
  void delete_conversations(const std::string& user_id, const std::string& chatbot_id,
                            const Map& kwargs = no_kwargs()) {
    do_delete_conversations(user_id, chatbot_id, kwargs);
  }

  // Messages.

  /// Saves the messages of `message_list` into the conversation, with the
  /// attachments that go with them; returns the saved messages.
  std::vector<Message> save_message(const std::string& user_id, const std::string& conversation_id,
                                    const List& message_list, std::optional<Map> attachments,
                                    const Map& kwargs = no_kwargs()) {
    return do_save_message(user_id, conversation_id, message_list, std::move(attachments), kwargs);
  }

  /// The message with that identifier.
  Message get_message_by_id(const std::string& message_id, const Map& kwargs = no_kwargs()) {
    return do_get_message_by_id(message_id, kwargs);
  }

  /// The messages with those identifiers.
  std::vector<Message> get_messages_by_ids(const std::vector<std::string>& message_ids,
                                           const Map& kwargs = no_kwargs()) {
    return do_get_messages_by_ids(message_ids, kwargs);
  }

  /// The messages of the conversation, none later than `max_timestamp`, at most
  /// `limit` of them.
  std::vector<Message> get_messages(
      const std::string& user_id, const std::string& conversation_id,
      std::optional<std::int64_t> limit = std::nullopt,
      std::optional<std::chrono::system_clock::time_point> max_timestamp = std::nullopt,
      const Map& kwargs = no_kwargs()) {
    return do_get_messages(user_id, conversation_id, limit, max_timestamp, kwargs);
  }

  /// The latest `limit` messages of the user's conversation, oldest first, as
  /// much of each as a turn reads, into `out` (cleared first, so that a caller
  /// that keeps it reuses its capacity). None when the conversation is not the
  /// user's or is gone. Errors are those of `get_messages`.
  void get_history_window(const std::string& user_id, const std::string& conversation_id,
                          std::int64_t limit, std::vector<HistoryEntry>& out,
                          const Map& kwargs = no_kwargs()) {
    do_get_history_window(user_id, conversation_id, limit, out, kwargs);
  }

  /// Updates the message's metadata with `metadata_`; returns the updated message.
  Message update_message_metadata(const std::string& message_id, const Map& metadata_,
                                  const Map& kwargs = no_kwargs()) {
    return do_update_message_metadata(message_id, metadata_, kwargs);
  }

  /// Deletes the messages with those identifiers; `chatbot_ids` lists the chatbots
  /// associated with them.
  void delete_messages(const std::string& user_id, const std::vector<std::string>& message_ids,
                       const std::vector<std::string>& chatbot_ids,
                       const Map& kwargs = no_kwargs()) {
    do_delete_messages(user_id, message_ids, chatbot_ids, kwargs);
  }

  // Conversation documents.

  /// Creates a document of the conversation with that status and file hash;
  /// returns it. `status` is a plain string; its default is the value of
  /// `DocumentStatus::PROCESSING`.
  ConversationDocument create_conversation_document(
      const std::string& conversation_id,
      const std::string& status = std::string(enum_value(DocumentStatus::PROCESSING)),
      const std::string& file_hash = std::string(), const Map& kwargs = no_kwargs()) {
    return do_create_conversation_document(conversation_id, status, file_hash, kwargs);
  }

  /// The document with that identifier.
  ConversationDocument get_conversation_document(const std::string& document_id,
                                                 const Map& kwargs = no_kwargs()) {
    return do_get_conversation_document(document_id, kwargs);
  }

  /// Sets the document's status, number of chunks, the message that goes with it
  /// and its object key (null where there is nothing to set); returns the document.
  ConversationDocument update_conversation_document(const std::string& document_id,
                                                    const std::string& status,
                                                    std::int64_t number_of_chunks,
                                                    std::optional<std::string> message,
                                                    std::optional<std::string> object_key,
                                                    const Map& kwargs = no_kwargs()) {
    return do_update_conversation_document(document_id, status, number_of_chunks,
                                           std::move(message), std::move(object_key), kwargs);
  }

  // Feedback and deanonymisation.

  /// Stores the user's feedback text for the message.
  void save_feedback(const std::string& user_id, const std::string& message_id,
                     const std::string& feedback, const Map& kwargs = no_kwargs()) {
    do_save_feedback(user_id, message_id, feedback, kwargs);
  }

  /// The message with its anonymised values put back by means of `mappings`;
  /// `is_anonymized` tells whether the message is anonymised.
  Message get_deanonymized_message(const std::string& user_id, const std::string& conversation_id,
                                   const std::string& message_id, bool is_anonymized,
                                   const std::vector<AnonymizerMapping>& mappings,
                                   const Map& kwargs = no_kwargs()) {
    return do_get_deanonymized_message(user_id, conversation_id, message_id, is_anonymized,
                                       mappings, kwargs);
  }

  /// The given messages with their anonymised values put back; `is_anonymized`
  /// tells whether they are anonymised.
  std::vector<Message> get_deanonymized_messages(
      const std::vector<Message>& messages, bool is_anonymized,
      std::optional<std::vector<AnonymizerMapping>> mappings = std::nullopt,
      const Map& kwargs = no_kwargs()) {
    return do_get_deanonymized_messages(messages, is_anonymized, std::move(mappings), kwargs);
  }

 protected:
  // The implementation of each operation above, called with every argument
  // resolved; see the public function of the same name for its meaning.

  virtual Conversation do_create_conversation(const std::string& user_id,
                                              const std::string& conversation_title,
                                              const std::string& chatbot_id, const Map& kwargs) = 0;
  virtual Conversation do_get_conversation(const std::string& user_id,
                                           const std::string& conversation_id,
                                           const Map& kwargs) = 0;
  virtual std::vector<Conversation> do_get_conversations(
      const std::string& user_id, const std::string& query,
      std::optional<std::vector<std::string>> chatbot_ids, std::optional<std::string> cursor,
      std::optional<std::int64_t> limit, const Map& kwargs) = 0;
  virtual Conversation do_rename_conversation(const std::string& user_id,
                                              const std::string& conversation_id,
                                              const std::string& new_title, const Map& kwargs) = 0;
  virtual void do_delete_conversation(const std::string& user_id,
                                      const std::string& conversation_id, const Map& kwargs) = 0;
  virtual void do_delete_conversations(const std::string& user_id, const std::string& chatbot_id,
                                       const Map& kwargs) = 0;

  virtual std::vector<Message> do_save_message(const std::string& user_id,
                                               const std::string& conversation_id,
                                               const List& message_list,
                                               std::optional<Map> attachments,
                                               const Map& kwargs) = 0;
  virtual Message do_get_message_by_id(const std::string& message_id, const Map& kwargs) = 0;
  virtual std::vector<Message> do_get_messages_by_ids(const std::vector<std::string>& message_ids,
                                                      const Map& kwargs) = 0;
  virtual std::vector<Message> do_get_messages(
      const std::string& user_id, const std::string& conversation_id,
      std::optional<std::int64_t> limit,
      std::optional<std::chrono::system_clock::time_point> max_timestamp, const Map& kwargs) = 0;
  virtual Message do_update_message_metadata(const std::string& message_id, const Map& metadata_,
                                             const Map& kwargs) = 0;
  /// Not abstract: by default `get_messages(user_id, conversation_id, limit,
  /// null, kwargs)`, each record read as a `storage::Message` or as a Map with
  /// "role", "content" and "metadata"; another kind of record is a TypeError.
  virtual void do_get_history_window(const std::string& user_id, const std::string& conversation_id,
                                     std::int64_t limit, std::vector<HistoryEntry>& out,
                                     const Map& kwargs);
  virtual void do_delete_messages(const std::string& user_id,
                                  const std::vector<std::string>& message_ids,
                                  const std::vector<std::string>& chatbot_ids,
                                  const Map& kwargs) = 0;

  virtual ConversationDocument do_create_conversation_document(const std::string& conversation_id,
                                                               const std::string& status,
                                                               const std::string& file_hash,
                                                               const Map& kwargs) = 0;
  virtual ConversationDocument do_get_conversation_document(const std::string& document_id,
                                                            const Map& kwargs) = 0;
  virtual ConversationDocument do_update_conversation_document(
      const std::string& document_id, const std::string& status, std::int64_t number_of_chunks,
      std::optional<std::string> message, std::optional<std::string> object_key,
      const Map& kwargs) = 0;

  virtual void do_save_feedback(const std::string& user_id, const std::string& message_id,
                                const std::string& feedback, const Map& kwargs) = 0;
  virtual Message do_get_deanonymized_message(const std::string& user_id,
                                              const std::string& conversation_id,
                                              const std::string& message_id, bool is_anonymized,
                                              const std::vector<AnonymizerMapping>& mappings,
                                              const Map& kwargs) = 0;
  virtual std::vector<Message> do_get_deanonymized_messages(
      const std::vector<Message>& messages, bool is_anonymized,
      std::optional<std::vector<AnonymizerMapping>> mappings, const Map& kwargs) = 0;

 private:
  /// The empty `kwargs` of every call that gives none; built once, never changed.
  static const Map& no_kwargs();
};

}  // namespace vora_plugin
