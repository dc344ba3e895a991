#include "vora_plugin/storage/base_chat_history_storage.hpp"

namespace vora_plugin {

using TimePoint = std::chrono::system_clock::time_point;

Conversation BaseChatHistoryStorage::create_conversation(const std::string&, const std::string&,
                                                         const std::string&, const Map&) {
  return Value();
}

Conversation BaseChatHistoryStorage::get_conversation(const std::string&, const std::string&,
                                                      const Map&) {
  return Value();
}

std::vector<Conversation> BaseChatHistoryStorage::get_conversations(
    const std::string&, const std::string&, std::optional<std::vector<std::string>>,
    std::optional<std::string>, std::optional<std::int64_t>, const Map&) {
  return {};
}

Conversation BaseChatHistoryStorage::rename_conversation(const std::string&, const std::string&,
                                                         const std::string&, const Map&) {
  return Value();
}

void BaseChatHistoryStorage::delete_conversation(const std::string&, const std::string&,
                                                 const Map&) {}

void BaseChatHistoryStorage::delete_conversations(const std::string&, const std::string&,
                                                  const Map&) {}

std::vector<Message> BaseChatHistoryStorage::save_message(const std::string&, const std::string&,
                                                          const List&, std::optional<Map>,
                                                          const Map&) {
  return {};
}

Message BaseChatHistoryStorage::get_message_by_id(const std::string&, const Map&) {
  return Value();
}

std::vector<Message> BaseChatHistoryStorage::get_messages_by_ids(const std::vector<std::string>&,
                                                                 const Map&) {
  return {};
}

std::vector<Message> BaseChatHistoryStorage::get_messages(const std::string&, const std::string&,
                                                          std::optional<std::int64_t>,
                                                          std::optional<TimePoint>, const Map&) {
  return {};
}

Message BaseChatHistoryStorage::update_message_metadata(const std::string&, const Map&,
                                                        const Map&) {
  return Value();
}

void BaseChatHistoryStorage::delete_messages(const std::string&, const std::vector<std::string>&,
                                             const std::vector<std::string>&, const Map&) {}

ConversationDocument BaseChatHistoryStorage::create_conversation_document(const std::string&,
                                                                          const std::string&,
                                                                          const std::string&,
                                                                          const Map&) {
  return Value();
}

ConversationDocument BaseChatHistoryStorage::get_conversation_document(const std::string&,
                                                                       const Map&) {
  return Value();
}

ConversationDocument BaseChatHistoryStorage::update_conversation_document(
    const std::string&, const std::string&, std::int64_t, std::optional<std::string>,
    std::optional<std::string>, const Map&) {
  return Value();
}

void BaseChatHistoryStorage::save_feedback(const std::string&, const std::string&,
                                           const std::string&, const Map&) {}

Message BaseChatHistoryStorage::get_deanonymized_message(const std::string&, const std::string&,
                                                         const std::string&, bool,
                                                         const std::vector<AnonymizerMapping>&,
                                                         const Map&) {
  return Value();
}

std::vector<Message> BaseChatHistoryStorage::get_deanonymized_messages(
    const std::vector<Message>&, bool, std::optional<std::vector<AnonymizerMapping>>, const Map&) {
  return {};
}

}  // namespace vora_plugin
