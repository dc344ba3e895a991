/*
 * Tests the chat history interface from three sides: the bodies it provides itself, what its
 * public functions hand to an implementation, and a working storage built on it. A caller uses a
 * public function such as get_messages, and the call arrives in the protected do_get_messages of
 * the derived class; the storages here therefore override do_ functions while the tests call the
 * public ones. Forwarding mixins prove at compile time which operations must be supplied, a
 * recording storage logs arguments and the address of kwargs, and an in-memory storage keeps
 * records in vectors and hands out the same shared objects it stores. The global allocation
 * operators are replaced for the whole binary, and one test compares their counter before and
 * after a run of calls.
 */
#include "vora_plugin/storage/base_chat_history_storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace {
// Every allocation of this test binary is counted, so that a test can tell that
// a call allocates nothing.
std::atomic<std::size_t> allocations{0};
}  // namespace

// Defining this at global scope replaces the library's operator new for the whole program,
// including code linked in from elsewhere. The counter is constant-initialized, so it is ready
// even for allocations made while other globals are being constructed.
void* operator new(std::size_t size) {
  // Relaxed order is enough because the count guards no other data; a test only compares two
  // totals. The count goes up before malloc is tried, so a failed attempt is counted too.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken here for exhausted memory, while operator
  // new must give a non-null pointer for size 0. Asking for one byte avoids that.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Goes through the scalar form, so an array allocation is counted once and has the same handling
// of size 0 and of failure.
void* operator new[](std::size_t size) { return ::operator new(size); }
// Reuses the throwing form for the counting and turns its exception into null. The catch is
// essential: an exception leaving a noexcept function would end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Delegates to the nothrow scalar form, which does the counting and gives null on failure, so no
// second try block is needed here.
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
// Memory from the operators above comes from malloc, so each matching delete has to use free;
// leaving one of them to the library could pair malloc with a different allocator. free accepts
// null, which operator delete must accept as well.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
// The compiler may pick this sized form when it knows the size of the object. free finds the
// block's size by itself, so the argument is ignored.
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
// Called when a constructor throws inside a new (std::nothrow) expression; an ordinary delete
// expression uses the forms above.
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace vora_plugin {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// One mixin per operation, each supplying it by forwarding to the interface's
// own body. Combined, they make storages that supply any chosen set of operations.

struct FwdCreateConversation : virtual BaseChatHistoryStorage {
 protected:
  // Each mixin overrides a single operation and leaves the others pure, so a mixin on its own is
  // abstract. The interface is a virtual base, so a class combining several mixins has one
  // interface object in which their overrides meet; with ordinary bases every mixin would bring
  // its own copy, with the other operations still pure in it.
  Conversation do_create_conversation(const std::string& user_id,
                                      const std::string& conversation_title,
                                      const std::string& chatbot_id, const Map& kwargs) override {
    // The qualified name calls the interface's own body without virtual dispatch. An unqualified
    // call would come back to this override and recurse without end.
    return BaseChatHistoryStorage::do_create_conversation(user_id, conversation_title, chatbot_id,
                                                          kwargs);
  }
};
struct FwdGetConversation : virtual BaseChatHistoryStorage {
 protected:
  Conversation do_get_conversation(const std::string& user_id, const std::string& conversation_id,
                                   const Map& kwargs) override {
    return BaseChatHistoryStorage::do_get_conversation(user_id, conversation_id, kwargs);
  }
};
struct FwdGetConversations : virtual BaseChatHistoryStorage {
 protected:
  std::vector<Conversation> do_get_conversations(const std::string& user_id,
                                                 const std::string& query,
                                                 std::optional<Strings> chatbot_ids,
                                                 std::optional<std::string> cursor,
                                                 std::optional<std::int64_t> limit,
                                                 const Map& kwargs) override {
    // The optionals arrived by value and are passed on as named variables, so the interface's body
    // receives copies of them.
    return BaseChatHistoryStorage::do_get_conversations(user_id, query, chatbot_ids, cursor, limit,
                                                        kwargs);
  }
};
struct FwdRenameConversation : virtual BaseChatHistoryStorage {
 protected:
  Conversation do_rename_conversation(const std::string& user_id,
                                      const std::string& conversation_id,
                                      const std::string& new_title, const Map& kwargs) override {
    return BaseChatHistoryStorage::do_rename_conversation(user_id, conversation_id, new_title,
                                                          kwargs);
  }
};
struct FwdDeleteConversation : virtual BaseChatHistoryStorage {
 protected:
  void do_delete_conversation(const std::string& user_id, const std::string& conversation_id,
                              const Map& kwargs) override {
    // A pure virtual function may still have a body, and a derived class can reach it by its
    // qualified name; the operations that return nothing are forwarded just like the others.
    BaseChatHistoryStorage::do_delete_conversation(user_id, conversation_id, kwargs);
  }
};
struct FwdDeleteConversations : virtual BaseChatHistoryStorage {
 protected:
  void do_delete_conversations(const std::string& user_id, const std::string& chatbot_id,
                               const Map& kwargs) override {
    BaseChatHistoryStorage::do_delete_conversations(user_id, chatbot_id, kwargs);
  }
};
struct FwdSaveMessage : virtual BaseChatHistoryStorage {
 protected:
  std::vector<Message> do_save_message(const std::string& user_id,
                                       const std::string& conversation_id, const List& message_list,
                                       std::optional<Map> attachments, const Map& kwargs) override {
    return BaseChatHistoryStorage::do_save_message(user_id, conversation_id, message_list,
                                                   attachments, kwargs);
  }
};
struct FwdGetMessageById : virtual BaseChatHistoryStorage {
 protected:
  Message do_get_message_by_id(const std::string& message_id, const Map& kwargs) override {
    return BaseChatHistoryStorage::do_get_message_by_id(message_id, kwargs);
  }
};
struct FwdGetMessagesByIds : virtual BaseChatHistoryStorage {
 protected:
  std::vector<Message> do_get_messages_by_ids(const Strings& message_ids,
                                              const Map& kwargs) override {
    return BaseChatHistoryStorage::do_get_messages_by_ids(message_ids, kwargs);
  }
};
struct FwdGetMessages : virtual BaseChatHistoryStorage {
 protected:
  std::vector<Message> do_get_messages(const std::string& user_id,
                                       const std::string& conversation_id,
                                       std::optional<std::int64_t> limit,
                                       std::optional<TimePoint> max_timestamp,
                                       const Map& kwargs) override {
    return BaseChatHistoryStorage::do_get_messages(user_id, conversation_id, limit, max_timestamp,
                                                   kwargs);
  }
};
struct FwdUpdateMessageMetadata : virtual BaseChatHistoryStorage {
 protected:
  Message do_update_message_metadata(const std::string& message_id, const Map& metadata_,
                                     const Map& kwargs) override {
    return BaseChatHistoryStorage::do_update_message_metadata(message_id, metadata_, kwargs);
  }
};
struct FwdDeleteMessages : virtual BaseChatHistoryStorage {
 protected:
  void do_delete_messages(const std::string& user_id, const Strings& message_ids,
                          const Strings& chatbot_ids, const Map& kwargs) override {
    BaseChatHistoryStorage::do_delete_messages(user_id, message_ids, chatbot_ids, kwargs);
  }
};
struct FwdCreateConversationDocument : virtual BaseChatHistoryStorage {
 protected:
  ConversationDocument do_create_conversation_document(const std::string& conversation_id,
                                                       const std::string& status,
                                                       const std::string& file_hash,
                                                       const Map& kwargs) override {
    return BaseChatHistoryStorage::do_create_conversation_document(conversation_id, status,
                                                                   file_hash, kwargs);
  }
};
struct FwdGetConversationDocument : virtual BaseChatHistoryStorage {
 protected:
  ConversationDocument do_get_conversation_document(const std::string& document_id,
                                                    const Map& kwargs) override {
    return BaseChatHistoryStorage::do_get_conversation_document(document_id, kwargs);
  }
};
struct FwdUpdateConversationDocument : virtual BaseChatHistoryStorage {
 protected:
  ConversationDocument do_update_conversation_document(const std::string& document_id,
                                                       const std::string& status,
                                                       std::int64_t number_of_chunks,
                                                       std::optional<std::string> message,
                                                       std::optional<std::string> object_key,
                                                       const Map& kwargs) override {
    return BaseChatHistoryStorage::do_update_conversation_document(
        document_id, status, number_of_chunks, message, object_key, kwargs);
  }
};
struct FwdSaveFeedback : virtual BaseChatHistoryStorage {
 protected:
  void do_save_feedback(const std::string& user_id, const std::string& message_id,
                        const std::string& feedback, const Map& kwargs) override {
    BaseChatHistoryStorage::do_save_feedback(user_id, message_id, feedback, kwargs);
  }
};
struct FwdGetDeanonymizedMessage : virtual BaseChatHistoryStorage {
 protected:
  Message do_get_deanonymized_message(const std::string& user_id,
                                      const std::string& conversation_id,
                                      const std::string& message_id, bool is_anonymized,
                                      const std::vector<AnonymizerMapping>& mappings,
                                      const Map& kwargs) override {
    return BaseChatHistoryStorage::do_get_deanonymized_message(user_id, conversation_id, message_id,
                                                               is_anonymized, mappings, kwargs);
  }
};
struct FwdGetDeanonymizedMessages : virtual BaseChatHistoryStorage {
 protected:
  std::vector<Message> do_get_deanonymized_messages(
      const std::vector<Message>& messages, bool is_anonymized,
      std::optional<std::vector<AnonymizerMapping>> mappings, const Map& kwargs) override {
    return BaseChatHistoryStorage::do_get_deanonymized_messages(messages, is_anonymized, mappings,
                                                                kwargs);
  }
};

// Inherits from every listed mixin. Through the shared virtual base, the override in one mixin
// also serves the others, so each operation has exactly one final version and the combination is
// not ambiguous.
template <class... Ops>
struct Supplies : Ops... {};

// Supplies<...> of the operations at positions other than `skip`.
template <std::size_t skip, std::size_t index, class Kept, class... Rest>
struct AllBut {
  using type = Kept;
};
// Takes one operation off the front per step, adding it to the kept list unless its position
// equals skip. For skip = 1 and operations A, B, C the kept list goes from Supplies<> to
// Supplies<A>, stays Supplies<A> at position 1, and ends as Supplies<A, C>. With no operation
// left, the primary template matches and gives the result as its type, which every step inherits.
template <std::size_t skip, std::size_t index, class... Kept, class First, class... Rest>
struct AllBut<skip, index, Supplies<Kept...>, First, Rest...>
    : AllBut<skip, index + 1,
             std::conditional_t<index == skip, Supplies<Kept...>, Supplies<Kept..., First>>,
             Rest...> {};

// The pointer parameter exists only so that the compiler can deduce the list of operations from a
// Supplies type. Callers pass a null pointer, which is not dereferenced, so no storage object has
// to be created.
template <class... Ops>
constexpr bool abstract_without_any_one(Supplies<Ops...>*) {
  // A lambda is needed to give the positions a name as a parameter pack: for eighteen operations
  // index_sequence_for yields 0 to 17, and each becomes one value of skip.
  return []<std::size_t... skip>(std::index_sequence<skip...>) {
    // The fold joins one result per left-out operation with &&, so a single combination that is
    // not abstract makes the whole answer false. For an empty list of operations it would be true
    // without checking anything.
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

// Leaving out any one of the eighteen abstract operations leaves the storage
// abstract; get_history_window has a default and need not be supplied.
static_assert(abstract_without_any_one(static_cast<ForwardingStorage*>(nullptr)));
// The counterpart of the check above: with every mixin present nothing is left pure. Without it,
// an additional pure operation with no mixin would go unnoticed, because all the reduced
// combinations would still be abstract.
static_assert(!std::is_abstract_v<ForwardingStorage>);
static_assert(std::is_default_constructible_v<ForwardingStorage>);

// Parameters without a default must be passed, also where they may be null.
template <class S>
concept SavesWithoutAttachments = requires(S& s, const List& messages) {
  // Inside a requires expression a call that does not compile makes the concept false instead of
  // stopping the build, which is what lets a test assert that an argument cannot be left out.
  s.save_message("u1", "c1", messages);
};
template <class S>
concept UpdatesDocumentWithoutMessageAndKey = requires(S& s) {
  // Stops after the number of chunks, leaving out the optional message and object key. A default
  // added to both of those parameters would make this concept true and fail the assertions on it.
  s.update_conversation_document("d1", "done", 3);
};
template <class S>
concept DeanonymizesOneWithoutMappings = requires(S& s) {
  // Leaves out the mappings, which this operation requires. Its counterpart for several messages
  // does give them a default, as CallsWithTheDefaults relies on.
  s.get_deanonymized_message("u1", "c1", "m1", true);
};
// A negated concept would also hold if the call failed for another reason, such as a renamed
// function. The complete calls in call_every_operation_with_the_defaults use the same leading
// arguments, so they guard against that.
static_assert(!SavesWithoutAttachments<BaseChatHistoryStorage>);
static_assert(!UpdatesDocumentWithoutMessageAndKey<BaseChatHistoryStorage>);
static_assert(!DeanonymizesOneWithoutMappings<BaseChatHistoryStorage>);

// ---------------------------------------------------------------------------
// The enumerations.

TEST(BaseChatHistoryStorage, MessageRoleValuesAreTheUpperCaseNames) {
  // Compares the enumerator with text directly, so a caller holding a string need not convert it
  // first.
  EXPECT_TRUE(MessageRole::USER == "USER");
  EXPECT_TRUE(MessageRole::AI == "AI");
  // With two values the choices are joined by "or" alone; the DocumentStatus test shows the form
  // for three, where a comma separates the first two.
  EXPECT_EQ(enum_choices<MessageRole>(), "'USER' or 'AI'");
  EXPECT_EQ(to_string(MessageRole::AI), "AI");
  EXPECT_EQ(enum_from_value<MessageRole>("USER"), MessageRole::USER);
  // Lookup by value is exact, including case: "user" and "User" do not find USER. The try form
  // reports a miss as nullopt, whereas enum_from_value throws ValueError.
  for (const char* text : {"user", "User", "ai", ""}) {
    EXPECT_EQ(enum_try_from_value<MessageRole>(text), std::nullopt) << text;
  }
}

// The values of this enumeration are lower case although its enumerators are upper case, the
// opposite of MessageRole. Text passed as a status must therefore use the value, not the
// enumerator's name.
TEST(BaseChatHistoryStorage, DocumentStatusValuesAreLowerCase) {
  EXPECT_TRUE(DocumentStatus::PROCESSING == "processing");
  EXPECT_TRUE(DocumentStatus::DONE == "done");
  EXPECT_TRUE(DocumentStatus::FAILED == "failed");
  EXPECT_EQ(enum_choices<DocumentStatus>(), "'processing', 'done' or 'failed'");
  std::ostringstream out;
  // Streaming writes the value "done", not the enumerator's name or its number.
  out << DocumentStatus::DONE;
  EXPECT_EQ(out.str(), "done");
  // The enumerator's name in capitals is not a valid value, so the lookup throws. The cast to void
  // marks the result as discarded on purpose.
  EXPECT_THROW((void)enum_from_value<DocumentStatus>("DONE"), ValueError);
}

// ---------------------------------------------------------------------------
// The interface's own bodies.

TEST(BaseChatHistoryStorage, ForwardingToTheInterfaceBodyYieldsNull) {
  // Each call below goes from the public function to a mixin's override and from there to the
  // interface's own body, so the test sees what an implementation gets if it defers to the
  // interface.
  ForwardingStorage forwarding;
  BaseChatHistoryStorage& s = forwarding;
  const std::vector<AnonymizerMapping> mappings{Map{{"<PERSON_1>", "Alice"}}};
  // Each entry pairs a name for the failure text with a call to run later in the loop. The lambdas
  // capture by reference, so the storage and the mappings have to outlive the table, as they do
  // within this test.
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
  // The null comes from the interface's body by way of the mixin; the name tells which operation
  // answered otherwise.
  for (const auto& [name, call] : records) EXPECT_TRUE(call().is_null()) << name;

  // Operations that return several records need a table of their own because their result is a
  // vector: having nothing to give means an empty vector here, not a null Value.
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

  // These four operations return nothing, so finishing without an exception is all that can be
  // observed of them.
  EXPECT_NO_THROW(s.delete_conversation("u1", "c1"));
  EXPECT_NO_THROW(s.delete_conversations("u1", "bot"));
  EXPECT_NO_THROW(s.delete_messages("u1", {"m1"}, {"bot"}));
  EXPECT_NO_THROW(s.save_feedback("u1", "m1", "good"));
}

// ---------------------------------------------------------------------------
// What reaches an implementation.

// Records every call that reaches it: the operation, each argument before
// `kwargs` as a Value (null for an empty optional, seconds since the epoch for a
// time), and the address of the `kwargs` it was given. A record operation answers
// `answer(operation)`, a list operation a list of that one answer.
class RecordingChatHistoryStorage final : public BaseChatHistoryStorage {
 public:
  // One logged call. The arguments are kept as Values so that operations with different parameter
  // types can be compared by one function.
  struct Call {
    std::string operation;
    List arguments;
    // Kept as an address, not a copy, so that a test can tell whether the very map of the caller
    // arrived. It may be dereferenced only while that map is alive, which a temporary passed as
    // kwargs would not be after the call.
    const Map* kwargs;
  };

  // Static, so a test can work out the expected result without a storage. The operation's name is
  // part of the answer, so a public function that reached the wrong implementation would also show
  // in its result.
  static Value answer(const std::string& operation) { return "answer of " + operation; }

  // Grows in call order and is not cleared by the storage itself; a test that checks one call at a
  // time has to empty it in between.
  std::vector<Call> calls;

 protected:
  Conversation do_create_conversation(const std::string& user_id,
                                      const std::string& conversation_title,
                                      const std::string& chatbot_id, const Map& kwargs) override {
    // The braces form a list of Values, so each string is converted as it is passed. The order
    // follows the parameters of the function, which the expected lists in the tests rely on.
    return record("create_conversation", {user_id, conversation_title, chatbot_id}, kwargs);
  }
  Conversation do_get_conversation(const std::string& user_id, const std::string& conversation_id,
                                   const Map& kwargs) override {
    return record("get_conversation", {user_id, conversation_id}, kwargs);
  }
  std::vector<Conversation> do_get_conversations(const std::string& user_id,
                                                 const std::string& query,
                                                 std::optional<Strings> chatbot_ids,
                                                 std::optional<std::string> cursor,
                                                 std::optional<std::int64_t> limit,
                                                 const Map& kwargs) override {
    // The outer braces make a vector holding the one answer. The optionals go through arg, which
    // turns an empty one into a null Value, so an omitted filter still takes its place in the log.
    return {record("get_conversations", {user_id, query, arg(chatbot_ids), arg(cursor), arg(limit)},
                   kwargs)};
  }
  Conversation do_rename_conversation(const std::string& user_id,
                                      const std::string& conversation_id,
                                      const std::string& new_title, const Map& kwargs) override {
    return record("rename_conversation", {user_id, conversation_id, new_title}, kwargs);
  }
  void do_delete_conversation(const std::string& user_id, const std::string& conversation_id,
                              const Map& kwargs) override {
    // The answer is dropped because this operation returns nothing; the log entry is the only
    // trace of the call.
    record("delete_conversation", {user_id, conversation_id}, kwargs);
  }
  void do_delete_conversations(const std::string& user_id, const std::string& chatbot_id,
                               const Map& kwargs) override {
    record("delete_conversations", {user_id, chatbot_id}, kwargs);
  }
  std::vector<Message> do_save_message(const std::string& user_id,
                                       const std::string& conversation_id, const List& message_list,
                                       std::optional<Map> attachments, const Map& kwargs) override {
    return {
        record("save_message", {user_id, conversation_id, message_list, arg(attachments)}, kwargs)};
  }
  Message do_get_message_by_id(const std::string& message_id, const Map& kwargs) override {
    return record("get_message_by_id", {message_id}, kwargs);
  }
  std::vector<Message> do_get_messages_by_ids(const Strings& message_ids,
                                              const Map& kwargs) override {
    // The identifiers are logged as a single argument that is a list, so the entry has one element
    // however many identifiers were passed.
    return {record("get_messages_by_ids", {arg(message_ids)}, kwargs)};
  }
  std::vector<Message> do_get_messages(const std::string& user_id,
                                       const std::string& conversation_id,
                                       std::optional<std::int64_t> limit,
                                       std::optional<TimePoint> max_timestamp,
                                       const Map& kwargs) override {
    // The order is limit and then time bound, as in the signature. Both are optional, so the log
    // entry has four elements even if neither was given.
    return {
        record("get_messages", {user_id, conversation_id, arg(limit), arg(max_timestamp)}, kwargs)};
  }
  Message do_update_message_metadata(const std::string& message_id, const Map& metadata_,
                                     const Map& kwargs) override {
    return record("update_message_metadata", {message_id, metadata_}, kwargs);
  }
  void do_delete_messages(const std::string& user_id, const Strings& message_ids,
                          const Strings& chatbot_ids, const Map& kwargs) override {
    record("delete_messages", {user_id, arg(message_ids), arg(chatbot_ids)}, kwargs);
  }
  ConversationDocument do_create_conversation_document(const std::string& conversation_id,
                                                       const std::string& status,
                                                       const std::string& file_hash,
                                                       const Map& kwargs) override {
    return record("create_conversation_document", {conversation_id, status, file_hash}, kwargs);
  }
  ConversationDocument do_get_conversation_document(const std::string& document_id,
                                                    const Map& kwargs) override {
    return record("get_conversation_document", {document_id}, kwargs);
  }
  ConversationDocument do_update_conversation_document(const std::string& document_id,
                                                       const std::string& status,
                                                       std::int64_t number_of_chunks,
                                                       std::optional<std::string> message,
                                                       std::optional<std::string> object_key,
                                                       const Map& kwargs) override {
    // The number of chunks is logged as an integer; the message and object key may be null. The
    // entry thus has five elements, and a null shows which optional was empty.
    return record("update_conversation_document",
                  {document_id, status, number_of_chunks, arg(message), arg(object_key)}, kwargs);
  }
  void do_save_feedback(const std::string& user_id, const std::string& message_id,
                        const std::string& feedback, const Map& kwargs) override {
    record("save_feedback", {user_id, message_id, feedback}, kwargs);
  }
  Message do_get_deanonymized_message(const std::string& user_id,
                                      const std::string& conversation_id,
                                      const std::string& message_id, bool is_anonymized,
                                      const std::vector<AnonymizerMapping>& mappings,
                                      const Map& kwargs) override {
    return record("get_deanonymized_message",
                  {user_id, conversation_id, message_id, is_anonymized, arg(mappings)}, kwargs);
  }
  std::vector<Message> do_get_deanonymized_messages(
      const std::vector<Message>& messages, bool is_anonymized,
      std::optional<std::vector<AnonymizerMapping>> mappings, const Map& kwargs) override {
    return {
        record("get_deanonymized_messages", {arg(messages), is_anonymized, arg(mappings)}, kwargs)};
  }

 private:
  // Builds the list string by string, since a List holds Values and not std::string objects.
  static Value arg(const Strings& values) {
    List out;
    for (const std::string& value : values) out.push_back(value);
    return out;
  }
  // Serves both messages and anonymizer mappings, as both arrive as vectors of Value.
  static Value arg(const std::vector<Value>& values) { return List(values); }
  // Reduces the time to a whole number that can be written in an expected list. duration_cast
  // drops fractions of a second, so tests should use whole seconds if they compare exactly.
  static Value arg(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  }
  // Takes whatever converts to a Value, such as a string, an integer or a Map, and lets the
  // optional overload below treat those like the types with an overload of their own.
  static Value arg(Value value) { return value; }
  // Unwraps an optional and picks the overload for what it holds: an optional list of strings
  // becomes a List, an optional time becomes seconds, and an optional string goes through the
  // Value overload. An empty optional becomes a null Value, which differs from a list that is
  // present but empty.
  template <class T>
  static Value arg(const std::optional<T>& value) {
    return value ? arg(*value) : Value();
  }

  // The common end of every override: it logs first and then answers, so the log is complete by
  // the time the caller sees a result.
  Value record(const std::string& operation, std::initializer_list<Value> arguments,
               const Map& kwargs) {
    // Copies the arguments but stores only the address of kwargs, so the log does not keep the
    // caller's map alive.
    calls.push_back({operation, List(arguments), &kwargs});
    return answer(operation);
  }
};

// Supplied operations are not callable from outside: callers go through the
// public functions.
template <class S>
concept ExposesItsImplementation = requires(S& s, const Map& kwargs) {
  // Access is checked as part of the requirement, and a concept at namespace scope has no special
  // access, so a protected function makes the result false instead of an error.
  s.do_get_conversation("u1", "c1", kwargs);
};
static_assert(!ExposesItsImplementation<BaseChatHistoryStorage>);
// Access depends on the static type, so an override declared public in a derived storage would be
// callable through that type even if the interface keeps it protected. This line catches that for
// the recording storage.
static_assert(!ExposesItsImplementation<RecordingChatHistoryStorage>);
static_assert(!ExposesItsImplementation<ForwardingStorage>);

// A concrete storage type takes exactly the interface's parameters and defaults.
template <class S>
concept CallsWithTheDefaults = requires(S& s, const std::vector<Message>& messages) {
  // These calls also compile on the derived types because their overrides carry do_ names. A
  // derived class declaring its own get_messages would hide the interface's function of that name
  // along with its defaults.
  s.get_conversations("u1");
  s.get_messages("u1", "c1");
  s.create_conversation_document("c1");
  s.get_deanonymized_messages(messages, true);
  s.get_message_by_id("m1");
};
static_assert(CallsWithTheDefaults<BaseChatHistoryStorage>);
static_assert(CallsWithTheDefaults<RecordingChatHistoryStorage>);
static_assert(CallsWithTheDefaults<ForwardingStorage>);
// The arguments that must be spelled out on the interface must also be spelled out on a concrete
// type; an overload added there with fewer parameters would be caught here.
static_assert(!SavesWithoutAttachments<RecordingChatHistoryStorage>);
static_assert(!UpdatesDocumentWithoutMessageAndKey<RecordingChatHistoryStorage>);
static_assert(!DeanonymizesOneWithoutMappings<RecordingChatHistoryStorage>);

// Wraps the items into one Value holding a list. In the expected tables this keeps list({"m1",
// "m2"}) a single argument, where plain nested braces could be read differently.
Value list(std::initializer_list<Value> items) { return List(items); }

// Has to stay above kCallsWithTheDefaults, as does kMappings: globals in one file are initialized
// from top to bottom, and that table copies both while it is being built.
const std::vector<Message> kMessages{Value("Hello <PERSON_1>")};
// Uses the two keys that the in-memory storage below reads from a mapping; the recording storage
// passes the Map along without looking inside.
const std::vector<AnonymizerMapping> kMappings{
    Map{{"anonymized_value", "<PERSON_1>"}, {"pii_value", "Alice"}}};

// Every operation with each defaulted argument, kwargs too, left out, called
// through a reference of the given static type.
template <class Storage>
void call_every_operation_with_the_defaults(Storage& s) {
  // The order of these calls must match kCallsWithTheDefaults, as expect_calls compares by
  // position. A new operation needs a line in both places.
  s.create_conversation("u1", "Title", "bot");
  s.get_conversation("u1", "c1");
  // Only the user is given, yet five arguments reach the implementation: the defaults fill in the
  // query, and the chatbots, cursor and limit arrive as null.
  s.get_conversations("u1");
  s.rename_conversation("u1", "c1", "New");
  s.delete_conversation("u1", "c1");
  s.delete_conversations("u1", "bot");
  // The nullopt has to be written out because attachments have no default; the same holds for the
  // message and key of update_conversation_document further down.
  s.save_message("u1", "c1", List(), std::nullopt);
  s.get_message_by_id("m1");
  s.get_messages_by_ids({"m1", "m2"});
  s.get_messages("u1", "c1");
  s.update_message_metadata("m1", Map{{"k", 1}});
  s.delete_messages("u1", {"m1"}, {"bot"});
  s.create_conversation_document("c1");
  s.get_conversation_document("d1");
  s.update_conversation_document("d1", "done", 3, std::nullopt, std::nullopt);
  s.save_feedback("u1", "m1", "good");
  s.get_deanonymized_message("u1", "c1", "m1", true, kMappings);
  s.get_deanonymized_messages(kMessages, true);
}

// The operation and arguments that call_every_operation_with_the_defaults makes
// reach the implementation, in order.
const std::vector<std::pair<std::string, List>> kCallsWithTheDefaults = {
    {"create_conversation", {"u1", "Title", "bot"}},
    {"get_conversation", {"u1", "c1"}},
    {"get_conversations", {"u1", "", nullptr, nullptr, nullptr}},
    {"rename_conversation", {"u1", "c1", "New"}},
    {"delete_conversation", {"u1", "c1"}},
    {"delete_conversations", {"u1", "bot"}},
    {"save_message", {"u1", "c1", List(), nullptr}},
    {"get_message_by_id", {"m1"}},
    {"get_messages_by_ids", {list({"m1", "m2"})}},
    {"get_messages", {"u1", "c1", nullptr, nullptr}},
    {"update_message_metadata", {"m1", Map{{"k", 1}}}},
    {"delete_messages", {"u1", list({"m1"}), list({"bot"})}},
    {"create_conversation_document", {"c1", "processing", ""}},
    {"get_conversation_document", {"d1"}},
    {"update_conversation_document", {"d1", "done", 3, nullptr, nullptr}},
    {"save_feedback", {"u1", "m1", "good"}},
    {"get_deanonymized_message", {"u1", "c1", "m1", true, List(kMappings)}},
    {"get_deanonymized_messages", {List(kMessages), true, nullptr}},
};

// Compares the log with the expected calls by position, so both the order and the number of calls
// matter, not just their presence.
void expect_calls(const std::vector<RecordingChatHistoryStorage::Call>& calls,
                  const std::vector<std::pair<std::string, List>>& expected) {
  // A fatal assertion leaves only this helper, not the test that called it. It keeps the loop
  // below within both vectors, but the caller continues and must itself cope with a log of the
  // wrong length.
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].operation, expected[i].first) << "call " << i;
    // Compares with == inside EXPECT_TRUE and prints both sides through to_text, so a mismatch
    // shows the arguments as readable text.
    EXPECT_TRUE(calls[i].arguments == expected[i].second)
        << calls[i].operation << " got " << to_text(calls[i].arguments) << ", expected "
        << to_text(expected[i].second);
  }
}

// Default arguments are chosen at compile time from the static type of the object, not from its
// dynamic type. A derived class could therefore give different ones for the same function, which
// is why the same calls are made through both types.
TEST(BaseChatHistoryStorage, DefaultsAreTheSameThroughTheInterfaceAndAConcreteType) {
  RecordingChatHistoryStorage through_interface;
  // The explicit template argument makes the parameter a reference to the interface. Without it
  // the compiler would deduce the recording type, and both halves of the test would do the same
  // thing.
  call_every_operation_with_the_defaults<BaseChatHistoryStorage>(through_interface);
  RecordingChatHistoryStorage through_concrete;
  call_every_operation_with_the_defaults(through_concrete);

  expect_calls(through_interface.calls, kCallsWithTheDefaults);
  expect_calls(through_concrete.calls, kCallsWithTheDefaults);
  // Every call without kwargs gets the same empty map, whatever the static type.
  const Map* shared = through_interface.calls.front().kwargs;
  // Reads the map after the call it was passed to has ended, so it must be one that lives on and
  // not a temporary made for that call.
  EXPECT_TRUE(shared->empty());
  // Compares addresses across both storages: two separate maps would fail here even if both were
  // empty.
  for (const auto* calls : {&through_interface.calls, &through_concrete.calls}) {
    for (const auto& call : *calls) EXPECT_EQ(call.kwargs, shared) << call.operation;
  }
}

// Passes an explicit value for every optional argument, so an argument that is dropped, swapped or
// replaced by its default shows up as a difference in the log.
TEST(BaseChatHistoryStorage, CallerArgumentsAndKwargsReachTheImplementation) {
  RecordingChatHistoryStorage recording;
  BaseChatHistoryStorage& s = recording;
  const Map kwargs{{"include_archived", true}, {"page_size_hint", 50}};
  // A whole number of seconds since the epoch, so the conversion to seconds in the recording
  // storage loses nothing and the expected list can hold the same number.
  const TimePoint before(std::chrono::seconds(1'700'000'000));
  const Map attachments{{"file", "notes.txt"}};
  const List turns{Map{{"role", "USER"}, {"content", "hi"}}};
  // What an operation hands back to its caller.
  enum class Yields { record, list, nothing };
  // Packs a returned vector into one Value, so operations that return lists fit the same function
  // type in the table as those that return a single record.
  const auto all = [](const std::vector<Value>& values) { return Value(List(values)); };

  // The operation's name serves three purposes: it is compared with the logged name, it determines
  // the expected answer, and it labels failures.
  struct Case {
    std::string operation;
    std::function<Value()> call;
    List arguments;
    Yields yields;
  };
  // The lambdas refer to the locals above, including kwargs, by reference. That matters for the
  // address check in the loop: a captured copy of kwargs would have another address.
  const std::vector<Case> cases = {
      {"create_conversation",
       [&] { return s.create_conversation("u1", "T", "bot", kwargs); },
       {"u1", "T", "bot"},
       Yields::record},
      {"get_conversation",
       [&] { return s.get_conversation("u1", "c1", kwargs); },
       {"u1", "c1"},
       Yields::record},
      {"get_conversations",
       [&] {
         // The bare "c6" and 20 become the optional cursor and the optional limit; in the log they
         // appear as the plain values, without a sign that they were optional.
         return all(s.get_conversations("u1", "report", Strings{"a", "b"}, "c6", 20, kwargs));
       },
       {"u1", "report", list({"a", "b"}), "c6", 20},
       Yields::list},
      {"rename_conversation",
       [&] { return s.rename_conversation("u1", "c1", "New", kwargs); },
       {"u1", "c1", "New"},
       Yields::record},
      {"delete_conversation",
       [&] {
         // The operation returns nothing, so the lambda supplies a null Value to fit the table;
         // Yields::nothing expects exactly that.
         s.delete_conversation("u1", "c1", kwargs);
         return Value();
       },
       {"u1", "c1"},
       Yields::nothing},
      {"delete_conversations",
       [&] {
         s.delete_conversations("u1", "bot", kwargs);
         return Value();
       },
       {"u1", "bot"},
       Yields::nothing},
      {"save_message",
       [&] { return all(s.save_message("u1", "c1", turns, attachments, kwargs)); },
       {"u1", "c1", turns, attachments},
       Yields::list},
      {"get_message_by_id",
       [&] { return s.get_message_by_id("m1", kwargs); },
       {"m1"},
       Yields::record},
      {"get_messages_by_ids",
       [&] {
         // The identifiers are given out of their natural order, so an interface that sorted them
         // before passing them on would fail the comparison.
         return all(s.get_messages_by_ids({"m2", "m1"}, kwargs));
       },
       {list({"m2", "m1"})},
       Yields::list},
      {"get_messages",
       [&] { return all(s.get_messages("u1", "c7", 5, before, kwargs)); },
       {"u1", "c7", 5, 1'700'000'000},
       Yields::list},
      {"update_message_metadata",
       [&] {
         return s.update_message_metadata("m1", Map{{"model", "m1"}}, kwargs);
       },
       {"m1", Map{{"model", "m1"}}},
       Yields::record},
      {"delete_messages",
       [&] {
         s.delete_messages("u1", {"m1", "m2"}, {"bot"}, kwargs);
         return Value();
       },
       {"u1", list({"m1", "m2"}), list({"bot"})},
       Yields::nothing},
      {"create_conversation_document",
       [&] {
         // The status travels as text, so the enumerator is converted first: FAILED arrives as
         // "failed".
         return s.create_conversation_document("c7", to_string(DocumentStatus::FAILED), "sha256:ab",
                                               kwargs);
       },
       {"c7", "failed", "sha256:ab"},
       Yields::record},
      {"get_conversation_document",
       [&] { return s.get_conversation_document("d1", kwargs); },
       {"d1"},
       Yields::record},
      {"update_conversation_document",
       [&] { return s.update_conversation_document("d1", "done", 12, "ok", "bucket/d1", kwargs); },
       {"d1", "done", 12, "ok", "bucket/d1"},
       Yields::record},
      {"save_feedback",
       [&] {
         s.save_feedback("u1", "m1", "helpful", kwargs);
         return Value();
       },
       {"u1", "m1", "helpful"},
       Yields::nothing},
      {"get_deanonymized_message",
       [&] { return s.get_deanonymized_message("u1", "c1", "m1", false, kMappings, kwargs); },
       {"u1", "c1", "m1", false, List(kMappings)},
       Yields::record},
      {"get_deanonymized_messages",
       [&] { return all(s.get_deanonymized_messages(kMessages, true, kMappings, kwargs)); },
       {List(kMessages), true, List(kMappings)},
       Yields::list},
  };
  for (const Case& c : cases) {
    // Empties the log so that the comparison below sees one call per case. A public function
    // calling its implementation twice would fail on the length.
    recording.calls.clear();
    const Value result = c.call();
    expect_calls(recording.calls, {{c.operation, c.arguments}});
    // A mismatch in expect_calls does not stop this test, so an empty log must be skipped before
    // front() is used on it.
    if (recording.calls.empty()) continue;
    // The caller's own map, not a copy of it.
    EXPECT_EQ(recording.calls.front().kwargs, &kwargs) << c.operation;
    // Derives the expected result from how the operation answers. get_conversation should give
    // "answer of get_conversation" itself, get_messages a list with the single element "answer of
    // get_messages", and delete_messages a null Value.
    const Value answer = RecordingChatHistoryStorage::answer(c.operation);
    const Value expected = c.yields == Yields::record ? answer
                           : c.yields == Yields::list ? list({answer})
                                                      : Value();
    EXPECT_EQ(result, expected) << c.operation << " gave " << to_text(result);
  }
  // Checked once after all the cases: although the map was passed by reference to each of them,
  // its contents are as they were at the start.
  EXPECT_EQ(kwargs, (Map{{"include_archived", true}, {"page_size_hint", 50}}));
}

// ---------------------------------------------------------------------------
// Calls without kwargs allocate nothing for them.

TEST(BaseChatHistoryStorage, CallsWithoutKwargsAllocateNothingForThem) {
  // Uses the forwarding storage because its results, a null record or an empty vector, need no
  // memory. The recording storage would add to its log on each call and so hide what the interface
  // itself allocates.
  ForwardingStorage forwarding;
  BaseChatHistoryStorage& s = forwarding;
  // Built before the counter is read, so that converting a literal to a string cannot enter the
  // measurement. Every call in the measured part takes this same object.
  const std::string id = "m1";
  s.get_message_by_id(id);  // the shared empty map is built on first use

  // The counter covers the whole program, so nothing but the calls under test may run between this
  // reading and the comparison. Any additional statement there that allocates would be blamed on
  // them.
  const std::size_t before = allocations.load();
  s.get_message_by_id(id);
  s.get_conversation(id, id);
  s.delete_conversation(id, id);
  s.get_messages(id, id);
  // Also leaves out the status and the file hash, so supplying those defaults must not allocate
  // either.
  s.create_conversation_document(id);
  EXPECT_EQ(allocations.load() - before, 0u);

  // A map of its own for each call would be seen.
  s.get_message_by_id(id, Map());
  // Doubles as a check of the counter: if the replaced operator new were not in use, the count
  // would stay at zero and the equality above would hold without proving anything.
  EXPECT_GT(allocations.load() - before, 0u);
}

// ---------------------------------------------------------------------------
// A complete in-memory storage, written the way a host writes one, used
// through the interface (and once through its own type).

constexpr const char* kModule = "tests.storage";

// Held by shared_ptr both in the storage and in the Values it returns, so a rename is visible
// through a record obtained earlier. Code that needs a snapshot has to copy the fields.
struct ConversationRecord : HostObject {
  VORA_CLASS(ConversationRecord, kModule, HostObject)
  std::string id;
  std::string user_id;
  std::string chatbot_id;
  std::string title;
};

// Refers to its conversation by identifier only; whose message it is can be found out only by
// looking that conversation up.
struct MessageRecord : HostObject {
  VORA_CLASS(MessageRecord, kModule, HostObject)
  std::string id;
  std::string conversation_id;
  MessageRole role = MessageRole::USER;
  std::string content;
  // Set from the storage's own counter and not from the system clock, so the times are the same in
  // each run.
  TimePoint timestamp;
  Map metadata;
  // Empty if the save was made without attachments, which is distinct from attachments that are
  // present but have no entries.
  std::optional<Map> attachments;
  std::optional<std::string> feedback;
};

// Starts as PROCESSING with no chunks. The message and object key stay empty until an update
// supplies them.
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
 protected:
  // Stores and returns the same shared object, so later changes made by the storage reach the
  // caller's record.
  Conversation do_create_conversation(const std::string& user_id,
                                      const std::string& conversation_title,
                                      const std::string& chatbot_id,
                                      const Map& /*kwargs*/) override {
    auto conversation = std::make_shared<ConversationRecord>();
    conversation->id = new_id("conv");
    conversation->user_id = user_id;
    conversation->chatbot_id = chatbot_id;
    conversation->title = conversation_title;
    // Appending is what gives the listing its creation order, and the cursor depends on that order
    // staying the same between two pages.
    conversations_.push_back(conversation);
    return conversation;
  }

  Conversation do_get_conversation(const std::string& user_id, const std::string& conversation_id,
                                   const Map& /*kwargs*/) override {
    // A conversation that belongs to another user gives the same null as one that does not exist.
    return or_null(find_conversation(user_id, conversation_id));
  }

  // Walks the conversations once, applying the filters in a fixed order: user, cursor, title,
  // chatbot, limit. The order matters, because the cursor has to be recognized before the title
  // and chatbot filters can discard the conversation it names.
  std::vector<Conversation> do_get_conversations(const std::string& user_id,
                                                 const std::string& query,
                                                 std::optional<Strings> chatbot_ids,
                                                 std::optional<std::string> cursor,
                                                 std::optional<std::int64_t> limit,
                                                 const Map& /*kwargs*/) override {
    std::vector<Conversation> found;
    // Without a cursor the listing starts at the first conversation; with one, everything is
    // skipped until that identifier has been seen.
    bool past_cursor = !cursor.has_value();
    for (const auto& conversation : conversations_) {
      if (conversation->user_id != user_id) continue;
      if (!past_cursor) {
        // The continue also skips the cursor's own conversation, so a page starts with the one
        // after it. If the identifier is unknown or belongs to another user, the flag stays false
        // and the result is empty.
        past_cursor = conversation->id == *cursor;
        continue;
      }
      // Matching is case-sensitive. An empty query is found at position 0 of each title and so
      // filters nothing out.
      if (conversation->title.find(query) == std::string::npos) continue;
      // No list means no filter, while a list that is present but empty lets nothing through.
      if (chatbot_ids && !contains(*chatbot_ids, conversation->chatbot_id)) continue;
      // Tested before adding, so a limit of 0 gives an empty page. With three matches and a limit
      // of 2, the loop stops when it reaches the third. The size is cast to a signed type to match
      // the type of the limit.
      if (limit && static_cast<std::int64_t>(found.size()) >= *limit) break;
      found.push_back(conversation);
    }
    return found;
  }

  Conversation do_rename_conversation(const std::string& user_id,
                                      const std::string& conversation_id,
                                      const std::string& new_title,
                                      const Map& /*kwargs*/) override {
    // Throws before anything is changed if the conversation is unknown or belongs to another user.
    auto conversation = require_conversation(user_id, conversation_id);
    conversation->title = new_title;
    return conversation;
  }

  void do_delete_conversation(const std::string& user_id, const std::string& conversation_id,
                              const Map& /*kwargs*/) override {
    // The condition includes the user, so naming someone else's conversation removes nothing.
    // Having nothing to remove is not an error here, unlike in a rename.
    drop_conversations_where([&](const ConversationRecord& c) {
      return c.user_id == user_id && c.id == conversation_id;
    });
  }

  void do_delete_conversations(const std::string& user_id, const std::string& chatbot_id,
                               const Map& /*kwargs*/) override {
    drop_conversations_where([&](const ConversationRecord& c) {
      return c.user_id == user_id && c.chatbot_id == chatbot_id;
    });
  }

  std::vector<Message> do_save_message(const std::string& user_id,
                                       const std::string& conversation_id, const List& message_list,
                                       std::optional<Map> attachments,
                                       const Map& /*kwargs*/) override {
    // Comes before the loop so that an unknown conversation leaves the storage untouched; the
    // result is not needed, only the exception.
    require_conversation(user_id, conversation_id);
    std::vector<Message> saved;
    for (const Value& item : message_list) {
      const Map& fields = item.as_map();
      auto message = std::make_shared<MessageRecord>();
      message->id = new_id("msg");
      message->conversation_id = conversation_id;
      // An unknown role throws ValueError here, before this message is added to the storage.
      // Messages earlier in the same list have been stored by then and remain.
      message->role = enum_from_value<MessageRole>(fields.at("role").as_string());
      message->content = fields.at("content").as_string();
      // The addition yields the advanced clock, so the first message is stamped one minute after
      // the epoch and the second two minutes after it. Distinct times let a test cut the history
      // at an exact message.
      message->timestamp = clock_ += std::chrono::minutes(1);
      // Every message saved by the call gets the attachments, not just the first one.
      message->attachments = attachments;
      messages_.push_back(message);
      saved.push_back(message);
    }
    return saved;
  }

  Message do_get_message_by_id(const std::string& message_id, const Map& /*kwargs*/) override {
    return or_null(find_message(message_id));
  }

  // Follows the order of the requested identifiers and not the order of saving. Unknown
  // identifiers are left out, so the result can be shorter than the request, and a repeated one
  // appears twice.
  std::vector<Message> do_get_messages_by_ids(const Strings& message_ids,
                                              const Map& /*kwargs*/) override {
    std::vector<Message> found;
    for (const auto& id : message_ids) {
      if (auto message = find_message(id)) found.push_back(message);
    }
    return found;
  }

  std::vector<Message> do_get_messages(const std::string& user_id,
                                       const std::string& conversation_id,
                                       std::optional<std::int64_t> limit,
                                       std::optional<TimePoint> max_timestamp,
                                       const Map& /*kwargs*/) override {
    // An unknown conversation, or one of another user, throws KeyError, so a caller can tell it
    // from a conversation that has no messages yet.
    require_conversation(user_id, conversation_id);
    std::vector<Message> found;
    for (const auto& message : messages_) {
      if (message->conversation_id != conversation_id) continue;
      // The bound is inclusive: a message stamped exactly at the maximum is kept.
      if (max_timestamp && message->timestamp > *max_timestamp) continue;
      found.push_back(message);
    }
    // Runs after the time bound, so the limit counts only messages that passed it. With three
    // found and a limit of 2, one is erased from the front and the latest two remain, oldest
    // first. The size test ensures that there are at least that many to count back from the end.
    if (limit && static_cast<std::int64_t>(found.size()) > *limit) {
      found.erase(found.begin(), found.end() - *limit);
    }
    return found;
  }

  Message do_update_message_metadata(const std::string& message_id, const Map& metadata_,
                                     const Map& /*kwargs*/) override {
    auto message = require_message(message_id);
    // Merges into what is there: a key that already exists gets the new value, and keys not
    // mentioned keep theirs.
    for (const auto& [key, value] : metadata_) message->metadata.set(key, value);
    return message;
  }

  void do_delete_messages(const std::string& user_id, const Strings& message_ids,
                          const Strings& chatbot_ids, const Map& /*kwargs*/) override {
    // A message goes only if its conversation belongs to this user, that conversation's chatbot is
    // listed, and its own identifier is listed. Anything else is passed over without an error, and
    // an empty chatbot list therefore deletes nothing.
    std::erase_if(messages_, [&](const std::shared_ptr<MessageRecord>& message) {
      const auto conversation = find_conversation(user_id, message->conversation_id);
      return conversation && contains(chatbot_ids, conversation->chatbot_id) &&
             contains(message_ids, message->id);
    });
  }

  // Does not look the conversation up, so a document can be created for any identifier; the
  // document test relies on this with "c1".
  ConversationDocument do_create_conversation_document(const std::string& conversation_id,
                                                       const std::string& status,
                                                       const std::string& file_hash,
                                                       const Map& /*kwargs*/) override {
    auto document = std::make_shared<DocumentRecord>();
    document->id = new_id("doc");
    document->conversation_id = conversation_id;
    // An unknown status throws before the document is added, so nothing is stored in that case.
    document->status = enum_from_value<DocumentStatus>(status);
    document->file_hash = file_hash;
    documents_.push_back(document);
    return document;
  }

  ConversationDocument do_get_conversation_document(const std::string& document_id,
                                                    const Map& /*kwargs*/) override {
    return or_null(find_document(document_id));
  }

  ConversationDocument do_update_conversation_document(const std::string& document_id,
                                                       const std::string& status,
                                                       std::int64_t number_of_chunks,
                                                       std::optional<std::string> message,
                                                       std::optional<std::string> object_key,
                                                       const Map& /*kwargs*/) override {
    auto document = find_document(document_id);
    if (!document) throw KeyError(document_id);
    // Converted first because it can throw: with an invalid status, the other fields keep their
    // old values and the document is not left half updated.
    document->status = enum_from_value<DocumentStatus>(status);
    document->number_of_chunks = number_of_chunks;
    // An empty optional means "leave as it is", so a message or key once set cannot be cleared
    // through this operation. The status and the number of chunks, by contrast, are overwritten
    // each time.
    if (message) document->message = std::move(message);
    if (object_key) document->object_key = std::move(object_key);
    return document;
  }

  void do_save_feedback(const std::string& /*user_id*/, const std::string& message_id,
                        const std::string& feedback, const Map& /*kwargs*/) override {
    // Replaces earlier feedback; an unknown message throws KeyError before anything is assigned.
    require_message(message_id)->feedback = feedback;
  }

  Message do_get_deanonymized_message(const std::string& user_id,
                                      const std::string& conversation_id,
                                      const std::string& message_id, bool is_anonymized,
                                      const std::vector<AnonymizerMapping>& mappings,
                                      const Map& /*kwargs*/) override {
    // Both look-ups come before the flag is considered, so an unknown conversation or message
    // throws even when there is nothing to replace.
    require_conversation(user_id, conversation_id);
    auto message = require_message(message_id);
    // Returns the stored record itself in this case, whereas the other path returns a changed
    // copy. A caller that modifies the result would alter the history here.
    if (!is_anonymized) return message;
    return deanonymized(*message, mappings);
  }

  std::vector<Message> do_get_deanonymized_messages(
      const std::vector<Message>& messages, bool is_anonymized,
      std::optional<std::vector<AnonymizerMapping>> mappings, const Map& /*kwargs*/) override {
    // With the flag off or no mappings, the messages come back as they were passed in, not copied.
    if (!is_anonymized || !mappings) return messages;
    std::vector<Message> out;
    for (const Message& message : messages) {
      // Every message must hold a MessageRecord, as those returned by this storage do, because the
      // result of object_as is dereferenced directly.
      out.push_back(deanonymized(*message.object_as<MessageRecord>(), *mappings));
    }
    return out;
  }

 private:
  // Turns a failed look-up into a null Value, which callers test with is_null(). Going through
  // this helper keeps a null pointer from being wrapped as if it were a record.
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
    // Works on a new record so that the stored message keeps its placeholders. The copy has the
    // same identifier, so it can still be matched with the original.
    auto copy = std::make_shared<MessageRecord>();
    copy->id = message.id;
    copy->conversation_id = message.conversation_id;
    copy->role = message.role;
    copy->content = message.content;
    copy->timestamp = message.timestamp;
    copy->metadata = message.metadata.shallow_copy();
    copy->attachments = message.attachments;
    copy->feedback = message.feedback;
    // The mappings run one after the other over the text the previous one left, so a value
    // inserted by an earlier mapping can itself be changed by a later one.
    for (const AnonymizerMapping& mapping : mappings) {
      const std::string& anonymized = mapping.as_map().at("anonymized_value").as_string();
      const std::string& pii = mapping.as_map().at("pii_value").as_string();
      // Replaces every occurrence and resumes the search behind the inserted text, so a value
      // containing its own placeholder is not replaced again. In "Hello <PERSON_1>" the
      // ten-character placeholder is found at 6; with a five-character value the search resumes at
      // 11, the end of the new text, and stops.
      for (auto at = copy->content.find(anonymized); at != std::string::npos;
           at = copy->content.find(anonymized, at + pii.size())) {
        copy->content.replace(at, anonymized.size(), pii);
      }
    }
    return copy;
  }

  // The inner parentheses make a std::string first, since two character pointers cannot be added.
  // One counter serves all kinds of records, so a first conversation gets conv-1 and a message
  // saved next gets msg-2.
  std::string new_id(const char* prefix) { return prefix + ("-" + std::to_string(++last_id_)); }

  // Both the user and the identifier must match, which is how the callers keep one user from
  // reaching another's conversations. Returns null if there is no match.
  std::shared_ptr<ConversationRecord> find_conversation(const std::string& user_id,
                                                        const std::string& id) const {
    for (const auto& conversation : conversations_) {
      if (conversation->user_id == user_id && conversation->id == id) return conversation;
    }
    return nullptr;
  }

  // For operations that must not go on without the conversation; where a missing one is an
  // ordinary answer, find_conversation is used instead.
  std::shared_ptr<ConversationRecord> require_conversation(const std::string& user_id,
                                                           const std::string& id) const {
    if (auto conversation = find_conversation(user_id, id)) return conversation;
    throw KeyError(id);
  }

  // Looks at the identifier alone, so a caller that has to respect ownership must check the
  // conversation separately.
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
    // Messages and documents know only the identifier of their conversation, so the identifiers
    // are collected while the conversations are removed; afterwards there would be nothing left to
    // look up.
    Strings dropped;
    std::erase_if(conversations_, [&](const std::shared_ptr<ConversationRecord>& conversation) {
      if (!matches(*conversation)) return false;
      // The predicate has a side effect, which works because std::erase_if applies it exactly once
      // to each element. Capturing by reference keeps all copies of the predicate writing to the
      // same list.
      dropped.push_back(conversation->id);
      return true;
    });
    // Runs after the identifiers are complete. If no conversation matched, the list is empty and
    // neither this step nor the next removes anything.
    std::erase_if(messages_,
                  [&](const auto& message) { return contains(dropped, message->conversation_id); });
    std::erase_if(documents_, [&](const auto& document) {
      return contains(dropped, document->conversation_id);
    });
  }

  // Holding shared pointers means that a deleted record lives on for as long as a caller still has
  // it; deletion only makes it impossible to find here.
  std::vector<std::shared_ptr<ConversationRecord>> conversations_;
  // One vector for all conversations, in the order of saving. As the clock only moves forward,
  // this is also the order of time, so get_messages needs no sorting.
  std::vector<std::shared_ptr<MessageRecord>> messages_;
  std::vector<std::shared_ptr<DocumentRecord>> documents_;
  // Starts at the epoch and advances by a minute with each message, whichever conversation that
  // message belongs to.
  TimePoint clock_{};
  int last_id_ = 0;
};

// Gives typed access to a returned record. A Value of another kind throws a TypeError naming the
// expected class, so a wrong result fails with a clear message and not through a null pointer.
template <class T>
std::shared_ptr<T> as(const Value& record) {
  auto object = record.object_as<T>();
  if (!object) throw TypeError("not a " + class_of<T>().name());
  return object;
}

// Reduces records to their titles, so a test can compare a whole listing, including its order, in
// one expression.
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

// Builds the message list in the form do_save_message reads: one Map per turn with "role" as the
// enumeration's text value and "content" as a string.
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

  // Expects the Value from the look-up to equal the one from the creation; both were made from the
  // same stored object.
  EXPECT_EQ(storage.get_conversation("u1", record->id), created);
  EXPECT_TRUE(storage.get_conversation("u2", record->id).is_null());
  EXPECT_TRUE(storage.get_conversation("u1", "conv-404").is_null());

  EXPECT_EQ(storage.rename_conversation("u1", record->id, "Trip to Oslo"), created);
  EXPECT_EQ(titles(storage.get_conversations("u1")), Strings{"Trip to Oslo"});
  // Another user's attempt throws, whereas the same mismatch in get_conversation above gives null:
  // looking up is allowed to miss, changing is not.
  EXPECT_THROW(storage.rename_conversation("u2", record->id, "Stolen"), KeyError);

  storage.delete_conversation("u1", record->id);
  // The record can still be read after the deletion because this test holds a shared pointer to
  // it; only the storage has let go of it.
  EXPECT_TRUE(storage.get_conversation("u1", record->id).is_null());
  EXPECT_TRUE(storage.get_conversations("u1").empty());
}

TEST(InMemoryChatHistoryStorage, ListsConversationsByQueryChatbotsCursorAndLimit) {
  InMemoryChatHistoryStorage impl;
  BaseChatHistoryStorage& storage = impl;
  // Kept because its identifier serves as the cursor in the cases below; the other conversations
  // are needed only by title.
  const auto first =
      as<ConversationRecord>(storage.create_conversation("u1", "report: sales", "a"));
  storage.create_conversation("u1", "holiday", "b");
  storage.create_conversation("u1", "report: hiring", "b");
  // Matches the query "report" and has the same chatbot as the first one, so it would appear in
  // the results if the filter by user were missing.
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
    // For the last case, with the first conversation as cursor and a limit of 1, that conversation
    // is skipped, "holiday" is added, and the loop ends at "report: hiring" because the page is
    // full.
    EXPECT_EQ(titles(storage.get_conversations("u1", c.query, c.chatbot_ids, c.cursor, c.limit)),
              c.expected)
        << "query '" << c.query << "', limit " << c.limit.value_or(-1);
  }

  // Removes "holiday" and "report: hiring" together, as both have chatbot "b"; the listing for u2
  // then confirms that the other user lost nothing.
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
  // Fatal on purpose: the lines below index the first three elements, which would be out of range
  // if fewer had been saved.
  ASSERT_EQ(contents(saved), (Strings{"Hi", "Hello!", "Bye"}));
  const auto hi = as<MessageRecord>(saved[0]);
  const auto hello = as<MessageRecord>(saved[1]);
  const auto bye = as<MessageRecord>(saved[2]);
  EXPECT_EQ(hello->role, MessageRole::AI);
  ASSERT_TRUE(hi->attachments.has_value());
  EXPECT_EQ(hi->attachments->at("file"), "notes.txt");

  EXPECT_EQ(storage.get_message_by_id(hello->id), saved[1]);
  EXPECT_TRUE(storage.get_message_by_id("msg-404").is_null());
  // The later message is requested first and must be returned first, so the result has to follow
  // the request.
  EXPECT_EQ(storage.get_messages_by_ids({bye->id, hi->id}),
            (std::vector<Message>{saved[2], saved[0]}));
  EXPECT_EQ(storage.get_messages("u1", conversation->id), saved);
  EXPECT_EQ(contents(storage.get_messages("u1", conversation->id, 2)), (Strings{"Hello!", "Bye"}));
  // Uses the second message's own time as the bound, which shows that the bound is inclusive:
  // "Hello!" stays and "Bye", stamped a minute later, is left out.
  EXPECT_EQ(contents(storage.get_messages("u1", conversation->id, std::nullopt, hello->timestamp)),
            (Strings{"Hi", "Hello!"}));

  const Message updated = storage.update_message_metadata(hello->id, Map{{"model", "m1"}});
  EXPECT_EQ(as<MessageRecord>(updated)->metadata, (Map{{"model", "m1"}}));
  storage.save_feedback("u1", hello->id, "helpful");
  EXPECT_EQ(as<MessageRecord>(storage.get_message_by_id(hello->id))->feedback, "helpful");

  // The identifiers are right, but the conversation belongs to chatbot "a", so all three messages
  // remain. The same call with "a" then removes two of them.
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
  // Through the concrete type, the same defaults apply.
  const auto direct = as<DocumentRecord>(impl.create_conversation_document("c1"));
  EXPECT_EQ(direct->status, DocumentStatus::PROCESSING);
  EXPECT_EQ(direct->file_hash, "");

  const auto hashed = as<DocumentRecord>(
      storage.create_conversation_document("c1", to_string(DocumentStatus::DONE), "sha256:ab"));
  EXPECT_EQ(hashed->status, DocumentStatus::DONE);
  EXPECT_EQ(hashed->file_hash, "sha256:ab");

  // The update returns the same record that was created, so the variable document, taken before
  // the call, sees the new values as well.
  EXPECT_EQ(
      storage.update_conversation_document(document->id, "done", 12, "indexed", "bucket/c1/doc"),
      created);
  // Passes no message and no key, so the checks below find the earlier "indexed" and the earlier
  // key next to the new status and a chunk count of 0.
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
  // The stored message must still hold its placeholders: the replacement was made on a copy.
  EXPECT_EQ(as<MessageRecord>(saved[0])->content, "I am <PERSON_1>, mail <EMAIL_1>");
  EXPECT_EQ(storage.get_deanonymized_message("u1", conversation->id, first_id, false, mappings),
            saved[0]);

  EXPECT_EQ(contents(storage.get_deanonymized_messages(saved, true, mappings)),
            (Strings{"I am Alice, mail alice@example.com", "Hello Alice"}));
  // Leaves the mappings at their default, so despite the flag the same messages come back.
  EXPECT_EQ(storage.get_deanonymized_messages(saved, true), saved);
}

// A storage written before get_history_window: the default reads what its
// get_messages gives, as the library's Message objects or as Maps.
class MessagesOnlyStorage final : public ForwardingStorage {
 public:
  // Returned unchanged by each call, whatever limit was asked for; a test sets them to decide what
  // the default window has to read.
  std::vector<Message> records;
  std::vector<std::string> calls;  // "user conversation limit" of each get_messages call
  // Address of the map from the latest call, null before the first one; compared with the caller's
  // own map to show that it is passed along.
  const Map* kwargs_seen = nullptr;

 protected:
  // Overrides the forwarding version a second time, while get_history_window is left alone, so the
  // interface's default for it is what runs in the test.
  std::vector<Message> do_get_messages(const std::string& user_id,
                                       const std::string& conversation_id,
                                       std::optional<std::int64_t> limit,
                                       std::optional<TimePoint> max_timestamp,
                                       const Map& kwargs) override {
    // Writes the call as text, for example "u1 c1 7". A time bound would add " max", so comparing
    // with the plain text also shows that the default window passes none.
    calls.push_back(user_id + " " + conversation_id + " " +
                    (limit ? std::to_string(*limit) : "none") + (max_timestamp ? " max" : ""));
    kwargs_seen = &kwargs;
    return records;
  }
};

// Builds the library's own message type, whose role is assigned as text here and not as a
// MessageRole. The identifier is fixed, as the window test does not look at it.
Value stored_message(const char* role, const char* content, Map metadata) {
  auto message = std::make_shared<storage::Message>();
  message->id = "m";
  message->role = role;
  message->content = content;
  message->metadata = std::move(metadata);
  return message;
}

TEST(BaseChatHistoryStorage, HistoryWindowDefaultReadsGetMessages) {
  struct Case {
    const char* name;
    Value record;
    HistoryEntry expected;
  };
  // Flags count only if they hold the boolean true: the text "true" and the number 1 are read as
  // false. Likewise, a tool_call_id that is a number and not a string is left empty in the entry.
  const std::vector<Case> cases = {
      {"a Message", stored_message("USER", "hi", Map()), {"USER", "hi", false, false}},
      {"a Message with both flags",
       stored_message("AI", "ok", Map{{"is_anonymized", true}, {"failed", true}}),
       {"AI", "ok", true, true}},
      {"flags that are not true booleans",
       stored_message("AI", "x", Map{{"is_anonymized", "true"}, {"failed", 1}}),
       {"AI", "x", false, false}},
      {"a Map",
       Map{{"role", "AI"}, {"content", "yes"}, {"metadata", Map{{"failed", true}}}},
       {"AI", "yes", false, true}},
      {"a Map without metadata",
       Map{{"role", "USER"}, {"content", "q"}},
       {"USER", "q", false, false}},
      {"a tool's result",
       stored_message("AI", "42", Map{{"tool_call_id", "call_1"}}),
       {"AI", "42", false, false, "call_1"}},
      {"a model's tool calls",
       Map{{"role", "AI"},
           {"content", ""},
           {"metadata", Map{{"tool_calls", List{Map{{"id", "call_1"}}}}, {"tool_call_id", 7}}}},
       {"AI", "", false, false, std::nullopt, List{Map{{"id", "call_1"}}}}},
  };
  for (const Case& c : cases) {
    MessagesOnlyStorage impl;
    BaseChatHistoryStorage& storage = impl;
    impl.records = {c.record};
    // Starts with an entry from an imagined earlier use. The size check below would find two
    // entries if the default added to the window without emptying it first.
    std::vector<HistoryEntry> window{{"AI", "left over", true, true}};
    const Map kwargs{{"k", 1}};
    storage.get_history_window("u1", "c1", 7, window, kwargs);
    ASSERT_EQ(window.size(), 1u) << c.name;
    EXPECT_EQ(window[0].role, c.expected.role) << c.name;
    EXPECT_EQ(window[0].content, c.expected.content) << c.name;
    EXPECT_EQ(window[0].is_anonymized, c.expected.is_anonymized) << c.name;
    EXPECT_EQ(window[0].failed, c.expected.failed) << c.name;
    EXPECT_EQ(window[0].tool_call_id, c.expected.tool_call_id) << c.name;
    // Compared through to_text, so one comparison covers the nested lists and maps, as well as the
    // case without any tool calls.
    EXPECT_EQ(to_text(window[0].tool_calls), to_text(c.expected.tool_calls)) << c.name;
    // Holds a single element, so the default must read the messages in exactly one call, with the
    // limit of 7 passed on unchanged.
    EXPECT_EQ(impl.calls, Strings{"u1 c1 7"}) << c.name;
    EXPECT_EQ(impl.kwargs_seen, &kwargs) << c.name;
  }

  // Oldest first, as get_messages gives them; none leaves the window empty.
  MessagesOnlyStorage impl;
  BaseChatHistoryStorage& storage = impl;
  impl.records = {stored_message("USER", "1", Map()), stored_message("AI", "2", Map())};
  std::vector<HistoryEntry> window;
  storage.get_history_window("u1", "c1", 2, window);
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0].content, "1");
  EXPECT_EQ(window[1].content, "2");
  impl.records.clear();
  // The window still holds the two entries of the previous call, so finding it empty shows that it
  // is cleared even when there is nothing to read.
  storage.get_history_window("u1", "c1", 2, window);
  EXPECT_TRUE(window.empty());

  // A record of another kind cannot be read: a TypeError that names its kind.
  impl.records = {Value("text")};
  try {
    storage.get_history_window("u1", "c1", 2, window);
    // Reached only if no exception was thrown. An exception of another type would pass the catch
    // below and fail the test as an uncaught one.
    ADD_FAILURE() << "no TypeError";
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("str"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vora_plugin
