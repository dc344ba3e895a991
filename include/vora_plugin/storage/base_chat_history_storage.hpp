// Chat history storage: the contract of the store in which the back end keeps
// conversations, their messages, feedback on messages and the documents attached
// to a conversation, with the two string enumerations that go with it.
//
// The host implements `BaseChatHistoryStorage` and hands one instance to the
// pipeline handler, which passes it on to pipeline builder plugins. The library
// itself never calls an operation nor looks inside a record.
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
#include "vora_plugin/storage/base_anonymizer_storage.hpp"

namespace vora_plugin {

// Who wrote a message. The values are upper case: "USER", "AI".
enum class MessageRole { USER, AI };

template <>
struct StrEnumTraits<MessageRole> {
  static constexpr std::string_view name = "MessageRole";
  static constexpr std::array members{std::pair{MessageRole::USER, std::string_view("USER")},
                                      std::pair{MessageRole::AI, std::string_view("AI")}};
};

// Processing state of a conversation document. The values are lower case:
// "processing", "done", "failed".
enum class DocumentStatus { PROCESSING, DONE, FAILED };

template <>
struct StrEnumTraits<DocumentStatus> {
  static constexpr std::string_view name = "DocumentStatus";
  static constexpr std::array members{
      std::pair{DocumentStatus::PROCESSING, std::string_view("processing")},
      std::pair{DocumentStatus::DONE, std::string_view("done")},
      std::pair{DocumentStatus::FAILED, std::string_view("failed")}};
};

// Records of the storage implementation, in whatever shape it gives them (host
// objects or Maps). One interface type serves every implementation.
using Conversation = Value;
using Message = Value;
using ConversationDocument = Value;

// Base of every chat history storage. All eighteen operations are abstract; a
// class that leaves any of them out cannot be instantiated.
//
// - A single record comes back as a `Value`, null meaning no record. What an
//   unknown identifier yields is the implementation's choice, except that
//   `get_conversation` yields null. Operations with no result return void.
// - Every operation ends with `kwargs`: the named arguments a caller gives beyond
//   the listed parameters. Their meaning belongs to the implementation.
// - Default arguments are declared here and only here. They bind to the static
//   type of the call and hosts call through `BaseChatHistoryStorage&`, so an
//   implementation must not repeat or change them in its overrides.
// - Parameters without a default are passed on every call, also the nullable ones.
// - Each operation also has a body that does nothing and yields null (an empty
//   list, or nothing for a void operation), which an implementation may call
//   explicitly. Errors come from the implementation and reach the caller unchanged.
class BaseChatHistoryStorage {
 public:
  virtual ~BaseChatHistoryStorage() = default;

  // Conversations.

  // Creates a conversation of the user with the chatbot, under the title; returns it.
  virtual Conversation create_conversation(const std::string& user_id,
                                           const std::string& conversation_title,
                                           const std::string& chatbot_id,
                                           const Map& kwargs = Map()) = 0;

  // The user's conversation with that identifier, or null when there is none.
  virtual Conversation get_conversation(const std::string& user_id,
                                        const std::string& conversation_id,
                                        const Map& kwargs = Map()) = 0;

  // The user's conversations matching the search text `query` and the chatbots of
  // `chatbot_ids`, paged by `cursor`, at most `limit` of them.
  virtual std::vector<Conversation> get_conversations(
      const std::string& user_id, const std::string& query = std::string(),
      std::optional<std::vector<std::string>> chatbot_ids = std::nullopt,
      std::optional<std::string> cursor = std::nullopt,
      std::optional<std::int64_t> limit = std::nullopt, const Map& kwargs = Map()) = 0;

  // Gives an existing conversation the new title; returns the updated conversation.
  virtual Conversation rename_conversation(const std::string& user_id,
                                           const std::string& conversation_id,
                                           const std::string& new_title,
                                           const Map& kwargs = Map()) = 0;

  // Deletes the conversation with that identifier.
  virtual void delete_conversation(const std::string& user_id, const std::string& conversation_id,
                                   const Map& kwargs = Map()) = 0;

  // Deletes all of the user's conversations associated with the chatbot.
  virtual void delete_conversations(const std::string& user_id, const std::string& chatbot_id,
                                    const Map& kwargs = Map()) = 0;

  // Messages.

  // Saves the messages of `message_list` into the conversation, with the
  // attachments that go with them; returns the saved messages.
  virtual std::vector<Message> save_message(const std::string& user_id,
                                            const std::string& conversation_id,
                                            const List& message_list,
                                            std::optional<Map> attachments,
                                            const Map& kwargs = Map()) = 0;

  // The message with that identifier.
  virtual Message get_message_by_id(const std::string& message_id, const Map& kwargs = Map()) = 0;

  // The messages with those identifiers.
  virtual std::vector<Message> get_messages_by_ids(const std::vector<std::string>& message_ids,
                                                   const Map& kwargs = Map()) = 0;

  // The messages of the conversation, none later than `max_timestamp`, at most
  // `limit` of them.
  virtual std::vector<Message> get_messages(
      const std::string& user_id, const std::string& conversation_id,
      std::optional<std::int64_t> limit = std::nullopt,
      std::optional<std::chrono::system_clock::time_point> max_timestamp = std::nullopt,
      const Map& kwargs = Map()) = 0;

  // Updates the message's metadata with `metadata_`; returns the updated message.
  virtual Message update_message_metadata(const std::string& message_id, const Map& metadata_,
                                          const Map& kwargs = Map()) = 0;

  // Deletes the messages with those identifiers; `chatbot_ids` lists the chatbots
  // associated with them.
  virtual void delete_messages(const std::string& user_id,
                               const std::vector<std::string>& message_ids,
                               const std::vector<std::string>& chatbot_ids,
                               const Map& kwargs = Map()) = 0;

  // Conversation documents.

  // Creates a document of the conversation with that status and file hash;
  // returns it. `status` is a plain string; its default is the value of
  // `DocumentStatus::PROCESSING`.
  virtual ConversationDocument create_conversation_document(
      const std::string& conversation_id,
      const std::string& status = std::string(enum_value(DocumentStatus::PROCESSING)),
      const std::string& file_hash = std::string(), const Map& kwargs = Map()) = 0;

  // The document with that identifier.
  virtual ConversationDocument get_conversation_document(const std::string& document_id,
                                                         const Map& kwargs = Map()) = 0;

  // Sets the document's status, number of chunks, the message that goes with it
  // and its object key (null where there is nothing to set); returns the document.
  virtual ConversationDocument update_conversation_document(const std::string& document_id,
                                                            const std::string& status,
                                                            std::int64_t number_of_chunks,
                                                            std::optional<std::string> message,
                                                            std::optional<std::string> object_key,
                                                            const Map& kwargs = Map()) = 0;

  // Feedback and deanonymisation.

  // Stores the user's feedback text for the message.
  virtual void save_feedback(const std::string& user_id, const std::string& message_id,
                             const std::string& feedback, const Map& kwargs = Map()) = 0;

  // The message with its anonymised values put back by means of `mappings`;
  // `is_anonymized` tells whether the message is anonymised.
  virtual Message get_deanonymized_message(const std::string& user_id,
                                           const std::string& conversation_id,
                                           const std::string& message_id, bool is_anonymized,
                                           const std::vector<AnonymizerMapping>& mappings,
                                           const Map& kwargs = Map()) = 0;

  // The given messages with their anonymised values put back; `is_anonymized`
  // tells whether they are anonymised.
  virtual std::vector<Message> get_deanonymized_messages(
      const std::vector<Message>& messages, bool is_anonymized,
      std::optional<std::vector<AnonymizerMapping>> mappings = std::nullopt,
      const Map& kwargs = Map()) = 0;
};

}  // namespace vora_plugin
