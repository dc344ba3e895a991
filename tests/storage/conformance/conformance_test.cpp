// The one suite every SQL storage passes: each operation of both interfaces,
// paging under inserts, cascading deletes, deanonymisation, concurrent
// writers, a writer killed mid-write, and hostile inputs that must round-trip
// byte for byte. Runs on every backend of backends.hpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <pqxx/pqxx>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends.hpp"
#include "storage/common/sql_core.hpp"
#include "vora_plugin/storage/postgres_storage.hpp"
#include "vora_plugin/storage/sqlite_storage.hpp"
#include "vora_plugin/storage/storage_records.hpp"
#include "writer_protocol.hpp"

// libpqxx 6.4 leaks the result of a PREPARE that fails on a connection the server
// dropped (ReplacesAConnectionTheServerDropped gets there on purpose); nothing
// else of it is excused.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its exact C name, hence the C linkage, the default
  // visibility and the attribute that keeps it although nothing here calls it. The text is one
  // suppression rule: a leak is excused when a function in its allocation stack matches the
  // pattern after the colon.
  return "leak:pqxx::connection_base::register_prepared\n";
}

namespace vora_plugin::storage::testing {
namespace {

using namespace std::string_literals;

// One backend of the suite, held as a factory rather than as a finished object. GoogleTest keeps
// parameters for the life of the program, so SetUp calls the factory to give each test a database
// of its own.
struct BackendParam {
  const char* name;
  std::function<std::unique_ptr<Backend>()> make;
  // GoogleTest finds this through argument-dependent lookup when it prints a parameter. Without it
  // a failing test would show the raw bytes of the struct instead of the backend's name.
  friend void PrintTo(const BackendParam& param, std::ostream* out) { *out << param.name; }
};

// Unwraps a storage result and throws when it holds no Conversation, for example the null given
// for an unknown id. GoogleTest turns the exception into a failure that shows the value, where a
// null pointer would crash the whole test program. The three helpers below do the same for their
// types.
std::shared_ptr<Conversation> conv(const Value& value) {
  auto out = value.object_as<Conversation>();
  if (!out) throw std::runtime_error("not a Conversation: " + to_text(value));
  return out;
}
std::shared_ptr<Message> msg(const Value& value) {
  auto out = value.object_as<Message>();
  if (!out) throw std::runtime_error("not a Message: " + to_text(value));
  return out;
}
std::shared_ptr<ConversationDocument> doc(const Value& value) {
  auto out = value.object_as<ConversationDocument>();
  if (!out) throw std::runtime_error("not a ConversationDocument: " + to_text(value));
  return out;
}
std::shared_ptr<storage::AnonymizerMapping> mapping(const Value& value) {
  auto out = value.object_as<storage::AnonymizerMapping>();
  if (!out) throw std::runtime_error("not an AnonymizerMapping: " + to_text(value));
  return out;
}

// Keeps the order of the result, so comparing the returned vector with an expected one checks the
// sorting as well as the selection. The same holds for contents and ids.
std::vector<std::string> titles(const std::vector<Value>& conversations) {
  std::vector<std::string> out;
  for (const Value& c : conversations) out.push_back(conv(c)->title);
  return out;
}
std::vector<std::string> contents(const std::vector<Value>& messages) {
  std::vector<std::string> out;
  for (const Value& m : messages) out.push_back(msg(m)->content);
  return out;
}
std::vector<std::string> ids(const std::vector<Value>& messages) {
  std::vector<std::string> out;
  for (const Value& m : messages) out.push_back(msg(m)->id);
  return out;
}

// Builds the shortest exchange save_message takes: a user message and then an answer, both without
// metadata. The tests rely on this order when they pick element 0 for the question and 1 for the
// answer.
List user_and_ai(const std::string& question, const std::string& answer) {
  return List{Map{{"role", "USER"}, {"content", question}},
              Map{{"role", "AI"}, {"content", answer}}};
}

// Fixture of the parameterised tests. SetUp makes a backend and opens one set of storages on it,
// and the accessors hand these out. Tests that need a second writer open another set from the same
// backend, and tests of persistence close opened_ and open it anew.
class StorageConformance : public ::testing::TestWithParam<BackendParam> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body but still runs
    // TearDown. That works here because opened_ is still in its empty state and can be reset
    // again.
    if (std::string why = backend_->unavailable(); !why.empty()) GTEST_SKIP() << why;
    opened_ = backend_->open();
  }
  void TearDown() override {
    // The storages go before the backend, so none of this fixture's is still open when the backend
    // is destroyed. Sets that a test opened for itself are locals of its body and are gone by now.
    opened_ = {};
    backend_.reset();
  }

  // The accessors look through opened_ on each call, so a test that closes and reopens its
  // storages reaches the new ones without further change. They must not be called between the two
  // steps, and a reference kept from before points to a closed storage.
  BaseChatHistoryStorage& chat() { return *opened_.chat; }
  BaseAnonymizerStorage& anonymizer() { return *opened_.anonymizer; }
  UserKeyStore& keys() { return *opened_.keys; }
  LimitCounterStore& counters() { return *opened_.counters; }
  UsageStore& usage() { return *opened_.usage; }

  // Creates a conversation and returns its id alone. The defaults matter: many tests call this
  // without arguments and then read as alice, so another default user would make their lookups
  // come back null or empty.
  std::string new_conversation(const std::string& user = "alice", const std::string& title = "t",
                               const std::string& chatbot = "bot") {
    return conv(chat().create_conversation(user, title, chatbot))->id;
  }

  // Declared before opened_ because members are destroyed in reverse order. Even without
  // TearDown's explicit reset the storages would therefore go first.
  std::unique_ptr<Backend> backend_;
  Opened opened_;
};

// Conversations.

TEST_P(StorageConformance, CreatesGetsAndRenamesConversations) {
  // The second of slack keeps the later comparison true when a store cuts its times to a coarser
  // unit than the system clock's, which would put created_at slightly before the moment measured
  // here.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  const Value value = chat().create_conversation("alice", "Trip to Rome", "travel-bot");
  // Made inside the component, the record has the one class handle of its type.
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.as_object()->dynamic_class(), class_of<Conversation>());
  EXPECT_EQ(class_of<Conversation>().module(), "vora_plugin.storage");
  const auto created = conv(value);
  EXPECT_EQ(created->id.size(), 32u);
  EXPECT_EQ(created->user_id, "alice");
  EXPECT_EQ(created->chatbot_id, "travel-bot");
  EXPECT_EQ(created->title, "Trip to Rome");
  EXPECT_GE(created->created_at, before);
  // Both times of a new conversation have to come from one reading of the clock. Two readings
  // could lie a microsecond apart and would fail this check.
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_TRUE(created->metadata.empty());

  const auto got = conv(chat().get_conversation("alice", created->id));
  EXPECT_EQ(got->id, created->id);
  EXPECT_EQ(got->title, "Trip to Rome");
  EXPECT_EQ(got->created_at, created->created_at);
  // The cursor is the same whether the record came from creating or from reading, so a caller can
  // start paging from either one.
  EXPECT_EQ(got->cursor, created->cursor);

  // A conversation of another user gives the same null as one that does not exist. The caller gets
  // no exception and cannot tell the two cases apart.
  EXPECT_TRUE(chat().get_conversation("bob", created->id).is_null()) << "another user's";
  EXPECT_TRUE(chat().get_conversation("alice", "no-such-id").is_null());

  const auto renamed = conv(chat().rename_conversation("alice", created->id, "Trip to Milan"));
  EXPECT_EQ(renamed->title, "Trip to Milan");
  EXPECT_GE(renamed->updated_at, created->updated_at);
  EXPECT_EQ(conv(chat().get_conversation("alice", created->id))->title, "Trip to Milan");
  // A refused rename is reported by null, not by an exception. The read two lines below then shows
  // that the title bob tried to set did not reach alice's conversation.
  EXPECT_TRUE(chat().rename_conversation("bob", created->id, "stolen").is_null());
  EXPECT_TRUE(chat().rename_conversation("alice", "no-such-id", "x").is_null());
  EXPECT_EQ(conv(chat().get_conversation("alice", created->id))->title, "Trip to Milan");

  // What the caller names beyond the parameters is kept with the conversation.
  const Map settings{{"model", "fast"}, {"tags", List{"a", "b"}}};
  // Reads the metadata back twice: once as stored, and once from the record a rename returns. A
  // rename that rebuilt the record from the title alone, or overwrote the row, would lose it.
  const std::string kept = conv(chat().create_conversation("alice", "t", "bot", settings))->id;
  EXPECT_EQ(conv(chat().get_conversation("alice", kept))->metadata, settings);
  EXPECT_EQ(conv(chat().rename_conversation("alice", kept, "u"))->metadata, settings);
}

TEST_P(StorageConformance, ListsConversationsNewestFirstByQueryAndChatbot) {
  new_conversation("alice", "Holiday PLANS", "travel");
  new_conversation("alice", "tax return", "finance");
  new_conversation("alice", "more holiday plans", "travel");
  new_conversation("alice", "Budget", "finance");
  new_conversation("bob", "holiday plans of bob", "travel");

  EXPECT_EQ(
      titles(chat().get_conversations("alice")),
      (std::vector<std::string>{"Budget", "more holiday plans", "tax return", "Holiday PLANS"}));
  // The query matches a substring and ignores case in both directions: this mixed spelling finds
  // "Holiday PLANS" as well as "more holiday plans". Bob's conversation contains the words too and
  // stays out, since the user is checked as well.
  EXPECT_EQ(titles(chat().get_conversations("alice", "hOLIDAY pl")),
            (std::vector<std::string>{"more holiday plans", "Holiday PLANS"}));
  EXPECT_EQ(titles(chat().get_conversations("alice", "", std::vector<std::string>{"finance"})),
            (std::vector<std::string>{"Budget", "tax return"}));
  // Query and chatbot filter apply together. Both finance titles contain a t, "Budget" as its last
  // letter, so both remain and keep their newest-first order.
  EXPECT_EQ(titles(chat().get_conversations("alice", "t", std::vector<std::string>{"finance"})),
            (std::vector<std::string>{"Budget", "tax return"}));
  // An empty list of chatbots selects nothing, while nullopt in the calls below means no filter at
  // all. Treating the two alike would show a user's whole history to a caller that is allowed no
  // chatbot.
  EXPECT_TRUE(chat().get_conversations("alice", "", std::vector<std::string>{}).empty());
  EXPECT_EQ(titles(chat().get_conversations("alice", "", std::nullopt, std::nullopt, 2)),
            (std::vector<std::string>{"Budget", "more holiday plans"}));
  // A limit of 0 is a valid request with an empty answer, while a negative limit is an error. The
  // same split applies to get_messages and get_history_window.
  EXPECT_TRUE(chat().get_conversations("alice", "", std::nullopt, std::nullopt, 0).empty());
  EXPECT_TRUE(chat().get_conversations("carol").empty());
  EXPECT_THROW(chat().get_conversations("alice", "", std::nullopt, std::nullopt, -1), ValueError);
  // Each cursor is malformed in its own way: empty, no number after the prefix, letters for a
  // number, no prefix, a negative number, and twenty digits, which overflow 64 bits. All must be
  // refused, because falling back to the first page would make a paging caller loop.
  for (const char* bad : {"", "c1.", "c1.x", "garbage", "c1.-5", "c1.99999999999999999999"}) {
    EXPECT_THROW(chat().get_conversations("alice", "", std::nullopt, std::string(bad)), ValueError)
        << bad;
  }
}

// More chatbots than a statement can have parameters (PostgreSQL takes 65,535,
// SQLite 32,766): a host that lists a user's conversations of every chatbot.
TEST_P(StorageConformance, ListsConversationsOfMoreChatbotsThanAStatementHasParameters) {
  // The two chatbots to be found lie near the two ends of the generated list, bot-7 and bot-69999.
  // The second has an index above 65,535, so a filter cut off at either backend's parameter limit
  // would lose the conversation "third".
  new_conversation("alice", "first", "bot-7");
  new_conversation("alice", "second", "not listed");
  new_conversation("alice", "third", "bot-69999");
  new_conversation("bob", "bob's", "bot-7");
  std::vector<std::string> chatbots;
  for (int i = 0; i < 70000; ++i) chatbots.push_back("bot-" + std::to_string(i));
  EXPECT_EQ(titles(chat().get_conversations("alice", "", chatbots)),
            (std::vector<std::string>{"third", "first"}));
  // The text query, the long chatbot list and the limit in one call. "IR" occurs in both "first"
  // and "third", and the limit of 1 keeps the newer of them.
  EXPECT_EQ(titles(chat().get_conversations("alice", "IR", chatbots, std::nullopt, 1)),
            std::vector<std::string>{"third"});
  // Ids are bytes, compared exactly.
  EXPECT_TRUE(
      chat().get_conversations("alice", "", std::vector<std::string>{"BOT-7", "bot-7\0"s}).empty());
}

TEST_P(StorageConformance, PagesWithoutDuplicatesOrGapsWhileConversationsAreAdded) {
  // New ids are put in front, so expected lists the 23 conversations newest first, in the order in
  // which the pages should deliver them.
  std::vector<std::string> expected;
  for (int i = 0; i < 23; ++i)
    expected.insert(expected.begin(), new_conversation("alice", "c" + std::to_string(i)));
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // Pages of 4 from 23 conversations give five full pages and a last one of 3, which ends the
  // loop. The bound of 50 stops the test if a cursor fails to advance.
  for (int page = 0; page < 50; ++page) {
    const auto conversations = chat().get_conversations("alice", "", std::nullopt, cursor, 4);
    for (const Value& c : conversations) seen.push_back(conv(c)->id);
    if (conversations.size() < 4) break;
    // The next page starts after the last conversation of this one. The two added now are newer
    // than that position and so must not appear. With an offset in place of a cursor, they would
    // push the last two conversations of this page onto the next.
    cursor = conv(conversations.back())->cursor;
    new_conversation("alice", "added during paging");
    new_conversation("alice", "c added during paging");
  }
  EXPECT_EQ(seen, expected);

  // A cursor stays valid after its conversation is deleted.
  const auto first_page = chat().get_conversations("alice", "", std::nullopt, std::nullopt, 3);
  const auto last = conv(first_page.back());
  // Read before the deletion for comparison: the same cursor must give the same two conversations
  // afterwards. It therefore has to describe a position by itself, not refer to a row that must
  // still exist.
  const auto next = chat().get_conversations("alice", "", std::nullopt, last->cursor, 2);
  chat().delete_conversation("alice", last->id);
  const auto again = chat().get_conversations("alice", "", std::nullopt, last->cursor, 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(conv(again[0])->id, conv(next[0])->id);
  EXPECT_EQ(conv(again[1])->id, conv(next[1])->id);
}

TEST_P(StorageConformance, DeletesConversationsWithEverythingTheyHold) {
  // The four conversations differ from one another in user or chatbot, so a delete that ignores
  // one of its conditions takes a neighbour with it. The doomed one also gets messages, a document
  // and a mapping.
  const std::string doomed = new_conversation("alice", "doomed", "bot");
  const std::string kept = new_conversation("alice", "kept", "bot");
  const std::string other_bot = new_conversation("alice", "other bot", "other");
  const std::string bobs = new_conversation("bob", "bob's", "bot");
  const auto doomed_messages =
      chat().save_message("alice", doomed, user_and_ai("q", "a"), std::nullopt);
  const auto kept_messages =
      chat().save_message("alice", kept, user_and_ai("q", "a"), std::nullopt);
  const std::string document = doc(chat().create_conversation_document(doomed))->id;
  // The same placeholder and value are stored in both conversations. A cascade that matched
  // mappings by their content rather than by conversation would remove the kept one too.
  anonymizer().create_mapping(doomed, "PERSON", "<P1>", "Alice");
  anonymizer().create_mapping(kept, "PERSON", "<P1>", "Alice");

  chat().delete_conversation("bob", doomed);  // not bob's: nothing happens
  EXPECT_FALSE(chat().get_conversation("alice", doomed).is_null());
  // Deleting an unknown id is accepted silently, as is deleting a conversation of another user
  // above. Neither throws, so the caller does not learn that nothing was deleted.
  chat().delete_conversation("alice", "no-such-id");

  chat().delete_conversation("alice", doomed);
  EXPECT_TRUE(chat().get_conversation("alice", doomed).is_null());
  // The messages are looked up by their own ids because get_messages gives an empty list for an
  // unknown conversation anyway. This way the check shows that the rows are gone, not just out of
  // reach.
  for (const Value& m : doomed_messages)
    EXPECT_TRUE(chat().get_message_by_id(msg(m)->id).is_null());
  EXPECT_TRUE(chat().get_conversation_document(document).is_null());
  EXPECT_TRUE(anonymizer().get_mappings_by_conversation_id(doomed).empty());
  EXPECT_EQ(chat().get_messages("alice", kept).size(), 2u);
  EXPECT_EQ(anonymizer().get_mappings_by_conversation_id(kept).size(), 1u);

  // Deletes by user and chatbot together. "kept" matches both and goes with its messages and
  // mapping, "other bot" has another chatbot, and bob's conversation has another user.
  chat().delete_conversations("alice", "bot");
  EXPECT_TRUE(chat().get_conversation("alice", kept).is_null());
  for (const Value& m : kept_messages) EXPECT_TRUE(chat().get_message_by_id(msg(m)->id).is_null());
  EXPECT_TRUE(anonymizer().get_mappings_by_conversation_id(kept).empty());
  EXPECT_FALSE(chat().get_conversation("alice", other_bot).is_null());
  EXPECT_FALSE(chat().get_conversation("bob", bobs).is_null());
}

// Messages.

TEST_P(StorageConformance, SavesAndReadsMessages) {
  const std::string id = new_conversation();
  const auto before = conv(chat().get_conversation("alice", id));
  const Map attachments{{"files", List{"a.pdf"}}};
  // Metadata belongs to each message, while attachments are an argument of the whole call. The
  // second message leaves out its metadata, which must come back as an empty map and not as null.
  const auto saved = chat().save_message(
      "alice", id,
      List{Map{{"role", "USER"}, {"content", "hello"}, {"metadata", Map{{"lang", "en"}}}},
           Map{{"role", "AI"}, {"content", "hi there"}}},
      attachments);
  ASSERT_EQ(saved.size(), 2u);
  const auto first = msg(saved[0]);
  EXPECT_EQ(first->conversation_id, id);
  EXPECT_EQ(first->role, "USER");
  EXPECT_EQ(first->content, "hello");
  EXPECT_EQ(first->metadata, (Map{{"lang", "en"}}));
  EXPECT_EQ(first->attachments, attachments);
  EXPECT_FALSE(first->feedback.has_value());
  EXPECT_EQ(msg(saved[1])->metadata, Map());
  // Saving a message must not move the conversation's time backwards. The comparison allows
  // equality, since both operations can fall into the same tick of the stored time.
  EXPECT_GE(conv(chat().get_conversation("alice", id))->updated_at, before->updated_at);

  const auto got = msg(chat().get_message_by_id(first->id));
  EXPECT_EQ(got->content, "hello");
  EXPECT_EQ(got->created_at, first->created_at);
  EXPECT_TRUE(chat().get_message_by_id("no-such-id").is_null());

  // A Message object saves as well; an unknown id is skipped in order-keeping reads.
  const auto third = chat().save_message("alice", id, List{Value(got)}, std::nullopt);
  EXPECT_EQ(msg(third.at(0))->content, "hello");
  // The results follow the order of the ids asked for, not the order of storing: the answer comes
  // before the question here. Four ids give three messages, so a caller must not match results to
  // ids by position.
  EXPECT_EQ(contents(chat().get_messages_by_ids(
                {msg(saved[1])->id, "no-such-id", first->id, msg(third[0])->id})),
            (std::vector<std::string>{"hi there", "hello", "hello"}));
  EXPECT_TRUE(chat().get_messages_by_ids({}).empty());
}

TEST_P(StorageConformance, GetsTheLatestMessagesOldestFirst) {
  const std::string id = new_conversation();
  chat().save_message("alice", id, user_and_ai("1", "2"), std::nullopt);
  // Keeps the message "4", the second of its pair. Its creation time is the bound of the reads
  // below.
  const auto cutoff = msg(chat().save_message("alice", id, user_and_ai("3", "4"), std::nullopt)[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // later messages get a later time
  chat().save_message("alice", id, user_and_ai("5", "6"), std::nullopt);

  EXPECT_EQ(contents(chat().get_messages("alice", id)),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  // The limit counts from the newest message, yet the result is still oldest first. Of six
  // messages a limit of 3 gives 4, 5, 6 and not 1, 2, 3.
  EXPECT_EQ(contents(chat().get_messages("alice", id, 3)),
            (std::vector<std::string>{"4", "5", "6"}));
  // The time bound is inclusive: "4" was created exactly at the cutoff and is part of the result.
  EXPECT_EQ(contents(chat().get_messages("alice", id, std::nullopt, cutoff->created_at)),
            (std::vector<std::string>{"1", "2", "3", "4"}));
  // The bound applies before the limit, so one message up to the cutoff is "4". Taking the latest
  // message first and filtering it afterwards would find "6" and return nothing.
  EXPECT_EQ(contents(chat().get_messages("alice", id, 1, cutoff->created_at)),
            (std::vector<std::string>{"4"}));
  EXPECT_TRUE(chat().get_messages("alice", id, 0).empty());
  EXPECT_TRUE(chat().get_messages("bob", id).empty()) << "another user's";
  EXPECT_TRUE(chat().get_messages("alice", "no-such-id").empty());
  EXPECT_THROW(chat().get_messages("alice", id, -1), ValueError);
}

TEST_P(StorageConformance, ReadsAHistoryWindowOfTheLatestMessages) {
  // Five messages: a plain question, an anonymised one, an answer of a failed
  // turn, an answer with metadata beside its flag, and one whose flag is a text.
  const std::string id = new_conversation();
  chat().save_message(
      "alice", id,
      List{Map{{"role", "USER"}, {"content", "q1"}},
           Map{{"role", "USER"},
               {"content", "q2 <PII_EMAIL_1>"},
               {"metadata", Map{{"is_anonymized", true}}}},
           Map{{"role", "AI"},
               {"content", "a2"},
               {"metadata", Map{{"is_anonymized", true}, {"failed", true}}}},
           Map{{"role", "AI"},
               {"content", "a3"},
               {"metadata",
                Map{{"model", "m"}, {"finish_reason", "stop"}, {"is_anonymized", true}}}},
           Map{{"role", "USER"}, {"content", "q4"}, {"metadata", Map{{"is_anonymized", "yes"}}}}},
      std::nullopt);
  // A conversation that had messages and was then deleted. Reading its window must be as empty as
  // for an id that never existed.
  const std::string gone = new_conversation();
  chat().save_message("alice", gone, user_and_ai("x", "y"), std::nullopt);
  chat().delete_conversation("alice", gone);

  // Each expected entry packs role, content and flags into one string, so a failure shows the
  // difference at a glance. An entry without flags has no trailing space.
  struct Case {
    const char* name;
    std::string user;
    std::string conversation;
    std::int64_t limit;
    std::vector<std::string> expected;  // role, content, then A (anonymised) and F (failed)
  };
  // The fifth message's flag holds the text "yes" and is expected without an A: the boolean true
  // sets the flag, not just any value under that key. The limits 50, 5, 2 and 0 cover more than,
  // exactly, fewer than and none of the five messages.
  const std::vector<Case> cases = {
      {"fewer messages than the limit",
       "alice",
       id,
       50,
       {"USER q1", "USER q2 <PII_EMAIL_1> A", "AI a2 AF", "AI a3 A", "USER q4"}},
      {"exactly the limit",
       "alice",
       id,
       5,
       {"USER q1", "USER q2 <PII_EMAIL_1> A", "AI a2 AF", "AI a3 A", "USER q4"}},
      {"the latest of more", "alice", id, 2, {"AI a3 A", "USER q4"}},
      {"none asked", "alice", id, 0, {}},
      {"another user's conversation", "bob", id, 50, {}},
      {"a deleted conversation", "alice", gone, 50, {}},
      {"no such conversation", "alice", "no-such-id", 50, {}},
  };
  // The window starts with a leftover entry that has both flags set and is then reused for each
  // case. get_history_window has to replace what is in it, including when the answer is empty, or
  // entries of an earlier read would reach the next one.
  std::vector<HistoryEntry> window{{"AI", "left over", true, true}};
  for (const Case& c : cases) {
    chat().get_history_window(c.user, c.conversation, c.limit, window);
    std::vector<std::string> got;
    for (const HistoryEntry& entry : window) {
      std::string flags = std::string(entry.is_anonymized ? "A" : "") + (entry.failed ? "F" : "");
      got.push_back(entry.role + " " + entry.content + (flags.empty() ? "" : " " + flags));
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  EXPECT_THROW(chat().get_history_window("alice", id, -1, window), ValueError);

  // The same as the full records say, byte for byte.
  const std::string odd("\0\xff{\"is_anonymized\":true}", 24);
  // The content begins with a NUL and a byte that is not UTF-8, followed by text that looks like
  // the metadata of an anonymised message. The flag must come from the metadata, so this message
  // reads as not anonymised.
  chat().save_message("alice", id, List{Map{{"role", "AI"}, {"content", odd}}}, std::nullopt);
  chat().get_history_window("alice", id, 1, window);
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].content, odd);
  EXPECT_FALSE(window[0].is_anonymized);
  EXPECT_FALSE(window[0].tool_call_id);
  EXPECT_TRUE(window[0].tool_calls.is_null());

  // A model's tool calls and a tool's result, as their metadata holds them.
  const List calls{Map{{"id", "call_1"}, {"type", "function"}}};
  // The first message has empty content and carries its calls in the metadata, the second is the
  // tool's answer with the id of the call. Both are saved under the role AI, and the window has to
  // tell them apart by metadata alone.
  chat().save_message(
      "alice", id,
      List{Map{{"role", "AI"}, {"content", ""}, {"metadata", Map{{"tool_calls", calls}}}},
           Map{{"role", "AI"},
               {"content", "42"},
               {"metadata", Map{{"tool_call_id", "call_1"}, {"is_anonymized", true}}}}},
      std::nullopt);
  for (int round = 0; round < 2; ++round) {  // the second from what a thread kept
    chat().get_history_window("alice", id, 2, window);
    ASSERT_EQ(window.size(), 2u);
    // The calls are compared in their text form, which covers the nested list and map in one step.
    // Each entry must also leave the other's field unset, as the checks below show.
    EXPECT_EQ(to_text(window[0].tool_calls), to_text(Value(calls)));
    EXPECT_FALSE(window[0].tool_call_id);
    EXPECT_EQ(window[1].tool_call_id, std::optional<std::string>("call_1"));
    EXPECT_TRUE(window[1].tool_calls.is_null());
    EXPECT_TRUE(window[1].is_anonymized);
  }
}

TEST_P(StorageConformance, SavesAllMessagesOfACallOrNone) {
  const std::string id = new_conversation();
  struct Case {
    const char* what;
    std::string user;
    std::string conversation;
    List messages;
  };
  // In the last three cases the first message is valid and the second is refused. Storing message
  // by message would leave a "q" behind, which the empty read at the end of the test would find.
  const std::vector<Case> refused{
      {"unknown conversation", "alice", "no-such-id", user_and_ai("q", "a")},
      {"another user's conversation", "bob", id, user_and_ai("q", "a")},
      {"a bad role last", "alice", id,
       List{Map{{"role", "USER"}, {"content", "q"}}, Map{{"role", "SYSTEM"}, {"content", "x"}}}},
      {"no content", "alice", id,
       List{Map{{"role", "USER"}, {"content", "q"}}, Map{{"role", "AI"}}}},
      {"not a record", "alice", id, List{Map{{"role", "USER"}, {"content", "q"}}, Value(7)}},
  };
  // The type of exception is left open, because these inputs fail for different reasons: the
  // conversation, the role, a missing field, or an entry that is no record at all.
  for (const Case& c : refused) {
    EXPECT_ANY_THROW(chat().save_message(c.user, c.conversation, c.messages, std::nullopt))
        << c.what;
  }
  EXPECT_TRUE(chat().get_messages("alice", id).empty());
}

TEST_P(StorageConformance, MergesMessageMetadata) {
  const std::string id = new_conversation();
  const auto saved = msg(chat().save_message(
      "alice", id,
      List{Map{{"role", "AI"}, {"content", "a"}, {"metadata", Map{{"model", "m1"}, {"n", 1}}}}},
      std::nullopt)[0]);
  // The update is merged into the stored metadata key by key: n goes from 1 to 2, sources is
  // added, and model stays although the call does not name it. The returned record and a fresh
  // read must agree.
  const auto updated = msg(chat().update_message_metadata(
      saved->id, Map{{"n", 2}, {"sources", List{"x", Map{{"page", 3}}}}}));
  const Map expected{{"model", "m1"}, {"n", 2}, {"sources", List{"x", Map{{"page", 3}}}}};
  EXPECT_EQ(updated->metadata, expected);
  EXPECT_EQ(msg(chat().get_message_by_id(saved->id))->metadata, expected);
  // An unknown message gives null, in contrast to save_feedback, which throws ValueError for one.
  EXPECT_TRUE(chat().update_message_metadata("no-such-id", Map{{"n", 3}}).is_null());
}

TEST_P(StorageConformance, DeletesOnlyTheUsersMessagesOfTheGivenChatbots) {
  const std::string travel = new_conversation("alice", "t", "travel");
  const std::string finance = new_conversation("alice", "f", "finance");
  const auto t = ids(chat().save_message("alice", travel, user_and_ai("t1", "t2"), std::nullopt));
  const auto f = ids(chat().save_message("alice", finance, user_and_ai("f1", "f2"), std::nullopt));

  // An empty chatbot list puts no restriction on delete_messages, the opposite of its meaning in
  // get_conversations, where it selects nothing. Here the user alone keeps bob's call from
  // deleting both messages.
  chat().delete_messages("bob", {t[0], f[0]}, {});  // not bob's
  EXPECT_EQ(chat().get_messages_by_ids({t[0], f[0]}).size(), 2u);
  // Three ids, one deletion: t[0] is in a travel conversation, f[0] belongs to alice but to
  // another chatbot, and the unknown id is passed over without an error.
  chat().delete_messages("alice", {t[0], f[0], "no-such-id"}, {"travel"});
  EXPECT_EQ(contents(chat().get_messages("alice", travel)), std::vector<std::string>{"t2"});
  EXPECT_EQ(contents(chat().get_messages("alice", finance)),
            (std::vector<std::string>{"f1", "f2"}));
  chat().delete_messages("alice", {t[1], f[1]}, {});  // no chatbots given: any of the user's
  EXPECT_TRUE(chat().get_messages("alice", travel).empty());
  EXPECT_EQ(contents(chat().get_messages("alice", finance)), std::vector<std::string>{"f1"});
}

TEST_P(StorageConformance, KeepsFeedbackOfTheUsersMessages) {
  const std::string id = new_conversation();
  const std::string message =
      ids(chat().save_message("alice", id, user_and_ai("q", "a"), std::nullopt))[1];
  // One feedback text is kept per message, and a later one replaces it. The refused calls below
  // throw, and the last check shows that they left the text as it was.
  chat().save_feedback("alice", message, "great answer");
  EXPECT_EQ(msg(chat().get_message_by_id(message))->feedback, "great answer");
  chat().save_feedback("alice", message, "on second thought, wrong");
  EXPECT_EQ(msg(chat().get_message_by_id(message))->feedback, "on second thought, wrong");
  EXPECT_THROW(chat().save_feedback("bob", message, "spam"), ValueError);
  EXPECT_THROW(chat().save_feedback("alice", "no-such-id", "x"), ValueError);
  EXPECT_EQ(msg(chat().get_message_by_id(message))->feedback, "on second thought, wrong");
}

// Documents.

TEST_P(StorageConformance, CreatesAndUpdatesDocuments) {
  const std::string id = new_conversation();
  // Only the conversation is given, so the checks below pin down the defaults: status processing,
  // an empty hash, no chunks, and neither message nor object key.
  const auto created = doc(chat().create_conversation_document(id));
  EXPECT_EQ(created->conversation_id, id);
  EXPECT_EQ(created->status, "processing");
  EXPECT_EQ(created->file_hash, "");
  EXPECT_EQ(created->number_of_chunks, 0);
  EXPECT_FALSE(created->message.has_value());
  EXPECT_FALSE(created->object_key.has_value());

  const auto hashed = doc(chat().create_conversation_document(id, "done", "sha256:abc"));
  EXPECT_EQ(hashed->status, "done");
  EXPECT_EQ(hashed->file_hash, "sha256:abc");

  auto updated = doc(
      chat().update_conversation_document(created->id, "done", 12, std::nullopt, "bucket/key.pdf"));
  EXPECT_EQ(updated->status, "done");
  EXPECT_EQ(updated->number_of_chunks, 12);
  EXPECT_FALSE(updated->message.has_value());
  EXPECT_EQ(updated->object_key, "bucket/key.pdf");
  // Passes null for the object key, which keeps the one stored by the update before. A status
  // report that does not know the key therefore cannot erase it.
  updated = doc(chat().update_conversation_document(created->id, "failed", 0, "parser crashed",
                                                    std::nullopt));
  EXPECT_EQ(updated->message, "parser crashed");
  EXPECT_EQ(updated->object_key, "bucket/key.pdf") << "null keeps the object key";
  const auto got = doc(chat().get_conversation_document(created->id));
  EXPECT_EQ(got->status, "failed");
  EXPECT_EQ(got->message, "parser crashed");
  EXPECT_EQ(got->updated_at, updated->updated_at);

  EXPECT_TRUE(chat().get_conversation_document("no-such-id").is_null());
  EXPECT_TRUE(chat()
                  .update_conversation_document("no-such-id", "done", 1, std::nullopt, std::nullopt)
                  .is_null());
  // Creating a document in an unknown conversation throws, while reading or updating an unknown
  // document gives null. The status is checked against a fixed set, case included, so "DONE" is
  // refused although "done" is valid.
  EXPECT_THROW(chat().create_conversation_document("no-such-id"), ValueError);
  EXPECT_THROW(chat().create_conversation_document(id, "DONE"), ValueError);
  EXPECT_THROW(
      chat().update_conversation_document(created->id, "finished", 1, std::nullopt, std::nullopt),
      ValueError);
  // The update with the invalid status must be refused before it writes: the status is still the
  // one from the last good update.
  EXPECT_EQ(doc(chat().get_conversation_document(created->id))->status, "failed");
}

// Anonymizer mappings and deanonymisation.

TEST_P(StorageConformance, KeepsAnonymizerMappingsPerConversation) {
  const std::string first = new_conversation();
  const std::string second = new_conversation();
  const auto created = mapping(anonymizer().create_mapping(first, "PERSON", "<P1>", "Alice"));
  EXPECT_EQ(created->conversation_id, first);
  EXPECT_EQ(created->pii_type, "PERSON");
  EXPECT_EQ(created->anonymized_value, "<P1>");
  EXPECT_EQ(created->pii_value, "Alice");
  anonymizer().create_mapping(first, "EMAIL", "<E1>", "alice@example.com");
  // The second conversation uses the same placeholder for another person. Placeholders are unique
  // within a conversation, not across the database. The returned record is kept to be passed to
  // update_mapping further down.
  const Value bob = anonymizer().create_mapping(second, "PERSON", "<P1>", "Bob");
  // The same mapping again gives the stored one.
  EXPECT_EQ(mapping(anonymizer().create_mapping(first, "PERSON", "<P1>", "Alice"))->id,
            created->id);

  // Reads a conversation's mappings as "placeholder=value" strings in the order the storage
  // returns them. The comparisons below therefore also check that older mappings come first.
  auto pii = [&](const std::string& conversation) {
    std::vector<std::string> out;
    for (const Value& m : anonymizer().get_mappings_by_conversation_id(conversation))
      out.push_back(mapping(m)->anonymized_value + "=" + mapping(m)->pii_value);
    return out;
  };
  EXPECT_EQ(pii(first), (std::vector<std::string>{"<P1>=Alice", "<E1>=alice@example.com"}));
  EXPECT_EQ(pii(second), std::vector<std::string>{"<P1>=Bob"});
  EXPECT_EQ(mapping(anonymizer().get_mappings_by_conversation_id(first).at(0))->id, created->id);
  EXPECT_TRUE(anonymizer().get_mappings_by_conversation_id("no-such-id").empty());
  EXPECT_THROW(anonymizer().create_mapping("no-such-id", "PERSON", "<P1>", "x"), ValueError);
  // The limit lies on the anonymised value and is inclusive: 1,024 characters are stored, 1,025
  // are refused. The accepted one stays in this conversation and shows up in the last comparison
  // of the test.
  EXPECT_NO_THROW(anonymizer().create_mapping(second, "LONG", std::string(1024, 'v'), "x"));
  EXPECT_THROW(anonymizer().create_mapping(second, "LONG", std::string(1025, 'v'), "x"),
               ValueError);

  // update_mapping takes two shapes. In this one the anonymised value is the key of the map, and
  // in the list used further down it is a field of each entry. "<P1>" is already stored with the
  // same value, "<PH1>" is new.
  const Value as_map = Map{{"<P1>", Map{{"pii_type", "PERSON"}, {"pii_value", "Alice"}}},
                           {"<PH1>", Map{{"pii_type", "PHONE"}, {"pii_value", "555-0100"}}}};
  // With false as the second argument nothing is stored, so the list stays at two entries. The
  // same map with true then adds "<PH1>" and leaves the existing "<P1>" as it is, without a
  // duplicate.
  anonymizer().update_mapping(first, false, as_map);
  EXPECT_EQ(pii(first), (std::vector<std::string>{"<P1>=Alice", "<E1>=alice@example.com"}));
  anonymizer().update_mapping(first, true, as_map);
  EXPECT_EQ(pii(first),
            (std::vector<std::string>{"<P1>=Alice", "<E1>=alice@example.com", "<PH1>=555-0100"}));
  // The list may mix plain maps with mapping records as create_mapping returns them. Bob's is
  // already stored unchanged and adds nothing, so only "<C1>" is new.
  anonymizer().update_mapping(
      second, true,
      List{Map{{"pii_type", "CITY"}, {"anonymized_value", "<C1>"}, {"pii_value", "Rome"}}, bob});
  EXPECT_EQ(pii(second),
            (std::vector<std::string>{"<P1>=Bob", std::string(1024, 'v') + "=x", "<C1>=Rome"}));
}

// A stored mapping never changes: an anonymised value may already stand for
// its value in a message or in what a model was sent.
TEST_P(StorageConformance, RefusesToChangeWhatAnAnonymisedValueStandsFor) {
  const std::string id = new_conversation();
  anonymizer().create_mapping(id, "PERSON", "<P1>", "Alice");
  const std::vector<std::string> stored{"<P1>=PERSON:Alice"};
  // Includes the type beside the value, unlike the helper of the test before, because a change of
  // type alone must be refused too.
  auto kept = [&] {
    std::vector<std::string> out;
    for (const Value& m : anonymizer().get_mappings_by_conversation_id(id))
      out.push_back(mapping(m)->anonymized_value + "=" + mapping(m)->pii_type + ":" +
                    mapping(m)->pii_value);
    return out;
  };
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  const Map city{{"pii_type", "CITY"}, {"pii_value", "Rome"}};
  // The two batches also contain a new placeholder, "<C1>", beside the conflict. In the last case
  // the conflict lies inside the list itself, Rome against Oslo, and "<P1>" is not involved.
  // Finding "<C1>" stored afterwards would mean that a refused batch was written in part.
  const std::vector<Case> refused{
      {"create_mapping, another value",
       [&] { anonymizer().create_mapping(id, "PERSON", "<P1>", "Alicia"); }},
      {"create_mapping, another type",
       [&] { anonymizer().create_mapping(id, "NAME", "<P1>", "Alice"); }},
      {"update_mapping, a dict with one changed",
       [&] {
         anonymizer().update_mapping(
             id, true,
             Map{{"<C1>", city}, {"<P1>", Map{{"pii_type", "PERSON"}, {"pii_value", "Eve"}}}});
       }},
      {"update_mapping, a list that changes what it adds",
       [&] {
         anonymizer().update_mapping(
             id, true,
             List{Map{{"pii_type", "CITY"}, {"anonymized_value", "<C1>"}, {"pii_value", "Rome"}},
                  Map{{"pii_type", "CITY"}, {"anonymized_value", "<C1>"}, {"pii_value", "Oslo"}}});
       }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // A plain try block instead of EXPECT_THROW, because the text is compared too. That text is
    // fixed and names neither the stored value nor the refused one, so personal data does not get
    // into logs through it. A change of wording has to be made here as well.
    try {
      c.write();
      ADD_FAILURE() << "a mapping was changed";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "the conversation already maps this anonymised value to another PII value or "
                   "type, and a mapping is never changed: use another anonymised value");
    }
    EXPECT_EQ(kept(), stored) << "nothing of a refused write is stored";
  }
}

// Storages on one database claim anonymised values at the same moment, as the
// workers of a host or several hosts do: each value is claimed by one of
// them, the others are refused, and no value is replaced.
TEST_P(StorageConformance, StoragesRacingForAnonymisedValuesNeverReplaceOne) {
  const std::string id = new_conversation();
  // A second set of storages on the same database, so the two threads do not share a storage
  // object and the race has to be decided by the database.
  Opened second = backend_->open();
  constexpr int kValues = 60;
  // Sized before the threads start, and each thread appends to its own inner vector. That is why
  // no lock is needed, and the vectors are read after both joins.
  std::vector<std::vector<std::string>> claimed(2);
  // Both racers walk the same placeholders in the same order, which makes collisions likely. The
  // value names its racer, for example "racer1-7" for "<E7>", so the stored mapping later tells
  // who won.
  auto racer = [&](BaseAnonymizerStorage& storage, std::size_t who) {
    for (int i = 0; i < kValues; ++i) {
      const std::string value = "racer" + std::to_string(who) + "-" + std::to_string(i);
      try {
        const auto stored =
            mapping(storage.create_mapping(id, "EMAIL", "<E" + std::to_string(i) + ">", value));
        // Counts a claim only if the returned record holds this racer's own value. A storage that
        // answered the loser with the winner's record would otherwise be counted as a second
        // claim.
        if (stored->pii_value == value) claimed[who].push_back(stored->anonymized_value);
      } catch (const ValueError&) {
        // The other racer claimed it first.
      }
    }
  };
  std::thread one([&] { racer(anonymizer(), 0); });
  std::thread two([&] { racer(*second.anonymizer, 1); });
  one.join();
  two.join();

  const auto stored = anonymizer().get_mappings_by_conversation_id(id);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kValues));
  // With the 60 stored mappings checked above, a sum of 60 means one successful answer for each.
  // More would mean that both racers were told they own a placeholder, less that a winner was
  // refused.
  EXPECT_EQ(claimed[0].size() + claimed[1].size(), static_cast<std::size_t>(kValues))
      << "each anonymised value is claimed exactly once";
  for (const Value& m : stored) {
    const auto record = mapping(m);
    // The sum alone could hide two errors that cancel out. So each stored value is traced to its
    // racer, who must have been told of exactly this placeholder.
    const auto& mine = claimed[record->pii_value.starts_with("racer0") ? 0 : 1];
    EXPECT_NE(std::find(mine.begin(), mine.end(), record->anonymized_value), mine.end())
        << record->anonymized_value << " stands for " << record->pii_value
        << ", which its creator was not told";
  }
}

TEST_P(StorageConformance, DeanonymisationPutsThePiiBack) {
  const std::string id = new_conversation();
  // Bob's value contains "<PERSON_1>", which is itself a placeholder of this conversation. The
  // replacement must not look again at text it has just put in, or Bob's name would turn into "Bob
  // Alice Smith Jones".
  anonymizer().update_mapping(
      id, true,
      Map{{"<PERSON_1>", Map{{"pii_type", "PERSON"}, {"pii_value", "Alice Smith"}}},
          {"<PERSON_10>", Map{{"pii_type", "PERSON"}, {"pii_value", "Bob <PERSON_1> Jones"}}},
          {"<EMAIL_1>", Map{{"pii_type", "EMAIL"}, {"pii_value", "alice@example.com"}}}});
  const auto saved = chat().save_message(
      "alice", id,
      List{Map{{"role", "USER"}, {"content", "I am <PERSON_1>, mail <EMAIL_1>, cc <PERSON_10>."}},
           Map{{"role", "AI"}, {"content", "Hello <PERSON_1>!"}}},
      std::nullopt);
  const std::string original = "I am Alice Smith, mail alice@example.com, cc Bob <PERSON_1> Jones.";

  // With the stored mappings (none given), and with given ones.
  auto back = msg(chat().get_deanonymized_message("alice", id, msg(saved[0])->id, true, {}));
  EXPECT_EQ(back->content, original);
  EXPECT_EQ(back->id, msg(saved[0])->id);
  // Given mappings need just the placeholder and its value, without a type. They also take the
  // place of the stored ones instead of adding to them, so "<PERSON_1>" becomes Carol and not
  // Alice Smith.
  const std::vector<Value> given{Map{{"anonymized_value", "<PERSON_1>"}, {"pii_value", "Carol"}}};
  back = msg(chat().get_deanonymized_message("alice", id, msg(saved[1])->id, true, given));
  EXPECT_EQ(back->content, "Hello Carol!");
  back = msg(chat().get_deanonymized_message("alice", id, msg(saved[1])->id, false, {}));
  EXPECT_EQ(back->content, "Hello <PERSON_1>!") << "not anonymised: as stored";
  EXPECT_EQ(msg(chat().get_message_by_id(msg(saved[0])->id))->content,
            "I am <PERSON_1>, mail <EMAIL_1>, cc <PERSON_10>.")
      << "nothing stored changes";
  // The message exists, but the user or the conversation does not match it, and the answer is null
  // in both cases. No text is given out, neither restored nor as stored.
  EXPECT_TRUE(chat().get_deanonymized_message("bob", id, msg(saved[0])->id, true, {}).is_null());
  EXPECT_TRUE(chat()
                  .get_deanonymized_message("alice", "no-such-id", msg(saved[0])->id, true, {})
                  .is_null());

  EXPECT_EQ(contents(chat().get_deanonymized_messages(saved, true)),
            (std::vector<std::string>{original, "Hello Alice Smith!"}));
  // With the given list alone, the mail address and "<PERSON_10>" stay as placeholders. Falling
  // back to the stored mappings for what the list lacks would reveal values the caller did not
  // supply.
  EXPECT_EQ(
      contents(chat().get_deanonymized_messages(saved, true, given)),
      (std::vector<std::string>{"I am Carol, mail <EMAIL_1>, cc <PERSON_10>.", "Hello Carol!"}));
  EXPECT_EQ(contents(chat().get_deanonymized_messages(saved, false)), contents(saved));
}

// Inputs are data, never SQL, and come back byte for byte.

TEST_P(StorageConformance, HostileInputsRoundTripExactly) {
  // The inputs cover quotes, statement ends, LIKE's wildcards, NUL bytes, the parameter markers of
  // several SQL dialects, text outside ASCII, invalid UTF-8 and a string of over a mebibyte. The s
  // suffix is needed where a NUL occurs: without it the string would end there, and "\0" would be
  // empty.
  const std::vector<std::string> inputs{
      "it's \"quoted\"",
      "'; DROP TABLE conversations; --",
      "x' OR '1'='1",
      "\\'; DELETE FROM messages WHERE 't' = 't",
      "50% off_sale\\",
      "nul\0inside\0"s,
      "\0"s,
      "$1 ?1 :name @p",
      "ünïcödé ✓ 会话",
      "\xff\xfe not utf-8 \x80",
      std::string(1 << 20, 'A') + "\0tail"s,
  };
  for (const std::string& s : inputs) {
    // Cut to 40 bytes, so that a failure with the long input does not print a mebibyte of letters.
    SCOPED_TRACE(s.substr(0, 40));
    // The same string serves as user, title and chatbot id, and so passes through each place where
    // a conversation's text enters a statement.
    const auto c = conv(chat().create_conversation(s, s, s));
    EXPECT_EQ(c->user_id, s);
    EXPECT_EQ(c->chatbot_id, s);
    EXPECT_EQ(c->title, s);
    ASSERT_FALSE(chat().get_conversation(s, c->id).is_null());
    EXPECT_TRUE(chat().get_conversation(s + "x", c->id).is_null());
    EXPECT_EQ(conv(chat().get_conversation(s, c->id))->title, s);
    // The input is stored value, search text and filter at once. A single hit shows that the query
    // is matched literally, wildcards and backslashes included, and that the filter compares the
    // full bytes.
    const auto found = chat().get_conversations(s, s, std::vector<std::string>{s});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(conv(found[0])->title, s);

    const auto saved = msg(chat().save_message(
        s, c->id, List{Map{{"role", "USER"}, {"content", s}}}, Map{{"name", s}})[0]);
    const auto m = msg(chat().get_message_by_id(saved->id));
    EXPECT_EQ(m->content, s);
    // Attachments and metadata are kept as JSON, whose strings are UTF-8.
    if (s.find('\xff') == std::string::npos) {
      EXPECT_EQ(m->attachments.at("name"), Value(s));
    }
    chat().save_feedback(s, m->id, s);
    EXPECT_EQ(msg(chat().get_message_by_id(m->id))->feedback, s);
    EXPECT_EQ(contents(chat().get_messages(s, c->id)), std::vector<std::string>{s});

    const auto d = doc(chat().create_conversation_document(c->id, "processing", s));
    EXPECT_EQ(doc(chat().update_conversation_document(d->id, "done", 1, s, s))->message, s);
    EXPECT_EQ(doc(chat().get_conversation_document(d->id))->file_hash, s);
    EXPECT_EQ(doc(chat().get_conversation_document(d->id))->object_key, s);

    // The input goes into the type and the value, but the anonymised value stays short. It may
    // have at most 1,024 characters, so the long input would be refused there.
    anonymizer().create_mapping(c->id, s, "<X>", s);
    EXPECT_EQ(mapping(anonymizer().get_mappings_by_conversation_id(c->id).at(0))->pii_value, s);
    // Used as an id, the input must match nothing. "x' OR '1'='1" would return some row if it ever
    // became part of the statement.
    EXPECT_TRUE(chat().get_conversation_document(s).is_null());
    EXPECT_TRUE(chat().get_message_by_id(s).is_null());
  }
  // Nothing was dropped, deleted or matched by accident.
  const auto all = chat().get_conversations(inputs[0]);
  EXPECT_EQ(all.size(), 1u);
  // Each input names a user who created one conversation in the loop. Another count would mean
  // that a delete took effect, that a condition matched other users, or that two inputs were cut
  // to the same text.
  for (const std::string& s : inputs) EXPECT_EQ(chat().get_conversations(s).size(), 1u);
  // LIKE's wildcards are plain characters in a query.
  const std::string id = new_conversation("wild", "plain title");
  new_conversation("wild", "50% off_sale\\");
  // The user has two titles and one contains a percent sign. Left as a wildcard, % would match
  // both, and so would the underscore below.
  EXPECT_EQ(titles(chat().get_conversations("wild", "%")),
            std::vector<std::string>{"50% off_sale\\"});
  EXPECT_EQ(titles(chat().get_conversations("wild", "_")),
            std::vector<std::string>{"50% off_sale\\"});
  EXPECT_EQ(titles(chat().get_conversations("wild", "\\")),
            std::vector<std::string>{"50% off_sale\\"});
  EXPECT_EQ(chat().get_conversations("wild").size(), 2u);
  EXPECT_FALSE(id.empty());
}

// Several writers, and a writer that dies.

TEST_P(StorageConformance, ConcurrentWritersToOneConversationLoseNothing) {
  const std::string id = new_conversation();
  // One message that both writers update while they add messages of their own. Its metadata is the
  // point where a lost update would show.
  const std::string shared =
      ids(chat().save_message("alice", id, user_and_ai("shared", "x"), std::nullopt))[0];
  Opened second = backend_->open();
  constexpr int kPerWriter = 40;
  // Each round saves one message and merges one key of its own into the shared message, such as a0
  // or b0. If a merge read the metadata and wrote it back without holding a lock, the other
  // writer's key in between would vanish.
  auto writer = [&](BaseChatHistoryStorage& storage, const std::string& name) {
    for (int i = 0; i < kPerWriter; ++i) {
      storage.save_message("alice", id,
                           List{Map{{"role", "USER"}, {"content", name + std::to_string(i)}}},
                           std::nullopt);
      storage.update_message_metadata(shared, Map{{name + std::to_string(i), i}});
    }
  };
  // The writers catch nothing. An exception leaving a thread's function ends the whole program, so
  // a storage that gives up on a busy database is noticed at once.
  std::thread one([&] { writer(chat(), "a"); });
  std::thread two([&] { writer(*second.chat, "b"); });
  one.join();
  two.join();

  const auto messages = chat().get_messages("alice", id);
  // The two messages of the setup and 40 from each writer make 82.
  ASSERT_EQ(messages.size(), 2u + 2 * kPerWriter);
  std::set<std::string> unique_ids;
  std::vector<std::string> from_a, from_b;
  for (const Value& m : messages) {
    unique_ids.insert(msg(m)->id);
    const std::string& text = msg(m)->content;
    // The setup's messages, "shared" and "x", begin with neither letter and fall out of both
    // lists.
    if (text[0] == 'a') from_a.push_back(text);
    if (text[0] == 'b') from_b.push_back(text);
  }
  EXPECT_EQ(unique_ids.size(), messages.size());
  for (int i = 0; i < kPerWriter; ++i) {  // each writer's messages in its own order
    EXPECT_EQ(from_a.at(static_cast<std::size_t>(i)), "a" + std::to_string(i));
    EXPECT_EQ(from_b.at(static_cast<std::size_t>(i)), "b" + std::to_string(i));
  }
  EXPECT_EQ(msg(chat().get_message_by_id(shared))->metadata.size(), 2u * kPerWriter)
      << "a metadata merge lost another's update";
}

// Reads a line from `fd` within `deadline`; false at end of file or time out.
bool read_line(int fd, std::string& line, std::chrono::steady_clock::time_point deadline) {
  // Clears the caller's string first, so a line never begins with the rest of an earlier one. When
  // the function gives up halfway, the string holds the part read so far.
  line.clear();
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 milliseconds at a time and then looks at the deadline again, so a silent
    // writer cannot block the test. A poll that is interrupted or fails counts as nothing to read
    // yet.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    // Reads byte by byte on purpose. A larger read could take in the start of the next line, which
    // would be lost, as nothing is buffered between calls. At end of file read returns 0 and the
    // line is given up.
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

TEST_P(StorageConformance, AWriterKilledMidWriteLeavesNoHalfWrittenConversation) {
  if (!backend_->persistent()) GTEST_SKIP() << "the database lives in one process";
  opened_ = {};  // the writer creates what it needs
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::vector<std::string> args{STORAGE_WRITER};
  for (const std::string& a : backend_->writer_arguments()) args.push_back(a);
  // execv wants mutable pointers and a null at the end. They point into the strings of args, so
  // this list is built only once args is complete: growing args afterwards could move the strings.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child does nothing but redirect its output into the pipe and start the writer. If execv
  // returns it has failed, and _exit leaves at once without running the parent's cleanup or
  // GoogleTest's reporting in this copy.
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent has to give up its copy of the writing end. As long as one is open the pipe has no
  // end of file, and a writer that failed to start would hold the test until the deadline.
  close(out[1]);
  // Let it write a few batches, then kill it in the middle of the next.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each line the writer prints counts as one batch done. The loop stops after five, or sooner if
  // the writer ends or 60 seconds pass.
  int batches = 0;
  std::string line;
  while (batches < 5 && read_line(out[0], line, deadline)) ++batches;
  // SIGKILL cannot be caught, so the writer gets no chance to roll back or to close its database.
  // What remains is what the storage's transactions guarantee by themselves.
  kill(pid, SIGKILL);
  int status = 0;
  // The child is collected before the number of batches is checked. An early end of the test
  // therefore leaves no zombie process and no open pipe.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(out[0]);
  ASSERT_EQ(batches, 5) << "the writer did not get going";
  // Confirms that the signal ended the writer. One that had already exited on its own would not
  // have been interrupted, and the checks below would prove little.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  opened_ = backend_->open();
  const auto conversations = chat().get_conversations(kWriterUser);
  ASSERT_GE(conversations.size(), 5u);
  for (const Value& c : conversations) {
    const auto messages = chat().get_messages(kWriterUser, conv(c)->id);
    if (messages.empty()) continue;  // created, killed before its batch: no message at all
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kBatch));
    // The batch number stands before the colon in the first message. With it batch_content works
    // out what each position should hold, so mixed batches, gaps and wrong order are found as well
    // as a wrong count.
    const std::string batch =
        msg(messages[0])->content.substr(0, msg(messages[0])->content.find(':'));
    for (int i = 0; i < kBatch; ++i)
      EXPECT_EQ(msg(messages[static_cast<std::size_t>(i)])->content,
                batch_content(std::stoi(batch), i));
  }
  // The database takes writes again.
  const std::string id = conv(chat().create_conversation(kWriterUser, "after", "bot"))->id;
  EXPECT_EQ(chat().save_message(kWriterUser, id, user_and_ai("q", "a"), std::nullopt).size(), 2u);
}

// Schema.

TEST_P(StorageConformance, ReopensItsDataAndRefusesANewerSchema) {
  if (!backend_->persistent()) GTEST_SKIP() << "the database lives in one object";
  const std::string id = new_conversation("alice", "remembered");
  opened_ = {};
  // The storages were closed before the new ones are opened, so the title read below comes from
  // the database and not from memory.
  opened_ = backend_->open();
  EXPECT_EQ(conv(chat().get_conversation("alice", id))->title, "remembered");
  opened_ = {};
  // One above the newest known version. The number is asked from SqliteStorage even when the
  // backend is PostgreSQL, so this test needs both backends to count their schema versions alike.
  backend_->set_schema_version(SqliteStorage::schema_version() + 1);
  // The message must say that the schema is newer, since a plain failure to open could have
  // another cause. opened_ stays empty here, and TearDown copes with that.
  try {
    backend_->open();
    ADD_FAILURE() << "a newer schema was accepted";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
  }
}

// A key record with the fields every store needs; the others as a new key has them.
UserKeyRecord key_record(std::string key_id, std::string user_id, std::string salt,
                         std::string hash, std::optional<Timestamp> revoked_at = std::nullopt) {
  UserKeyRecord record;
  record.key_id = std::move(key_id);
  record.user_id = std::move(user_id);
  record.salt = std::move(salt);
  record.hash = std::move(hash);
  record.revoked_at = revoked_at;
  return record;
}

// Turns a current database back into one of version 1: the storages are closed, the key table and
// the metadata column are removed, and the version is set. Tables of later versions, such as
// usage_daily, stay, so the upgrade also runs over tables that already exist.
TEST_P(StorageConformance, MigratesAVersion1DatabaseToUserKeys) {
  if (!backend_->persistent()) GTEST_SKIP() << "the database lives in one object";
  const std::string id = new_conversation("alice", "from version 1");
  opened_ = {};
  backend_->execute("DROP TABLE user_keys");
  backend_->execute("ALTER TABLE conversations DROP COLUMN metadata");
  backend_->set_schema_version(1);
  opened_ = backend_->open();
  const auto kept = conv(chat().get_conversation("alice", id));
  EXPECT_EQ(kept->title, "from version 1");
  // A conversation from before the column existed must read as having empty metadata. The two
  // checks after it show that the key table is back and takes a new key.
  EXPECT_TRUE(kept->metadata.empty());
  EXPECT_EQ(keys().count_user_keys(), 0);
  EXPECT_EQ(keys().add_user_key(key_record("k", "alice", "s", "h")).user_id, "alice");
}

TEST_P(StorageConformance, MigratesAVersion2DatabaseToNamedKeys) {
  if (!backend_->persistent()) GTEST_SKIP() << "the database lives in one object";
  // The key is added before the columns are removed, so the upgrade has a row to fill in and not
  // just an empty table to change.
  keys().add_user_key(key_record("k", "alice", "s", "h"));
  opened_ = {};
  backend_->execute("DROP INDEX user_keys_by_user");
  for (const char* column : {"name", "expires_at", "chatbots", "last_used_at"}) {
    backend_->execute(std::string("ALTER TABLE user_keys DROP COLUMN ") + column);
  }
  backend_->set_schema_version(2);
  opened_ = backend_->open();
  const auto kept = keys().find_user_key("k");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->user_id, "alice");
  // Keys from before these columns read as unnamed, without expiry and without a list of chatbots.
  // Any other filling would change what a key already handed out may do.
  EXPECT_EQ(kept->name, "");
  EXPECT_FALSE(kept->expires_at);
  EXPECT_TRUE(kept->chatbots.empty());
  EXPECT_EQ(keys().list_user_keys("alice").size(), 1u);
}

TEST_P(StorageConformance, MigratesAVersion4DatabaseToLimits) {
  if (!backend_->persistent()) GTEST_SKIP() << "the database lives in one object";
  keys().add_user_key(key_record("k", "alice", "s", "h"));
  opened_ = {};
  // Limits of keys and their counters live in tables of their own, so going back to version 4
  // means dropping both. The old key must then come back with no limit set.
  backend_->execute("DROP TABLE user_key_limits");
  backend_->execute("DROP TABLE limit_counters");
  backend_->set_schema_version(4);
  opened_ = backend_->open();
  ASSERT_TRUE(keys().find_user_key("k"));
  EXPECT_FALSE(keys().find_user_key("k")->limits.any());
  // Takes 1 of a ceiling of 1 in a window that ends at 2. A grant of 1 shows that the new counter
  // table works, not just that it exists.
  EXPECT_EQ(counters().take_from_counter("k", 1, 2, 1, 1).granted, 1);
}

TEST_P(StorageConformance, MigratesAVersion3DatabaseToUsageRows) {
  if (!backend_->persistent()) GTEST_SKIP() << "the database lives in one object";
  keys().add_user_key(key_record("k", "alice", "s", "h"));
  opened_ = {};
  backend_->execute("DROP TABLE usage_daily");
  backend_->set_schema_version(3);
  opened_ = backend_->open();
  EXPECT_TRUE(keys().find_user_key("k"));
  EXPECT_TRUE(usage().find_usage({}).empty());
  // The fields are day, user, key, chatbot, model and token source, then prompt tokens, completion
  // tokens, requests and errors. The first six identify the row, the last four are added up.
  usage().add_usage({{1, "alice", "k", "bot", "m", "counted", 1, 2, 1, 0}});
  EXPECT_EQ(usage().find_usage({}).size(), 1u);
}

// Usage.

TEST_P(StorageConformance, AddsUsageToItsRowAndFiltersIt) {
  // Ids with bytes that would end or change a statement, NUL included.
  const std::string user = "o'brien\0; --"s;
  // The first two records differ only in their source among the identifying fields. They must
  // become two rows, even within one call.
  usage().add_usage({
      {20000, user, "k1", "bot", "m1", "reported", 10, 5, 1, 0},
      {20000, user, "k1", "bot", "m1", "counted", 3, 4, 1, 1},
      {20001, "bob", "", "bot", "m2", "reported", 7, 7, 2, 0},
  });
  // Adds to the first of the three rows instead of making a fourth: 10 + 1 prompt tokens, 5 + 2
  // completion tokens, 1 + 3 requests and 0 + 1 errors give the 11, 7, 4 and 1 checked below. The
  // empty call after it must be accepted and change nothing.
  usage().add_usage({{20000, user, "k1", "bot", "m1", "reported", 1, 2, 3, 1}});
  usage().add_usage({});

  const std::vector<UsageRecord> all = usage().find_usage({});
  ASSERT_EQ(all.size(), 3u);
  // Ordered by day, user, key, chatbot, model and source.
  EXPECT_EQ(all[0].token_source, "counted");
  EXPECT_EQ(all[1].user_id, user);
  EXPECT_EQ(all[1].prompt_tokens, 11);
  EXPECT_EQ(all[1].completion_tokens, 7);
  EXPECT_EQ(all[1].requests, 4);
  EXPECT_EQ(all[1].errors, 1);
  EXPECT_EQ(all[2].user_id, "bob");

  struct Case {
    const char* what;
    UsageFilter filter;
    std::size_t rows;
  };
  // An unset field does not filter, while an empty string does: "by the empty key" finds just
  // bob's row. Both ends of the day range are inclusive, as 20001 finds the row of that day and a
  // range up to 20000 still finds the two of day 20000.
  const Case cases[] = {
      {"by user", {user, {}, {}, {}}, 2},
      {"by a user without rows", {"mallory", {}, {}, {}}, 0},
      {"by the empty key", {{}, "", {}, {}}, 1},
      {"by chatbot", {{}, {}, "bot", {}}, 3},
      {"by model", {{}, {}, {}, "m2"}, 1},
      {"from a day on", {{}, {}, {}, {}, 20001}, 1},
      {"up to a day", {{}, {}, {}, {}, 0, 20000}, 2},
      {"an empty range", {{}, {}, {}, {}, 20002, 20003}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usage().find_usage(c.filter).size(), c.rows) << c.what;
  }
}

TEST_P(StorageConformance, UsageFromSeveralStoragesAddsUp) {
  if (!backend_->persistent()) GTEST_SKIP() << "the database lives in one object";
  // Two sets of storages add to one and the same row. Reading the totals and writing them back in
  // two separate steps would lose additions here.
  Opened other = backend_->open();
  constexpr int kRounds = 20;
  std::thread second([&] {
    for (int i = 0; i < kRounds; ++i)
      other.usage->add_usage({{5, "u", "k", "b", "m", "counted", 1, 2, 1, 0}});
  });
  for (int i = 0; i < kRounds; ++i)
    usage().add_usage({{5, "u", "k", "b", "m", "counted", 1, 2, 1, 0}});
  second.join();
  const std::vector<UsageRecord> rows = usage().find_usage({});
  ASSERT_EQ(rows.size(), 1u);
  // Forty additions of 1 prompt token, 2 completion tokens and 1 request give 40, 80 and 40. The
  // single row matters too: two inserts at the same moment must not leave two.
  EXPECT_EQ(rows[0].prompt_tokens, 2 * kRounds);
  EXPECT_EQ(rows[0].completion_tokens, 4 * kRounds);
  EXPECT_EQ(rows[0].requests, 2 * kRounds);
}

// User keys.

TEST_P(StorageConformance, KeepsUserKeysAndRevokesThem) {
  EXPECT_EQ(keys().count_user_keys(), 0);
  EXPECT_FALSE(keys().find_user_key("k1"));
  // Salts and hashes are raw bytes: every byte, NUL included, comes back.
  const std::string salt = "s\0'; DROP TABLE user_keys; --"s;
  // Thirty-two bytes of 0xff, which no UTF-8 text can contain. A store that kept hashes as text
  // would refuse or change them.
  const std::string hash(32, '\xff');
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  // The record claims to be revoked already. A new key starts unrevoked whatever the record says,
  // so the returned one has no revocation time, and neither has the one read back.
  const UserKeyRecord added =
      keys().add_user_key(key_record("k1", "alice", salt, hash, std::chrono::system_clock::now()));
  EXPECT_EQ(added.key_id, "k1");
  EXPECT_FALSE(added.revoked_at);
  EXPECT_GT(added.created_at, before);
  // An existing key id is refused, not replaced. Otherwise mallory would take over alice's key,
  // and the read below checks that it is still hers.
  EXPECT_THROW(keys().add_user_key(key_record("k1", "mallory", "x", "y")), ValueError);
  keys().add_user_key(key_record("k2", "bob", "s2", "h2"));

  const auto found = keys().find_user_key("k1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user_id, "alice");
  EXPECT_EQ(found->salt, salt);
  EXPECT_EQ(found->hash, hash);
  EXPECT_FALSE(found->revoked_at);
  EXPECT_EQ(keys().count_user_keys(), 2);

  // Returns true only for the call that does the revoking. A second call and an unknown key both
  // give false, so false alone does not say whether the key exists.
  EXPECT_TRUE(keys().revoke_user_key("k1"));
  EXPECT_FALSE(keys().revoke_user_key("k1"));
  EXPECT_FALSE(keys().revoke_user_key("unknown"));
  const auto revoked = keys().find_user_key("k1");
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(revoked->revoked_at);
  EXPECT_FALSE(keys().find_user_key("k2")->revoked_at);
  // Revoked keys still count: a host that requires keys once any exists keeps requiring them.
  EXPECT_EQ(keys().count_user_keys(), 2);
}

TEST_P(StorageConformance, KeepsAKeysNameExpiryAndChatbots) {
  using std::chrono::microseconds;
  // Ids that look like the stored encoding's own lengths and separators.
  const std::vector<std::string> chatbots{"3:abc", "", "x\0y"s, std::string(300, ':'), "7"};
  // Cut to microseconds before storing. The system clock may count finer, and then the value read
  // back would not equal the one given even though the store kept all it can.
  const auto expires = std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now() +
                                                                  std::chrono::hours(24));
  UserKeyRecord limited = key_record("k1", "alice", "s", "h");
  limited.name = "ci \0 runner"s;
  // A name with a NUL inside, kept whole by the s suffix. If the name were handled as a C string,
  // the part after "ci " would be missing when it is read back.
  limited.expires_at = expires;
  limited.chatbots = chatbots;
  limited.last_used_at = expires;  // not taken from the record
  const UserKeyRecord added = keys().add_user_key(limited);
  EXPECT_FALSE(added.last_used_at);
  const auto found = keys().find_user_key("k1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, limited.name);
  EXPECT_EQ(found->expires_at, expires);
  EXPECT_EQ(found->chatbots, chatbots);
  EXPECT_FALSE(found->last_used_at);

  keys().add_user_key(key_record("k2", "bob", "s", "h"));
  const auto plain = keys().find_user_key("k2");
  EXPECT_EQ(plain->name, "");
  EXPECT_FALSE(plain->expires_at);
  EXPECT_TRUE(plain->chatbots.empty());

  const auto used = std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
  // Returns whether the key was found, so marking an unknown key is reported by false and does not
  // throw.
  EXPECT_TRUE(keys().mark_user_key_used("k2", used));
  EXPECT_FALSE(keys().mark_user_key_used("unknown", used));
  EXPECT_EQ(keys().find_user_key("k2")->last_used_at, used);
}

TEST_P(StorageConformance, ListsKeysOldestFirstAndByUser) {
  EXPECT_TRUE(keys().list_user_keys(std::nullopt).empty());
  for (const char* id : {"k1", "k2", "k3"}) {
    // The comparison needs the s suffix: two plain literals would be compared by address. The
    // result is that k1 and k3 belong to alice and k2 to bob.
    keys().add_user_key(key_record(id, id == "k2"s ? "bob" : "alice", "s", "h"));
  }
  keys().revoke_user_key("k1");
  // Hides the function of the same name above, which takes message values and would throw for key
  // records.
  const auto ids = [](const std::vector<UserKeyRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.key_id);
    return out;
  };
  EXPECT_EQ(ids(keys().list_user_keys(std::nullopt)), (std::vector<std::string>{"k1", "k2", "k3"}));
  const auto alice = keys().list_user_keys("alice");
  EXPECT_EQ(ids(alice), (std::vector<std::string>{"k1", "k3"}));
  // A revoked key stays in the list with its time of revocation, so a caller that wants usable
  // keys has to filter for itself.
  EXPECT_TRUE(alice[0].revoked_at);
  EXPECT_TRUE(keys().list_user_keys("' OR 1=1 --").empty());
}

TEST_P(StorageConformance, KeepsAKeysLimitsUnsetOnesUnset) {
  UserKeyRecord limited = key_record("k1", "alice", "s", "h");
  limited.limits.requests_per_minute = 60;
  // Zero is a real limit and differs from an unset one. It must come back as 0, while the two
  // token limits that were not given stay empty.
  limited.limits.storage_bytes = 0;
  EXPECT_EQ(keys().add_user_key(limited).limits.requests_per_minute, 60);
  keys().add_user_key(key_record("k2", "alice", "s", "h"));
  UserKeyRecord negative = key_record("k3", "bob", "s", "h");
  negative.limits.tokens_per_day = -1;
  // A negative limit is refused before anything is written, so the key itself must not exist
  // afterwards either.
  EXPECT_THROW(keys().add_user_key(negative), ValueError);
  EXPECT_FALSE(keys().find_user_key("k3")) << "a refused key is not stored";

  const auto found = keys().find_user_key("k1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->limits.requests_per_minute, 60);
  EXPECT_EQ(found->limits.storage_bytes, 0);
  EXPECT_FALSE(found->limits.tokens_per_minute);
  EXPECT_FALSE(found->limits.tokens_per_day);
  EXPECT_FALSE(keys().find_user_key("k2")->limits.any());
  const auto listed = keys().list_user_keys("alice");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].limits.requests_per_minute, 60);
  EXPECT_FALSE(listed[1].limits.any());
}

TEST_P(StorageConformance, CountersGrantUpToTheirCeilingPerWindow) {
  struct Step {
    std::string subject;
    std::int64_t window, amount, ceiling;
    CounterTake expected;
  };
  // Any byte of a subject is kept apart from every other subject.
  const std::string odd = "k\0'; DELETE FROM limit_counters; --"s;
  // The steps build on one another, so their order matters. For k1 in window 10 the count goes 3,
  // 5, 5, 5, 9, 9: the request for 3 at a count of 3 gets 2, as the ceiling is 5.
  const Step steps[] = {
      {"k1", 10, 3, 5, {3, 3}},    // a new counter takes what fits
      {"k1", 10, 3, 5, {2, 5}},    // then only what is left
      {"k1", 10, 1, 5, {0, 5}},    // and nothing at the ceiling
      {"k1", 10, 0, 5, {0, 5}},    // an amount of 0 reads it
      {"k1", 10, 4, 100, {4, 9}},  // a higher ceiling lets more in
      {"k1", 10, 1, 3, {0, 9}},    // a lower one than the count takes nothing, takes none back
      {"k1", 11, 9, 5, {5, 5}},    // the next window starts at 0, a new counter is capped too
      {odd, 10, 1, 5, {1, 1}},     // another subject counts on its own
      {"k2", 10, 0, 0, {0, 0}},    // a ceiling of 0 admits nothing
  };
  for (const Step& step : steps) {
    // The third argument is the end of the window, one after its start here. It does not affect
    // what is granted, but drop_counters_before goes by it.
    const CounterTake got = counters().take_from_counter(step.subject, step.window, step.window + 1,
                                                         step.amount, step.ceiling);
    EXPECT_EQ(got.granted, step.expected.granted) << step.subject << " " << step.window;
    EXPECT_EQ(got.used, step.expected.used) << step.subject << " " << step.window;
  }
  EXPECT_THROW(counters().take_from_counter("k1", 10, 11, -1, 5), ValueError);
  EXPECT_EQ(counters().drop_counters_before(11), 0)
      << "a window that ends at 11 is not over before";
  // Three counters end at 11: that of k1 for window 10, that of the odd subject, and that of k2,
  // which exists although it was never granted anything. A read with an amount of 0 thus leaves a
  // counter behind too.
  EXPECT_EQ(counters().drop_counters_before(12), 3) << "the window that ends at 12 stays";
  // The dropped counter starts again at 0, while the one for window 11 still holds its 5. An
  // amount of 0 reads both without taking anything.
  EXPECT_EQ(counters().take_from_counter("k1", 10, 11, 0, 5).used, 0);
  EXPECT_EQ(counters().take_from_counter("k1", 11, 12, 0, 5).used, 5);
}

TEST_P(StorageConformance, CountsTheBytesAUserStoresPerChatbot) {
  EXPECT_EQ(counters().stored_message_bytes("alice", std::nullopt), 0);
  const std::string first = new_conversation("alice", "t", "bot");
  const std::string second = new_conversation("alice", "t", "other");
  const std::string bobs = new_conversation("bob", "t", "bot");
  // Six bytes for alice with the first chatbot, one byte with the second and ten for bob. The
  // totals below, 7 over both chatbots and 6 for "bot", count neither bob's messages nor the
  // roles.
  chat().save_message("alice", first, user_and_ai("1234", "56"), std::nullopt);
  chat().save_message("alice", second, user_and_ai("1", ""), std::nullopt);
  chat().save_message("bob", bobs, user_and_ai("123456789", "0"), std::nullopt);
  EXPECT_EQ(counters().stored_message_bytes("alice", std::nullopt), 7);
  EXPECT_EQ(counters().stored_message_bytes("alice", "bot"), 6);
  EXPECT_EQ(counters().stored_message_bytes("alice", "' OR 1=1 --"), 0);
  chat().delete_conversation("alice", first);
  // Deleting a conversation gives its bytes back: 7 less 6 leaves 1. A running total that only
  // grows would keep a user at the storage limit even after cleaning up.
  EXPECT_EQ(counters().stored_message_bytes("alice", std::nullopt), 1);
}

// Failures of the database itself.

TEST(SqliteStorage, RefusesADatabaseItCannotOpen) {
  TempDir dir;
  // The storage does not create a missing parent directory. A mistyped path thus gives an error
  // and not a new, empty database.
  EXPECT_THROW(SqliteStorage(SqliteOptions{(dir.path() / "missing" / "chat.sqlite").string()}),
               StorageError);
  const std::string not_a_database = (dir.path() / "text").string();
  {
    // The inner scope closes the file before the storage opens it. Its 4,096 letters do not begin
    // with SQLite's file header, so SQLite refuses it as no database.
    std::FILE* file = std::fopen(not_a_database.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(std::string(4096, 'x').c_str(), file);
    std::fclose(file);
  }
  EXPECT_THROW(SqliteStorage(SqliteOptions{not_a_database}), StorageError);
}

// Returns the permission bits without the file type. For a missing file it gives 07777, a value
// that cannot equal the expected 0600, so an absent file fails the check and does not pass
// unnoticed.
mode_t permissions_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 07777;  // no such file
  return status.st_mode & 07777;
}

// The database holds personal data: none of its files is readable by others,
// even where the umask and the directory would let them.
TEST(SqliteStorage, CreatesItsFilesForItsOwnerOnly) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  // With a umask of 022 a file created in the usual way gets 0644, which others can read.
  // Permissions of 0600 must therefore come from the storage itself. The umask belongs to the
  // whole process and is put back at the end.
  const mode_t umask_before = ::umask(022);
  const std::filesystem::path file = dir.path() / "chat.sqlite3";
  {
    SqliteStorage storage(SqliteOptions{file.string()});
    storage.create_conversation("alice", "t", "bot");
    // Checked while the storage is still open, because SQLite removes the log and the shared
    // memory file when the last connection closes. The conversation created before makes sure that
    // something was written.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(permissions_of(file.string() + suffix), 0600u);
    }
  }
  ::umask(umask_before);
}

// The write-ahead log reaches the database file: checkpoints run off the
// commits' path, and still run. The file grows only by them.
TEST(SqliteStorage, CheckpointsItsLogInTheBackground) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "chat.sqlite3";
  SqliteStorage storage(SqliteOptions{file.string()});
  const std::string id =
      storage.create_conversation("alice", "t", "bot").object_as<Conversation>()->id;
  const std::string content(16000, 'x');
  constexpr int kMessages = 600;  // about 2500 pages of 4 KiB
  // Each message is its own transaction. Together they hold 9.6 million bytes of content, well
  // above the 4 million the loop below waits for, so the file need not contain everything yet.
  for (int i = 0; i < kMessages; ++i) {
    storage.save_message("alice", id, List{Map{{"role", "USER"}, {"content", content}}},
                         std::nullopt);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::uintmax_t size = 0;
  // The checkpoint runs at a time of its own choosing, so the size is polled for up to 20 seconds.
  // The test goes on as soon as the file is large enough.
  while (std::chrono::steady_clock::now() < deadline) {
    size = std::filesystem::file_size(file);
    if (size >= 4'000'000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(size, 4'000'000u) << "the log was not checkpointed into the database file";
  EXPECT_EQ(storage.get_messages("alice", id, std::nullopt, std::nullopt).size(),
            std::size_t{kMessages});
}

// A turn reads the latest messages of a conversation with one query that
// walks the index of its messages backwards from the newest, however many
// the conversation holds: no scan, no sort of the whole conversation.
TEST(SqliteStorage, ReadsTheLatestMessagesThroughTheirIndex) {
  // One statement and the number of sorts its plan may contain: one for get_messages, none for the
  // history window.
  struct Case {
    const vora_plugin::storage::sql::Sql& statement;
    long sorts;  // the outer query's few rows at most
  };
  for (const Case& c : {Case{vora_plugin::storage::sql::statements::get_messages, 1},
                        Case{vora_plugin::storage::sql::statements::history_window, 0}}) {
    SCOPED_TRACE(c.statement.name);
    TempDir dir;
    const std::filesystem::path file = dir.path() / "chat.sqlite3";
    // Creates the schema with its indexes in the file. The plan is then asked for over a separate
    // connection, which sees the same tables and indexes.
    SqliteStorage storage(SqliteOptions{file.string()});
    std::string text = c.statement.text;
    // Turns parameters such as $1 into ?1, the numbered form of SQLite. No values are bound, since
    // EXPLAIN QUERY PLAN describes the statement without running it.
    std::replace(text.begin(), text.end(), '$', '?');
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* plan = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + text).c_str(), -1, &plan, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    std::vector<std::string> steps;
    while (sqlite3_step(plan) == SQLITE_ROW) {
      // Column 3 of the plan's rows is its readable description. The text is copied at once,
      // because SQLite may free it on the next step.
      steps.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
    }
    sqlite3_finalize(plan);
    sqlite3_close(db);
    std::string all;
    for (const std::string& step : steps) all += step + "\n";
    // These are SQLite's own words, so another index name or another wording in the library breaks
    // the test without the query being slower. The collected plan is printed with a failure to
    // tell the two apart.
    EXPECT_NE(all.find("SEARCH messages USING INDEX messages_by_conversation (conversation_id=?)"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("SEARCH c USING INDEX"), std::string::npos) << all;
    EXPECT_EQ(all.find("SCAN messages"), std::string::npos) << all;
    // Only the outer query's few rows are sorted, never the conversation's.
    EXPECT_LE(std::count_if(
                  steps.begin(), steps.end(),
                  [](const std::string& step) { return step.find("B-TREE") != std::string::npos; }),
              c.sorts)
        << all;
  }
}

// The operations of a function given to in_one_transaction are stored
// together when it returns (another connection sees none of them before), or
// none of them when it throws; one of them that fails and is caught leaves
// the others; a nested call joins the outer one.
TEST(SqliteStorage, RunsAFunctionsOperationsInOneTransaction) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "chat.sqlite3";
  SqliteStorage storage(SqliteOptions{file.string()});
  // A second storage on the same file sees what has been committed and nothing else. It is how the
  // cases below look at the transaction from outside.
  SqliteStorage other(SqliteOptions{file.string()});
  const std::string id = conv(storage.create_conversation("alice", "t", "bot"))->id;
  const auto save = [&](const std::string& text) {
    storage.save_message("alice", id, List{Map{{"role", "USER"}, {"content", text}}}, std::nullopt);
  };
  const auto stored = [&] { return contents(other.get_messages("alice", id)); };

  // The field after holds the whole conversation as seen from outside, not just what the case
  // added. The cases therefore depend on their order and on those before them.
  struct Case {
    const char* name;
    std::function<void()> work;
    bool throws;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"returns",
       [&] {
         save("a");
         storage.create_mapping(id, "EMAIL", "<PII_EMAIL_1>", "a@example.com");
         save("b");
         EXPECT_TRUE(stored().empty()) << "seen before the commit";
         EXPECT_EQ(contents(storage.get_messages("alice", id)),
                   (std::vector<std::string>{"a", "b"}))
             << "its own writes are read back";
       },
       false,
       {"a", "b"}},
      {"throws",
       [&] {
         save("c");
         throw std::runtime_error("stop");
       },
       true,
       {"a", "b"}},
      {"a failed write caught",
       [&] {
         save("d");
         // "<PII_EMAIL_1>" already stands for another address since the first case, so this write
         // is refused. It is caught within the function, and both d before it and e after it must
         // still be stored.
         EXPECT_THROW(storage.create_mapping(id, "EMAIL", "<PII_EMAIL_1>", "other@example.com"),
                      ValueError);
         EXPECT_THROW(
             storage.save_message("alice", "no-such-id",
                                  List{Map{{"role", "USER"}, {"content", "x"}}}, std::nullopt),
             ValueError);
         save("e");
       },
       false,
       {"a", "b", "d", "e"}},
      {"nested",
       [&] {
         save("f");
         storage.in_one_transaction([&] { save("g"); });
         // Outside there are still the four messages a, b, d and e, although the inner call has
         // returned. Had it committed by itself, f and g would be visible here, and a later
         // exception could no longer undo them.
         EXPECT_EQ(stored().size(), 4u) << "the inner call committed alone";
       },
       false,
       {"a", "b", "d", "e", "f", "g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.throws) {
      // The exception must reach the caller unchanged after the rollback. "c" does not appear in
      // any later state.
      EXPECT_THROW(storage.in_one_transaction(c.work), std::runtime_error);
    } else {
      storage.in_one_transaction(c.work);
    }
    EXPECT_EQ(stored(), c.after);
  }
  EXPECT_EQ(other.get_mappings_by_conversation_id(id).size(), 1u);
  // Afterwards each operation is its own transaction again.
  save("h");
  EXPECT_EQ(stored().back(), "h");
}

// What an operator may do to a database under a running storage.
struct FileDamage {
  // Each damage is a plain function pointer, which works because none of the lambdas captures
  // anything. It is applied while a storage has the file open, so on POSIX systems the storage
  // could go on writing to a file the path no longer leads to.
  const char* name;
  void (*apply)(const std::filesystem::path& file);
};
const FileDamage kDamages[] = {
    {"the directory is removed",
     [](const std::filesystem::path& file) { std::filesystem::remove_all(file.parent_path()); }},
    {"the file is moved away",
     [](const std::filesystem::path& file) {
       std::filesystem::rename(file, file.string() + ".old");
     }},
    {"the file is replaced by a copy",
     [](const std::filesystem::path& file) {
       // The copy has the same bytes but is another file. Comparing content would not notice the
       // exchange, and writes through the open descriptor would go to the old file, which no path
       // names any more.
       std::filesystem::copy_file(file, file.string() + ".copy");
       std::filesystem::rename(file.string() + ".copy", file);
     }},
    {"the write-ahead log is removed",
     [](const std::filesystem::path& file) { std::filesystem::remove(file.string() + "-wal"); }},
};

// Nothing is acknowledged that is not stored: once the path no longer names
// the files the storage opened, the next write fails, and so does everything
// after it, even if the files come back.
TEST(SqliteStorage, FailsEveryOperationOnceItsFileIsNoLongerAtItsPath) {
  for (const FileDamage& damage : kDamages) {
    // Runs each damage twice: once the write itself has to notice it, once check_file does so
    // first. Both ways must leave the storage in the same failed state.
    for (const bool checked : {false, true}) {
      SCOPED_TRACE(std::string(damage.name) + (checked ? ", found by check_file" : ""));
      TempDir dir;
      // A directory of its own inside the temporary one, because the first damage removes the
      // file's whole parent directory.
      std::filesystem::create_directory(dir.path() / "data");
      const std::filesystem::path file = dir.path() / "data" / "chat.sqlite3";
      SqliteStorage storage(SqliteOptions{file.string()});
      const std::string id = conv(storage.create_conversation("alice", "kept", "bot"))->id;
      EXPECT_EQ(storage.check_file(), std::nullopt);
      damage.apply(file);
      if (checked) {
        const auto fault = storage.check_file();
        ASSERT_TRUE(fault);
        EXPECT_NE(fault->find("was deleted, moved or replaced"), std::string::npos) << *fault;
      }
      try {
        storage.create_conversation("alice", "lost", "bot");
        ADD_FAILURE() << "a write was acknowledged after the file went";
      } catch (const StorageError& e) {
        // The exception carries the stored fault word for word. If no fault was recorded, the
        // substitute text makes the comparison fail with a readable message.
        EXPECT_EQ(std::string(e.what()), storage.fault().value_or("no fault"));
      }
      ASSERT_TRUE(storage.fault());
      EXPECT_NE(storage.fault()->find(file.string()), std::string::npos) << *storage.fault();
      EXPECT_NE(storage.fault()->find("restart"), std::string::npos) << *storage.fault();
      // Reads fail as well as writes, and so does the key store on the line below. The fault
      // belongs to the storage object as a whole and not to one operation.
      EXPECT_THROW(storage.get_conversation("alice", id), StorageError);
      EXPECT_THROW(storage.count_user_keys(), StorageError);
    }
  }
}

// Runs `body` in a child process as a user who cannot write what root made
// (when the test runs as root, who writes any file); its exit status.
int run_as_other_user(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    // The group is changed first, since after giving up root the process may no longer change it.
    // When the tests do not run as root nothing is switched, because file permissions already
    // apply to them.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    int code = 91;
    // An exception must not leave this block: it would unwind into the test in the child and run
    // the rest of it a second time, including the removal of the shared temporary directory. _exit
    // below avoids that cleanup too.
    try {
      code = body();
    } catch (...) {
      code = 92;
    }
    _exit(code);
  }
  int status = 0;
  // Gives -1 when the fork or the wait failed or the child was ended by a signal. The codes 90 and
  // 92 stand for a failed change of user and for an exception, which keeps them apart from the
  // small codes of the body.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A database file this user may not write: the storage opens it for reading
// and says so; writes fail with that reason, not a statement's error.
TEST(SqliteStorage, OpensAFileItCannotWriteForReadingAndSaysWhy) {
  TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  std::filesystem::create_directory(data);
  const std::filesystem::path file = data / "chat.sqlite3";
  std::string id;
  {
    // Creates the file with one conversation and closes it again, so that the child opens a
    // finished database that no other storage has open.
    SqliteStorage storage(SqliteOptions{file.string()});
    id = conv(storage.create_conversation("alice", "kept", "bot"))->id;
  }
  // The other user has to be able to pass through the temporary directory to reach the file. The
  // file itself becomes readable for everyone and writable for nobody but root.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(file, std::filesystem::perms(0444));
  // Root writes any file: the directory goes to the other user instead, the
  // file stays root's. Either way the directory can be written.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
  }
  // The child cannot report failures to GoogleTest in the parent, so it returns a number for the
  // step that failed. A constructor that throws shows up as 92.
  const int status = run_as_other_user([&] {
    SqliteStorage storage(SqliteOptions{file.string()});
    const auto fault = storage.fault();
    if (!fault || fault->find("is read-only") == std::string::npos) return 1;
    if (conv(storage.get_conversation("alice", id))->title != "kept") return 2;
    try {
      storage.create_conversation("alice", "lost", "bot");
      return 3;
    } catch (const StorageError& e) {
      if (std::string(e.what()) != *fault) return 4;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: no fault, 2: no read, 3: a write passed, 4: another error";
}

// Workers of one host open (and create) one file at the same moment.
TEST(SqliteStorage, OpensTogetherWithOthersOpeningTheSameNewFile) {
  TempDir dir;
  const std::string path = (dir.path() / "chat.sqlite").string();
  std::vector<std::thread> openers;
  std::atomic<int> opened{0};
  // One slot per thread, sized before the first one starts. Each thread writes to its own slot, so
  // no lock is needed, and the texts are read after the joins.
  std::vector<std::string> failures(8);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    // The index is captured by value, as the loop changes it while the threads run. Exceptions are
    // caught here because one leaving a thread would end the program.
    openers.emplace_back([&, i] {
      try {
        SqliteStorage storage(SqliteOptions{path});
        ++opened;
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& opener : openers) opener.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(opened.load(), 8);
}

TEST(PostgresStorage, AnUnreachableServerFailsWithoutShowingThePassword) {
  TempDir dir;
  PostgresOptions options;
  // A host that begins with a slash is a directory of Unix sockets for libpq. This one is empty,
  // so connecting fails at once and without any network.
  options.url = "host=" + dir.path().string() + " port=1 user=u password=hunter2-secret";
  try {
    PostgresStorage storage(options);
    ADD_FAILURE() << "connected to nothing";
  } catch (const StorageError& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
}

TEST(PostgresStorage, ReplacesAConnectionTheServerDropped) {
  const char* url = std::getenv("VORA_TEST_POSTGRES_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "VORA_TEST_POSTGRES_URL is not set";
  const std::string application = unique_name("vora_drop_");
  PostgresOptions options;
  // The URL may already have parameters, hence the choice between ? and &. The application name is
  // unique to this run and lets the test find its own connections on a server that others use too.
  options.url = std::string(url) + (std::string(url).find('?') == std::string::npos ? "?" : "&") +
                "application_name=" + application;
  options.schema = unique_name("vora_test_");
  // With a single connection in the pool, ending it is certain to hit the one the next call uses.
  options.pool_size = 1;
  {
    PostgresStorage storage(options);
    const std::string id = conv(storage.create_conversation("alice", "t", "bot"))->id;
    {
      // The administrative connection uses the plain URL and so does not carry the application
      // name. Otherwise it would end itself along with the storage's connection.
      pqxx::connection admin(url);
      pqxx::nontransaction work(admin);
      const pqxx::result killed = work.exec_params(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
          application);
      ASSERT_EQ(killed.size(), 1u);
    }
    // A read finds the connection dropped and runs again on a new one.
    EXPECT_EQ(conv(storage.get_conversation("alice", id))->title, "t");
  }
  pqxx::connection admin(url);
  pqxx::nontransaction work(admin);
  // Dropping a schema with CASCADE reports each object it takes along as a notice. This level
  // keeps those out of the test output.
  work.exec("SET client_min_messages = warning");
  work.exec("DROP SCHEMA " + work.quote_name(options.schema) + " CASCADE");
}

// A write that checks its conversation while another transaction deletes it:
// the write waits for the delete and then finds no conversation, as when the
// delete came first, rather than failing on the foreign key.
TEST(PostgresStorage, AWriteRacingADeleteOfItsConversationIsAValueError) {
  const char* url = std::getenv("VORA_TEST_POSTGRES_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "VORA_TEST_POSTGRES_URL is not set";
  const std::string application = unique_name("vora_race_");
  PostgresOptions options;
  options.url = std::string(url) + (std::string(url).find('?') == std::string::npos ? "?" : "&") +
                "application_name=" + application;
  options.schema = unique_name("vora_test_");
  // One connection for the storage leaves exactly one session under this application name, so the
  // session seen waiting below is the one that runs the write.
  options.pool_size = 1;
  struct Case {
    const char* what;
    std::function<void(PostgresStorage&, const std::string&)> write;
  };
  const std::vector<Case> cases{
      {"create_mapping",
       [](PostgresStorage& s, const std::string& id) {
         s.create_mapping(id, "PERSON", "<P1>", "Alice");
       }},
      {"update_mapping",
       [](PostgresStorage& s, const std::string& id) {
         s.update_mapping(id, true,
                          Map{{"<P1>", Map{{"pii_type", "PERSON"}, {"pii_value", "Alice"}}}});
       }},
      {"create_conversation_document",
       [](PostgresStorage& s, const std::string& id) { s.create_conversation_document(id); }},
      {"save_message",
       [](PostgresStorage& s, const std::string& id) {
         s.save_message("alice", id, user_and_ai("q", "a"), std::nullopt);
       }},
  };
  {
    PostgresStorage storage(options);
    // Three sessions are involved: the storage writes, this one deletes, and the watcher looks at
    // the lock. The last two use the plain URL and do not show up in the watcher's query.
    pqxx::connection deleter(url);
    pqxx::connection watcher(url);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string id = conv(storage.create_conversation("alice", "t", "bot"))->id;
      // Deletes the row but leaves the transaction open, which keeps the row locked. The writer
      // can neither see the delete as done nor ignore it, and has to wait.
      pqxx::work deletion(deleter);
      // The setting lasts until this transaction ends, so it is made anew for each case. It leads
      // the unqualified table name below to the schema of this run.
      deletion.exec("SET LOCAL search_path TO " + deletion.quote_name(options.schema));
      deletion.exec_params("DELETE FROM conversations WHERE id = $1",
                           pqxx::binarystring(id.data(), id.size()));
      // Written by the writer's thread and read after the join, which makes the access safe
      // without a lock. It stays empty if the write succeeds.
      std::exception_ptr failure;
      std::thread writer([&] {
        try {
          c.write(storage, id);
        } catch (...) {
          failure = std::current_exception();
        }
      });
      // Once the write waits for the deleting transaction's lock, the delete commits.
      bool waiting = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!waiting && std::chrono::steady_clock::now() < deadline) {
        // A new transaction object for each look. Within one open transaction the server would
        // keep showing the activity it saw first, and the loop would not notice the writer
        // starting to wait.
        pqxx::nontransaction look(watcher);
        waiting = !look.exec_params(
                           "SELECT 1 FROM pg_stat_activity WHERE application_name = $1 "
                           "AND wait_event_type = 'Lock'",
                           application)
                       .empty();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Commits even if the wait was never seen, since the writer may still be blocked on the lock
      // and the join would not return. The assertions come after the join because leaving the
      // scope with a running thread ends the program.
      deletion.commit();
      writer.join();
      ASSERT_TRUE(waiting) << "the write never waited for the delete";
      ASSERT_TRUE(failure) << "a write into a deleted conversation succeeded";
      try {
        std::rethrow_exception(failure);
      } catch (const ValueError&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not a ValueError: " << e.what();
      }
      // Nothing of the refused write may remain. A mapping left without its conversation could no
      // longer be reached by a cascading delete.
      EXPECT_TRUE(storage.get_mappings_by_conversation_id(id).empty());
    }
  }
  pqxx::connection admin(url);
  pqxx::nontransaction work(admin);
  work.exec("SET client_min_messages = warning");
  work.exec("DROP SCHEMA " + work.quote_name(options.schema) + " CASCADE");
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageConformance,
                         ::testing::Values(BackendParam{"SqliteMemory", make_sqlite_memory},
                                           BackendParam{"SqliteFile", make_sqlite_file},
                                           BackendParam{"Postgres", make_postgres}),
                         [](const ::testing::TestParamInfo<BackendParam>& info) {
                           // Returns the backend's name as the last part of the test names, as in
                           // "Backends/StorageConformance.SavesAndReadsMessages/SqliteFile".
                           // GoogleTest allows letters, digits and underscores there and requires
                           // the names to be unique.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vora_plugin::storage::testing
