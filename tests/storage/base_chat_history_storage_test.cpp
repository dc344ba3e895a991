#include "vora_plugin/storage/base_chat_history_storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vora_plugin {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// One mixin per operation, each supplying it by forwarding to the interface's
// own body. Combined, they make storages that supply any chosen set of operations.

struct FwdCreateConversation : virtual BaseChatHistoryStorage {
  Conversation create_conversation(const std::string& user_id,
                                   const std::string& conversation_title,
                                   const std::string& chatbot_id, const Map& kwargs) override {
    return BaseChatHistoryStorage::create_conversation(user_id, conversation_title, chatbot_id,
                                                       kwargs);
  }
};
struct FwdGetConversation : virtual BaseChatHistoryStorage {
  Conversation get_conversation(const std::string& user_id, const std::string& conversation_id,
                                const Map& kwargs) override {
    return BaseChatHistoryStorage::get_conversation(user_id, conversation_id, kwargs);
  }
};
struct FwdGetConversations : virtual BaseChatHistoryStorage {
  std::vector<Conversation> get_conversations(const std::string& user_id, const std::string& query,
                                              std::optional<Strings> chatbot_ids,
                                              std::optional<std::string> cursor,
                                              std::optional<std::int64_t> limit,
                                              const Map& kwargs) override {
    return BaseChatHistoryStorage::get_conversations(user_id, query, chatbot_ids, cursor, limit,
                                                     kwargs);
  }
};
struct FwdRenameConversation : virtual BaseChatHistoryStorage {
  Conversation rename_conversation(const std::string& user_id, const std::string& conversation_id,
                                   const std::string& new_title, const Map& kwargs) override {
    return BaseChatHistoryStorage::rename_conversation(user_id, conversation_id, new_title, kwargs);
  }
};
struct FwdDeleteConversation : virtual BaseChatHistoryStorage {
  void delete_conversation(const std::string& user_id, const std::string& conversation_id,
                           const Map& kwargs) override {
    BaseChatHistoryStorage::delete_conversation(user_id, conversation_id, kwargs);
  }
};
struct FwdDeleteConversations : virtual BaseChatHistoryStorage {
  void delete_conversations(const std::string& user_id, const std::string& chatbot_id,
                            const Map& kwargs) override {
    BaseChatHistoryStorage::delete_conversations(user_id, chatbot_id, kwargs);
  }
};
struct FwdSaveMessage : virtual BaseChatHistoryStorage {
  std::vector<Message> save_message(const std::string& user_id, const std::string& conversation_id,
                                    const List& message_list, std::optional<Map> attachments,
                                    const Map& kwargs) override {
    return BaseChatHistoryStorage::save_message(user_id, conversation_id, message_list, attachments,
                                                kwargs);
  }
};
struct FwdGetMessageById : virtual BaseChatHistoryStorage {
  Message get_message_by_id(const std::string& message_id, const Map& kwargs) override {
    return BaseChatHistoryStorage::get_message_by_id(message_id, kwargs);
  }
};
struct FwdGetMessagesByIds : virtual BaseChatHistoryStorage {
  std::vector<Message> get_messages_by_ids(const Strings& message_ids, const Map& kwargs) override {
    return BaseChatHistoryStorage::get_messages_by_ids(message_ids, kwargs);
  }
};
struct FwdGetMessages : virtual BaseChatHistoryStorage {
  std::vector<Message> get_messages(const std::string& user_id, const std::string& conversation_id,
                                    std::optional<std::int64_t> limit,
                                    std::optional<TimePoint> max_timestamp,
                                    const Map& kwargs) override {
    return BaseChatHistoryStorage::get_messages(user_id, conversation_id, limit, max_timestamp,
                                                kwargs);
  }
};
struct FwdUpdateMessageMetadata : virtual BaseChatHistoryStorage {
  Message update_message_metadata(const std::string& message_id, const Map& metadata_,
                                  const Map& kwargs) override {
    return BaseChatHistoryStorage::update_message_metadata(message_id, metadata_, kwargs);
  }
};
struct FwdDeleteMessages : virtual BaseChatHistoryStorage {
  void delete_messages(const std::string& user_id, const Strings& message_ids,
                       const Strings& chatbot_ids, const Map& kwargs) override {
    BaseChatHistoryStorage::delete_messages(user_id, message_ids, chatbot_ids, kwargs);
  }
};
struct FwdCreateConversationDocument : virtual BaseChatHistoryStorage {
  ConversationDocument create_conversation_document(const std::string& conversation_id,
                                                    const std::string& status,
                                                    const std::string& file_hash,
                                                    const Map& kwargs) override {
    return BaseChatHistoryStorage::create_conversation_document(conversation_id, status, file_hash,
                                                                kwargs);
  }
};
struct FwdGetConversationDocument : virtual BaseChatHistoryStorage {
  ConversationDocument get_conversation_document(const std::string& document_id,
                                                 const Map& kwargs) override {
    return BaseChatHistoryStorage::get_conversation_document(document_id, kwargs);
  }
};
struct FwdUpdateConversationDocument : virtual BaseChatHistoryStorage {
  ConversationDocument update_conversation_document(const std::string& document_id,
                                                    const std::string& status,
                                                    std::int64_t number_of_chunks,
                                                    std::optional<std::string> message,
                                                    std::optional<std::string> object_key,
                                                    const Map& kwargs) override {
    return BaseChatHistoryStorage::update_conversation_document(
        document_id, status, number_of_chunks, message, object_key, kwargs);
  }
};
struct FwdSaveFeedback : virtual BaseChatHistoryStorage {
  void save_feedback(const std::string& user_id, const std::string& message_id,
                     const std::string& feedback, const Map& kwargs) override {
    BaseChatHistoryStorage::save_feedback(user_id, message_id, feedback, kwargs);
  }
};
struct FwdGetDeanonymizedMessage : virtual BaseChatHistoryStorage {
  Message get_deanonymized_message(const std::string& user_id, const std::string& conversation_id,
                                   const std::string& message_id, bool is_anonymized,
                                   const std::vector<AnonymizerMapping>& mappings,
                                   const Map& kwargs) override {
    return BaseChatHistoryStorage::get_deanonymized_message(user_id, conversation_id, message_id,
                                                            is_anonymized, mappings, kwargs);
  }
};
struct FwdGetDeanonymizedMessages : virtual BaseChatHistoryStorage {
  std::vector<Message> get_deanonymized_messages(
      const std::vector<Message>& messages, bool is_anonymized,
      std::optional<std::vector<AnonymizerMapping>> mappings, const Map& kwargs) override {
    return BaseChatHistoryStorage::get_deanonymized_messages(messages, is_anonymized, mappings,
                                                             kwargs);
  }
};

template <class... Ops>
struct Supplies : Ops... {};

// Supplies<...> of the operations at positions other than `skip`.
template <std::size_t skip, std::size_t index, class Kept, class... Rest>
struct AllBut {
  using type = Kept;
};
template <std::size_t skip, std::size_t index, class... Kept, class First, class... Rest>
struct AllBut<skip, index, Supplies<Kept...>, First, Rest...>
    : AllBut<skip, index + 1,
             std::conditional_t<index == skip, Supplies<Kept...>, Supplies<Kept..., First>>,
             Rest...> {};

template <class... Ops>
constexpr bool abstract_without_any_one(Supplies<Ops...>*) {
  return []<std::size_t... skip>(std::index_sequence<skip...>) {
    return (std::is_abstract_v<typename AllBut<skip, 0, Supplies<>, Ops...>::type> && ...);
  }
  (std::index_sequence_for<Ops...>());
}

using ForwardingStorage =
    Supplies<FwdCreateConversation, FwdGetConversation, FwdGetConversations, FwdRenameConversation,
             FwdDeleteConversation, FwdDeleteConversations, FwdSaveMessage, FwdGetMessageById,
             FwdGetMessagesByIds, FwdGetMessages, FwdUpdateMessageMetadata, FwdDeleteMessages,
             FwdCreateConversationDocument, FwdGetConversationDocument,
             FwdUpdateConversationDocument, FwdSaveFeedback, FwdGetDeanonymizedMessage,
             FwdGetDeanonymizedMessages>;

// Leaving out any one of the eighteen operations leaves the storage abstract.
static_assert(abstract_without_any_one(static_cast<ForwardingStorage*>(nullptr)));
static_assert(!std::is_abstract_v<ForwardingStorage>);
static_assert(std::is_default_constructible_v<ForwardingStorage>);

// Parameters without a default must be passed, also where they may be null.
template <class S>
concept SavesWithoutAttachments = requires(S& s, const List& messages) {
  s.save_message("u1", "c1", messages);
};
template <class S>
concept UpdatesDocumentWithoutMessageAndKey = requires(S& s) {
  s.update_conversation_document("d1", "done", 3);
};
template <class S>
concept DeanonymizesOneWithoutMappings = requires(S& s) {
  s.get_deanonymized_message("u1", "c1", "m1", true);
};
static_assert(!SavesWithoutAttachments<BaseChatHistoryStorage>);
static_assert(!UpdatesDocumentWithoutMessageAndKey<BaseChatHistoryStorage>);
static_assert(!DeanonymizesOneWithoutMappings<BaseChatHistoryStorage>);

// ---------------------------------------------------------------------------
// The enumerations.

TEST(BaseChatHistoryStorage, MessageRoleValuesAreTheUpperCaseNames) {
  EXPECT_TRUE(MessageRole::USER == "USER");
  EXPECT_TRUE(MessageRole::AI == "AI");
  EXPECT_EQ(enum_choices<MessageRole>(), "'USER' or 'AI'");
  EXPECT_EQ(to_string(MessageRole::AI), "AI");
  EXPECT_EQ(enum_from_value<MessageRole>("USER"), MessageRole::USER);
  for (const char* text : {"user", "User", "ai", ""}) {
    EXPECT_EQ(enum_try_from_value<MessageRole>(text), std::nullopt) << text;
  }
}

TEST(BaseChatHistoryStorage, DocumentStatusValuesAreLowerCase) {
  EXPECT_TRUE(DocumentStatus::PROCESSING == "processing");
  EXPECT_TRUE(DocumentStatus::DONE == "done");
  EXPECT_TRUE(DocumentStatus::FAILED == "failed");
  EXPECT_EQ(enum_choices<DocumentStatus>(), "'processing', 'done' or 'failed'");
  std::ostringstream out;
  out << DocumentStatus::DONE;
  EXPECT_EQ(out.str(), "done");
  EXPECT_THROW((void)enum_from_value<DocumentStatus>("DONE"), ValueError);
}

// ---------------------------------------------------------------------------
// The interface's own bodies.

TEST(BaseChatHistoryStorage, ForwardingToTheInterfaceBodyYieldsNull) {
  ForwardingStorage forwarding;
  BaseChatHistoryStorage& s = forwarding;
  const std::vector<AnonymizerMapping> mappings{Map{{"<PERSON_1>", "Alice"}}};
  const std::vector<std::pair<const char*, std::function<Value()>>> records = {
      {"create_conversation", [&] { return s.create_conversation("u1", "Title", "bot"); }},
      {"get_conversation", [&] { return s.get_conversation("u1", "c1"); }},
      {"rename_conversation", [&] { return s.rename_conversation("u1", "c1", "New"); }},
      {"get_message_by_id", [&] { return s.get_message_by_id("m1"); }},
      {"update_message_metadata",
       [&] {
         return s.update_message_metadata("m1", Map{{"k", 1}});
       }},
      {"create_conversation_document", [&] { return s.create_conversation_document("c1"); }},
      {"get_conversation_document", [&] { return s.get_conversation_document("d1"); }},
      {"update_conversation_document",
       [&] { return s.update_conversation_document("d1", "done", 3, "ok", "key"); }},
      {"get_deanonymized_message",
       [&] { return s.get_deanonymized_message("u1", "c1", "m1", true, mappings); }},
  };
  for (const auto& [name, call] : records) EXPECT_TRUE(call().is_null()) << name;

  const std::vector<std::pair<const char*, std::function<std::vector<Value>()>>> lists = {
      {"get_conversations", [&] { return s.get_conversations("u1", "q", Strings{"bot"}); }},
      {"save_message",
       [&] {
         return s.save_message("u1", "c1", List{Map{{"content", "hi"}}}, Map());
       }},
      {"get_messages_by_ids",
       [&] {
         return s.get_messages_by_ids({"m1", "m2"});
       }},
      {"get_messages", [&] { return s.get_messages("u1", "c1", 10); }},
      {"get_deanonymized_messages",
       [&] { return s.get_deanonymized_messages({Value("text")}, true, mappings); }},
  };
  for (const auto& [name, call] : lists) EXPECT_TRUE(call().empty()) << name;

  EXPECT_NO_THROW(s.delete_conversation("u1", "c1"));
  EXPECT_NO_THROW(s.delete_conversations("u1", "bot"));
  EXPECT_NO_THROW(s.delete_messages("u1", {"m1"}, {"bot"}));
  EXPECT_NO_THROW(s.save_feedback("u1", "m1", "good"));
}

// ---------------------------------------------------------------------------
// What reaches an implementation.

class MockChatHistoryStorage : public BaseChatHistoryStorage {
 public:
  MOCK_METHOD(Conversation, create_conversation,
              (const std::string&, const std::string&, const std::string&, const Map&), (override));
  MOCK_METHOD(Conversation, get_conversation, (const std::string&, const std::string&, const Map&),
              (override));
  MOCK_METHOD(std::vector<Conversation>, get_conversations,
              (const std::string&, const std::string&, std::optional<Strings>,
               std::optional<std::string>, std::optional<std::int64_t>, const Map&),
              (override));
  MOCK_METHOD(Conversation, rename_conversation,
              (const std::string&, const std::string&, const std::string&, const Map&), (override));
  MOCK_METHOD(void, delete_conversation, (const std::string&, const std::string&, const Map&),
              (override));
  MOCK_METHOD(void, delete_conversations, (const std::string&, const std::string&, const Map&),
              (override));
  MOCK_METHOD(std::vector<Message>, save_message,
              (const std::string&, const std::string&, const List&, std::optional<Map>, const Map&),
              (override));
  MOCK_METHOD(Message, get_message_by_id, (const std::string&, const Map&), (override));
  MOCK_METHOD(std::vector<Message>, get_messages_by_ids, (const Strings&, const Map&), (override));
  MOCK_METHOD(std::vector<Message>, get_messages,
              (const std::string&, const std::string&, std::optional<std::int64_t>,
               std::optional<TimePoint>, const Map&),
              (override));
  MOCK_METHOD(Message, update_message_metadata, (const std::string&, const Map&, const Map&),
              (override));
  MOCK_METHOD(void, delete_messages,
              (const std::string&, const Strings&, const Strings&, const Map&), (override));
  MOCK_METHOD(ConversationDocument, create_conversation_document,
              (const std::string&, const std::string&, const std::string&, const Map&), (override));
  MOCK_METHOD(ConversationDocument, get_conversation_document, (const std::string&, const Map&),
              (override));
  MOCK_METHOD(ConversationDocument, update_conversation_document,
              (const std::string&, const std::string&, std::int64_t, std::optional<std::string>,
               std::optional<std::string>, const Map&),
              (override));
  MOCK_METHOD(void, save_feedback,
              (const std::string&, const std::string&, const std::string&, const Map&), (override));
  MOCK_METHOD(Message, get_deanonymized_message,
              (const std::string&, const std::string&, const std::string&, bool,
               const std::vector<AnonymizerMapping>&, const Map&),
              (override));
  MOCK_METHOD(std::vector<Message>, get_deanonymized_messages,
              (const std::vector<Message>&, bool, std::optional<std::vector<AnonymizerMapping>>,
               const Map&),
              (override));
};

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::Optional;
using ::testing::Return;
using ::testing::StrictMock;

MATCHER(IsEmptyMap, "is an empty map") { return arg.empty(); }

TEST(BaseChatHistoryStorage, DeclaredDefaultsReachTheImplementation) {
  StrictMock<MockChatHistoryStorage> mock;
  BaseChatHistoryStorage& storage = mock;
  const std::vector<Message> messages{Value("Hello <PERSON_1>")};
  EXPECT_CALL(mock, get_conversations("u1", "", Eq(std::nullopt), Eq(std::nullopt),
                                      Eq(std::nullopt), IsEmptyMap()));
  EXPECT_CALL(mock, get_messages("u1", "c1", Eq(std::nullopt), Eq(std::nullopt), IsEmptyMap()));
  EXPECT_CALL(mock, create_conversation_document("c1", "processing", "", IsEmptyMap()));
  EXPECT_CALL(mock, get_deanonymized_messages(messages, true, Eq(std::nullopt), IsEmptyMap()));
  EXPECT_CALL(mock, save_message("u1", "c1", List(), Eq(std::nullopt), IsEmptyMap()));

  storage.get_conversations("u1");
  storage.get_messages("u1", "c1");
  storage.create_conversation_document("c1");
  storage.get_deanonymized_messages(messages, true);
  storage.save_message("u1", "c1", List(), std::nullopt);
}

TEST(BaseChatHistoryStorage, CallerArgumentsAndKwargsReachTheImplementation) {
  StrictMock<MockChatHistoryStorage> mock;
  BaseChatHistoryStorage& storage = mock;
  const Map kwargs{{"include_archived", true}, {"page_size_hint", 50}};
  const TimePoint before(std::chrono::seconds(1'700'000'000));
  const Conversation found = Map{{"id", "c7"}};
  EXPECT_CALL(mock, get_conversations("u1", "report", Optional(ElementsAre("bot-a", "bot-b")),
                                      Optional(std::string("c6")), Optional(20), Eq(kwargs)))
      .WillOnce(Return(std::vector<Conversation>{found}));
  EXPECT_CALL(mock, get_messages("u1", "c7", Optional(5), Optional(before), Eq(kwargs)));
  EXPECT_CALL(mock, create_conversation_document("c7", "failed", "sha256:ab", Eq(kwargs)))
      .WillOnce(Return(Map{{"id", "d1"}}));
  EXPECT_CALL(mock, save_feedback("u1", "m1", "helpful", Eq(kwargs)));

  EXPECT_EQ(storage.get_conversations("u1", "report", Strings{"bot-a", "bot-b"}, "c6", 20, kwargs),
            std::vector<Conversation>{found});
  storage.get_messages("u1", "c7", 5, before, kwargs);
  EXPECT_EQ(storage.create_conversation_document("c7", to_string(DocumentStatus::FAILED),
                                                 "sha256:ab", kwargs),
            (Map{{"id", "d1"}}));
  storage.save_feedback("u1", "m1", "helpful", kwargs);
}

// ---------------------------------------------------------------------------
// A complete in-memory storage, written the way a host writes one, used only
// through the interface.

constexpr const char* kModule = "tests.storage";

struct ConversationRecord : HostObject {
  VORA_CLASS(ConversationRecord, kModule, HostObject)
  std::string id;
  std::string user_id;
  std::string chatbot_id;
  std::string title;
};

struct MessageRecord : HostObject {
  VORA_CLASS(MessageRecord, kModule, HostObject)
  std::string id;
  std::string conversation_id;
  MessageRole role = MessageRole::USER;
  std::string content;
  TimePoint timestamp;
  Map metadata;
  std::optional<Map> attachments;
  std::optional<std::string> feedback;
};

struct DocumentRecord : HostObject {
  VORA_CLASS(DocumentRecord, kModule, HostObject)
  std::string id;
  std::string conversation_id;
  DocumentStatus status = DocumentStatus::PROCESSING;
  std::string file_hash;
  std::int64_t number_of_chunks = 0;
  std::optional<std::string> message;
  std::optional<std::string> object_key;
};

// Conversations are listed in creation order; `query` matches a substring of the
// title, `cursor` is the id of the last conversation already seen. Messages get
// one minute of clock each; `limit` keeps the latest ones. Mappings are Maps with
// "anonymized_value" and "pii_value". Unknown identifiers yield null where a record
// is looked up and throw KeyError where one is changed.
class InMemoryChatHistoryStorage final : public BaseChatHistoryStorage {
 public:
  Conversation create_conversation(const std::string& user_id,
                                   const std::string& conversation_title,
                                   const std::string& chatbot_id, const Map& /*kwargs*/) override {
    auto conversation = std::make_shared<ConversationRecord>();
    conversation->id = new_id("conv");
    conversation->user_id = user_id;
    conversation->chatbot_id = chatbot_id;
    conversation->title = conversation_title;
    conversations_.push_back(conversation);
    return conversation;
  }

  Conversation get_conversation(const std::string& user_id, const std::string& conversation_id,
                                const Map& /*kwargs*/) override {
    return or_null(find_conversation(user_id, conversation_id));
  }

  std::vector<Conversation> get_conversations(const std::string& user_id, const std::string& query,
                                              std::optional<Strings> chatbot_ids,
                                              std::optional<std::string> cursor,
                                              std::optional<std::int64_t> limit,
                                              const Map& /*kwargs*/) override {
    std::vector<Conversation> found;
    bool past_cursor = !cursor.has_value();
    for (const auto& conversation : conversations_) {
      if (conversation->user_id != user_id) continue;
      if (!past_cursor) {
        past_cursor = conversation->id == *cursor;
        continue;
      }
      if (conversation->title.find(query) == std::string::npos) continue;
      if (chatbot_ids && !contains(*chatbot_ids, conversation->chatbot_id)) continue;
      if (limit && static_cast<std::int64_t>(found.size()) >= *limit) break;
      found.push_back(conversation);
    }
    return found;
  }

  Conversation rename_conversation(const std::string& user_id, const std::string& conversation_id,
                                   const std::string& new_title, const Map& /*kwargs*/) override {
    auto conversation = require_conversation(user_id, conversation_id);
    conversation->title = new_title;
    return conversation;
  }

  void delete_conversation(const std::string& user_id, const std::string& conversation_id,
                           const Map& /*kwargs*/) override {
    drop_conversations_where([&](const ConversationRecord& c) {
      return c.user_id == user_id && c.id == conversation_id;
    });
  }

  void delete_conversations(const std::string& user_id, const std::string& chatbot_id,
                            const Map& /*kwargs*/) override {
    drop_conversations_where([&](const ConversationRecord& c) {
      return c.user_id == user_id && c.chatbot_id == chatbot_id;
    });
  }

  std::vector<Message> save_message(const std::string& user_id, const std::string& conversation_id,
                                    const List& message_list, std::optional<Map> attachments,
                                    const Map& /*kwargs*/) override {
    require_conversation(user_id, conversation_id);
    std::vector<Message> saved;
    for (const Value& item : message_list) {
      const Map& fields = item.as_map();
      auto message = std::make_shared<MessageRecord>();
      message->id = new_id("msg");
      message->conversation_id = conversation_id;
      message->role = enum_from_value<MessageRole>(fields.at("role").as_string());
      message->content = fields.at("content").as_string();
      message->timestamp = clock_ += std::chrono::minutes(1);
      message->attachments = attachments;
      messages_.push_back(message);
      saved.push_back(message);
    }
    return saved;
  }

  Message get_message_by_id(const std::string& message_id, const Map& /*kwargs*/) override {
    return or_null(find_message(message_id));
  }

  std::vector<Message> get_messages_by_ids(const Strings& message_ids,
                                           const Map& /*kwargs*/) override {
    std::vector<Message> found;
    for (const auto& id : message_ids) {
      if (auto message = find_message(id)) found.push_back(message);
    }
    return found;
  }

  std::vector<Message> get_messages(const std::string& user_id, const std::string& conversation_id,
                                    std::optional<std::int64_t> limit,
                                    std::optional<TimePoint> max_timestamp,
                                    const Map& /*kwargs*/) override {
    require_conversation(user_id, conversation_id);
    std::vector<Message> found;
    for (const auto& message : messages_) {
      if (message->conversation_id != conversation_id) continue;
      if (max_timestamp && message->timestamp > *max_timestamp) continue;
      found.push_back(message);
    }
    if (limit && static_cast<std::int64_t>(found.size()) > *limit) {
      found.erase(found.begin(), found.end() - *limit);
    }
    return found;
  }

  Message update_message_metadata(const std::string& message_id, const Map& metadata_,
                                  const Map& /*kwargs*/) override {
    auto message = require_message(message_id);
    for (const auto& [key, value] : metadata_) message->metadata.set(key, value);
    return message;
  }

  void delete_messages(const std::string& user_id, const Strings& message_ids,
                       const Strings& chatbot_ids, const Map& /*kwargs*/) override {
    std::erase_if(messages_, [&](const std::shared_ptr<MessageRecord>& message) {
      const auto conversation = find_conversation(user_id, message->conversation_id);
      return conversation && contains(chatbot_ids, conversation->chatbot_id) &&
             contains(message_ids, message->id);
    });
  }

  ConversationDocument create_conversation_document(const std::string& conversation_id,
                                                    const std::string& status,
                                                    const std::string& file_hash,
                                                    const Map& /*kwargs*/) override {
    auto document = std::make_shared<DocumentRecord>();
    document->id = new_id("doc");
    document->conversation_id = conversation_id;
    document->status = enum_from_value<DocumentStatus>(status);
    document->file_hash = file_hash;
    documents_.push_back(document);
    return document;
  }

  ConversationDocument get_conversation_document(const std::string& document_id,
                                                 const Map& /*kwargs*/) override {
    return or_null(find_document(document_id));
  }

  ConversationDocument update_conversation_document(const std::string& document_id,
                                                    const std::string& status,
                                                    std::int64_t number_of_chunks,
                                                    std::optional<std::string> message,
                                                    std::optional<std::string> object_key,
                                                    const Map& /*kwargs*/) override {
    auto document = find_document(document_id);
    if (!document) throw KeyError(document_id);
    document->status = enum_from_value<DocumentStatus>(status);
    document->number_of_chunks = number_of_chunks;
    if (message) document->message = std::move(message);
    if (object_key) document->object_key = std::move(object_key);
    return document;
  }

  void save_feedback(const std::string& /*user_id*/, const std::string& message_id,
                     const std::string& feedback, const Map& /*kwargs*/) override {
    require_message(message_id)->feedback = feedback;
  }

  Message get_deanonymized_message(const std::string& user_id, const std::string& conversation_id,
                                   const std::string& message_id, bool is_anonymized,
                                   const std::vector<AnonymizerMapping>& mappings,
                                   const Map& /*kwargs*/) override {
    require_conversation(user_id, conversation_id);
    auto message = require_message(message_id);
    if (!is_anonymized) return message;
    return deanonymized(*message, mappings);
  }

  std::vector<Message> get_deanonymized_messages(
      const std::vector<Message>& messages, bool is_anonymized,
      std::optional<std::vector<AnonymizerMapping>> mappings, const Map& /*kwargs*/) override {
    if (!is_anonymized || !mappings) return messages;
    std::vector<Message> out;
    for (const Message& message : messages) {
      out.push_back(deanonymized(*message.object_as<MessageRecord>(), *mappings));
    }
    return out;
  }

 private:
  template <class T>
  static Value or_null(std::shared_ptr<T> record) {
    return record ? Value(std::move(record)) : Value();
  }

  static bool contains(const Strings& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
  }

  // A copy of the message whose content has the anonymised values replaced.
  static std::shared_ptr<MessageRecord> deanonymized(
      const MessageRecord& message, const std::vector<AnonymizerMapping>& mappings) {
    auto copy = std::make_shared<MessageRecord>();
    copy->id = message.id;
    copy->conversation_id = message.conversation_id;
    copy->role = message.role;
    copy->content = message.content;
    copy->timestamp = message.timestamp;
    copy->metadata = message.metadata.shallow_copy();
    copy->attachments = message.attachments;
    copy->feedback = message.feedback;
    for (const AnonymizerMapping& mapping : mappings) {
      const std::string& anonymized = mapping.as_map().at("anonymized_value").as_string();
      const std::string& pii = mapping.as_map().at("pii_value").as_string();
      for (auto at = copy->content.find(anonymized); at != std::string::npos;
           at = copy->content.find(anonymized, at + pii.size())) {
        copy->content.replace(at, anonymized.size(), pii);
      }
    }
    return copy;
  }

  std::string new_id(const char* prefix) { return prefix + ("-" + std::to_string(++last_id_)); }

  std::shared_ptr<ConversationRecord> find_conversation(const std::string& user_id,
                                                        const std::string& id) const {
    for (const auto& conversation : conversations_) {
      if (conversation->user_id == user_id && conversation->id == id) return conversation;
    }
    return nullptr;
  }

  std::shared_ptr<ConversationRecord> require_conversation(const std::string& user_id,
                                                           const std::string& id) const {
    if (auto conversation = find_conversation(user_id, id)) return conversation;
    throw KeyError(id);
  }

  std::shared_ptr<MessageRecord> find_message(const std::string& id) const {
    for (const auto& message : messages_) {
      if (message->id == id) return message;
    }
    return nullptr;
  }

  std::shared_ptr<MessageRecord> require_message(const std::string& id) const {
    if (auto message = find_message(id)) return message;
    throw KeyError(id);
  }

  std::shared_ptr<DocumentRecord> find_document(const std::string& id) const {
    for (const auto& document : documents_) {
      if (document->id == id) return document;
    }
    return nullptr;
  }

  // Drops the matching conversations together with their messages and documents.
  template <class Pred>
  void drop_conversations_where(Pred matches) {
    Strings dropped;
    std::erase_if(conversations_, [&](const std::shared_ptr<ConversationRecord>& conversation) {
      if (!matches(*conversation)) return false;
      dropped.push_back(conversation->id);
      return true;
    });
    std::erase_if(messages_,
                  [&](const auto& message) { return contains(dropped, message->conversation_id); });
    std::erase_if(documents_, [&](const auto& document) {
      return contains(dropped, document->conversation_id);
    });
  }

  std::vector<std::shared_ptr<ConversationRecord>> conversations_;
  std::vector<std::shared_ptr<MessageRecord>> messages_;
  std::vector<std::shared_ptr<DocumentRecord>> documents_;
  TimePoint clock_{};
  int last_id_ = 0;
};

template <class T>
std::shared_ptr<T> as(const Value& record) {
  auto object = record.object_as<T>();
  if (!object) throw TypeError("not a " + class_of<T>().name());
  return object;
}

Strings titles(const std::vector<Conversation>& conversations) {
  Strings out;
  for (const auto& c : conversations) out.push_back(as<ConversationRecord>(c)->title);
  return out;
}

Strings contents(const std::vector<Message>& messages) {
  Strings out;
  for (const auto& m : messages) out.push_back(as<MessageRecord>(m)->content);
  return out;
}

List chat(std::initializer_list<std::pair<MessageRole, const char*>> turns) {
  List out;
  for (const auto& [role, content] : turns) {
    out.push_back(Map{{"role", enum_value(role)}, {"content", content}});
  }
  return out;
}

TEST(InMemoryChatHistoryStorage, CreatesFindsRenamesAndDeletesConversations) {
  InMemoryChatHistoryStorage impl;
  BaseChatHistoryStorage& storage = impl;
  const Conversation created = storage.create_conversation("u1", "Travel plans", "bot-a");
  const auto record = as<ConversationRecord>(created);
  EXPECT_EQ(record->user_id, "u1");
  EXPECT_EQ(record->chatbot_id, "bot-a");
  EXPECT_EQ(record->title, "Travel plans");

  EXPECT_EQ(storage.get_conversation("u1", record->id), created);
  EXPECT_TRUE(storage.get_conversation("u2", record->id).is_null());
  EXPECT_TRUE(storage.get_conversation("u1", "conv-404").is_null());

  EXPECT_EQ(storage.rename_conversation("u1", record->id, "Trip to Oslo"), created);
  EXPECT_EQ(titles(storage.get_conversations("u1")), Strings{"Trip to Oslo"});
  EXPECT_THROW(storage.rename_conversation("u2", record->id, "Stolen"), KeyError);

  storage.delete_conversation("u1", record->id);
  EXPECT_TRUE(storage.get_conversation("u1", record->id).is_null());
  EXPECT_TRUE(storage.get_conversations("u1").empty());
}

TEST(InMemoryChatHistoryStorage, ListsConversationsByQueryChatbotsCursorAndLimit) {
  InMemoryChatHistoryStorage impl;
  BaseChatHistoryStorage& storage = impl;
  const auto first =
      as<ConversationRecord>(storage.create_conversation("u1", "report: sales", "a"));
  storage.create_conversation("u1", "holiday", "b");
  storage.create_conversation("u1", "report: hiring", "b");
  storage.create_conversation("u2", "report: other user", "a");

  struct Case {
    std::string query;
    std::optional<Strings> chatbot_ids;
    std::optional<std::string> cursor;
    std::optional<std::int64_t> limit;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"report: sales", "holiday", "report: hiring"}},
      {"report", std::nullopt, std::nullopt, std::nullopt, {"report: sales", "report: hiring"}},
      {"", Strings{"b"}, std::nullopt, std::nullopt, {"holiday", "report: hiring"}},
      {"report", Strings{"b"}, std::nullopt, std::nullopt, {"report: hiring"}},
      {"", Strings{}, std::nullopt, std::nullopt, {}},
      {"", std::nullopt, first->id, std::nullopt, {"holiday", "report: hiring"}},
      {"", std::nullopt, std::nullopt, 2, {"report: sales", "holiday"}},
      {"", std::nullopt, first->id, 1, {"holiday"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titles(storage.get_conversations("u1", c.query, c.chatbot_ids, c.cursor, c.limit)),
              c.expected)
        << "query '" << c.query << "', limit " << c.limit.value_or(-1);
  }

  storage.delete_conversations("u1", "b");
  EXPECT_EQ(titles(storage.get_conversations("u1")), Strings{"report: sales"});
  EXPECT_EQ(titles(storage.get_conversations("u2")), Strings{"report: other user"});
}

TEST(InMemoryChatHistoryStorage, SavesReadsAndDeletesMessagesWithMetadataAndFeedback) {
  InMemoryChatHistoryStorage impl;
  BaseChatHistoryStorage& storage = impl;
  const auto conversation = as<ConversationRecord>(storage.create_conversation("u1", "Chat", "a"));
  const auto saved = storage.save_message(
      "u1", conversation->id,
      chat({{MessageRole::USER, "Hi"}, {MessageRole::AI, "Hello!"}, {MessageRole::USER, "Bye"}}),
      Map{{"file", "notes.txt"}});
  ASSERT_EQ(contents(saved), (Strings{"Hi", "Hello!", "Bye"}));
  const auto hi = as<MessageRecord>(saved[0]);
  const auto hello = as<MessageRecord>(saved[1]);
  const auto bye = as<MessageRecord>(saved[2]);
  EXPECT_EQ(hello->role, MessageRole::AI);
  ASSERT_TRUE(hi->attachments.has_value());
  EXPECT_EQ(hi->attachments->at("file"), "notes.txt");

  EXPECT_EQ(storage.get_message_by_id(hello->id), saved[1]);
  EXPECT_TRUE(storage.get_message_by_id("msg-404").is_null());
  EXPECT_EQ(storage.get_messages_by_ids({bye->id, hi->id}),
            (std::vector<Message>{saved[2], saved[0]}));
  EXPECT_EQ(storage.get_messages("u1", conversation->id), saved);
  EXPECT_EQ(contents(storage.get_messages("u1", conversation->id, 2)), (Strings{"Hello!", "Bye"}));
  EXPECT_EQ(contents(storage.get_messages("u1", conversation->id, std::nullopt, hello->timestamp)),
            (Strings{"Hi", "Hello!"}));

  const Message updated = storage.update_message_metadata(hello->id, Map{{"model", "m1"}});
  EXPECT_EQ(as<MessageRecord>(updated)->metadata, (Map{{"model", "m1"}}));
  storage.save_feedback("u1", hello->id, "helpful");
  EXPECT_EQ(as<MessageRecord>(storage.get_message_by_id(hello->id))->feedback, "helpful");

  storage.delete_messages("u1", {hi->id, bye->id}, {"other-bot"});
  EXPECT_EQ(storage.get_messages("u1", conversation->id).size(), 3u);
  storage.delete_messages("u1", {hi->id, bye->id}, {"a"});
  EXPECT_EQ(contents(storage.get_messages("u1", conversation->id)), Strings{"Hello!"});
}

TEST(InMemoryChatHistoryStorage, DocumentsStartProcessingWithEmptyHashAndAreUpdated) {
  InMemoryChatHistoryStorage impl;
  BaseChatHistoryStorage& storage = impl;
  const ConversationDocument created = storage.create_conversation_document("c1");
  const auto document = as<DocumentRecord>(created);
  EXPECT_EQ(document->conversation_id, "c1");
  EXPECT_EQ(document->status, DocumentStatus::PROCESSING);
  EXPECT_EQ(document->file_hash, "");

  const auto hashed = as<DocumentRecord>(
      storage.create_conversation_document("c1", to_string(DocumentStatus::DONE), "sha256:ab"));
  EXPECT_EQ(hashed->status, DocumentStatus::DONE);
  EXPECT_EQ(hashed->file_hash, "sha256:ab");

  EXPECT_EQ(
      storage.update_conversation_document(document->id, "done", 12, "indexed", "bucket/c1/doc"),
      created);
  storage.update_conversation_document(document->id, "failed", 0, std::nullopt, std::nullopt);
  const auto reread = as<DocumentRecord>(storage.get_conversation_document(document->id));
  EXPECT_EQ(reread->status, DocumentStatus::FAILED);
  EXPECT_EQ(reread->number_of_chunks, 0);
  EXPECT_EQ(reread->message, "indexed");
  EXPECT_EQ(reread->object_key, "bucket/c1/doc");
}

TEST(InMemoryChatHistoryStorage, DeanonymisesMessagesWithTheGivenMappings) {
  InMemoryChatHistoryStorage impl;
  BaseChatHistoryStorage& storage = impl;
  const auto conversation = as<ConversationRecord>(storage.create_conversation("u1", "Chat", "a"));
  const auto saved =
      storage.save_message("u1", conversation->id,
                           chat({{MessageRole::USER, "I am <PERSON_1>, mail <EMAIL_1>"},
                                 {MessageRole::AI, "Hello <PERSON_1>"}}),
                           std::nullopt);
  const auto first_id = as<MessageRecord>(saved[0])->id;
  const std::vector<AnonymizerMapping> mappings{
      Map{{"anonymized_value", "<PERSON_1>"}, {"pii_value", "Alice"}},
      Map{{"anonymized_value", "<EMAIL_1>"}, {"pii_value", "alice@example.com"}}};

  const Message one =
      storage.get_deanonymized_message("u1", conversation->id, first_id, true, mappings);
  EXPECT_EQ(as<MessageRecord>(one)->content, "I am Alice, mail alice@example.com");
  EXPECT_EQ(as<MessageRecord>(saved[0])->content, "I am <PERSON_1>, mail <EMAIL_1>");
  EXPECT_EQ(storage.get_deanonymized_message("u1", conversation->id, first_id, false, mappings),
            saved[0]);

  EXPECT_EQ(contents(storage.get_deanonymized_messages(saved, true, mappings)),
            (Strings{"I am Alice, mail alice@example.com", "Hello Alice"}));
  EXPECT_EQ(storage.get_deanonymized_messages(saved, true), saved);
}

}  // namespace
}  // namespace vora_plugin
