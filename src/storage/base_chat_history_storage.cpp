/*
 * Supplies fallback bodies for the chat history hooks, so that a call which reaches one of them
 * completes without touching any store. The arguments are unnamed and unread, and nothing is
 * validated or thrown. Hooks for a single record return a default-constructed Value, hooks for
 * several return an empty vector, and the deleting and feedback hooks just return. The one piece
 * of state is the shared empty map behind `no_kwargs`.
 */
#include "vora_plugin/storage/base_chat_history_storage.hpp"

namespace vora_plugin {

using TimePoint = std::chrono::system_clock::time_point;

// The map is a function-local static, built once on the first call, so the returned reference
// stays valid after the call and each caller gets the same object. Returning a reference to a
// plain local would dangle.
const Map& BaseChatHistoryStorage::no_kwargs() {
  static const Map empty;
  return empty;
}

Conversation BaseChatHistoryStorage::do_create_conversation(const std::string&, const std::string&,
                                                            const std::string&, const Map&) {
  return Value();
}

Conversation BaseChatHistoryStorage::do_get_conversation(const std::string&, const std::string&,
                                                         const Map&) {
  return Value();
}

// The empty list looks the same as the answer for a user without conversations; a caller can't
// tell the two apart.
std::vector<Conversation> BaseChatHistoryStorage::do_get_conversations(
    const std::string&, const std::string&, std::optional<std::vector<std::string>>,
    std::optional<std::string>, std::optional<std::int64_t>, const Map&) {
  return {};
}

Conversation BaseChatHistoryStorage::do_rename_conversation(const std::string&, const std::string&,
                                                            const std::string&, const Map&) {
  return Value();
}

void BaseChatHistoryStorage::do_delete_conversation(const std::string&, const std::string&,
                                                    const Map&) {}

void BaseChatHistoryStorage::do_delete_conversations(const std::string&, const std::string&,
                                                     const Map&) {}

// The result is empty however many messages are passed, so a caller must not pair results with its
// inputs by position without checking the size.
std::vector<Message> BaseChatHistoryStorage::do_save_message(const std::string&, const std::string&,
                                                             const List&, std::optional<Map>,
                                                             const Map&) {
  return {};
}

Message BaseChatHistoryStorage::do_get_message_by_id(const std::string&, const Map&) {
  return Value();
}

std::vector<Message> BaseChatHistoryStorage::do_get_messages_by_ids(const std::vector<std::string>&,
                                                                    const Map&) {
  return {};
}

std::vector<Message> BaseChatHistoryStorage::do_get_messages(const std::string&, const std::string&,
                                                             std::optional<std::int64_t>,
                                                             std::optional<TimePoint>, const Map&) {
  return {};
}

// The metadata is neither merged nor kept; the default Value is all that a caller gets back.
Message BaseChatHistoryStorage::do_update_message_metadata(const std::string&, const Map&,
                                                           const Map&) {
  return Value();
}

void BaseChatHistoryStorage::do_delete_messages(const std::string&, const std::vector<std::string>&,
                                                const std::vector<std::string>&, const Map&) {}

ConversationDocument BaseChatHistoryStorage::do_create_conversation_document(const std::string&,
                                                                             const std::string&,
                                                                             const std::string&,
                                                                             const Map&) {
  return Value();
}

ConversationDocument BaseChatHistoryStorage::do_get_conversation_document(const std::string&,
                                                                          const Map&) {
  return Value();
}

ConversationDocument BaseChatHistoryStorage::do_update_conversation_document(
    const std::string&, const std::string&, std::int64_t, std::optional<std::string>,
    std::optional<std::string>, const Map&) {
  return Value();
}

// Returns normally for an unknown message too, so a normal return doesn't show that feedback was
// recorded.
void BaseChatHistoryStorage::do_save_feedback(const std::string&, const std::string&,
                                              const std::string&, const Map&) {}

Message BaseChatHistoryStorage::do_get_deanonymized_message(const std::string&, const std::string&,
                                                            const std::string&, bool,
                                                            const std::vector<AnonymizerMapping>&,
                                                            const Map&) {
  return Value();
}

// The input isn't echoed back: three messages in still give an empty list out, whatever the flag
// and the mappings are.
std::vector<Message> BaseChatHistoryStorage::do_get_deanonymized_messages(
    const std::vector<Message>&, bool, std::optional<std::vector<AnonymizerMapping>>, const Map&) {
  return {};
}

}  // namespace vora_plugin
