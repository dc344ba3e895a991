// Prints the mean cost of each storage operation on each backend, from a short
// bounded run (not a test; nothing is asserted):
//   storage_timing [rounds]       (PostgreSQL when VORA_TEST_POSTGRES_URL is set)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "backends.hpp"
#include "vora_plugin/storage/storage_records.hpp"

using namespace vora_plugin;
using namespace vora_plugin::storage;
using namespace vora_plugin::storage::testing;

namespace {

// Runs one fixed sequence of operations on a backend and prints a line for each. The steps share
// state: earlier ones collect the ids of conversations, messages and documents, and later ones
// index those vectors by round number. Reordering them can therefore index past the end of a
// vector or use ids that are already deleted.
void time_backend(const char* name, Backend& backend, int rounds) {
  if (!backend.unavailable().empty()) {
    std::printf("%-13s skipped: %s\n", name, backend.unavailable().c_str());
    return;
  }
  // chat and anonymizer are references taken through the pointers in opened, so opened stays in
  // scope for all the measurements.
  Opened opened = backend.open();
  BaseChatHistoryStorage& chat = *opened.chat;
  BaseAnonymizerStorage& anonymizer = *opened.anonymizer;
  std::vector<std::string> conversations;
  std::vector<std::string> messages;
  std::vector<std::string> documents;
  // Times the whole loop rather than single calls, so the mean includes the lambda's own work,
  // such as building titles and storing ids. 200 rounds taking 50000 us in total print as 250.0.
  // rounds must not be zero; main clamps it to at least 1.
  auto measure = [&](const char* operation, const std::function<void(int)>& run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) run(i);
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("%-13s %-30s %9.1f us\n", name, operation, took.count() / rounds);
  };
  // Two messages per conversation fix the index scheme used below: round i owns messages[2 * i]
  // and messages[2 * i + 1], so round 3 uses entries 6 and 7.
  const List two{Map{{"role", "USER"}, {"content", "What is the weather in <CITY_1>?"}},
                 Map{{"role", "AI"}, {"content", "Sunny in <CITY_1>."}}};
  measure("create_conversation", [&](int i) {
    conversations.push_back(chat.create_conversation("u", "title " + std::to_string(i), "bot")
                                .object_as<storage::Conversation>()
                                ->id);
  });
  measure("get_conversation", [&](int i) { chat.get_conversation("u", conversations[i]); });
  // Runs before the rename, while the titles still begin with the "title" passed here.
  measure("get_conversations (20)",
          [&](int) { chat.get_conversations("u", "title", std::nullopt, std::nullopt, 20); });
  measure("rename_conversation",
          [&](int i) { chat.rename_conversation("u", conversations[i], "renamed"); });
  measure("save_message (2)", [&](int i) {
    for (const Value& m : chat.save_message("u", conversations[i], two, std::nullopt))
      messages.push_back(m.object_as<storage::Message>()->id);
  });
  measure("get_message_by_id", [&](int i) { chat.get_message_by_id(messages[2 * i]); });
  measure("get_messages_by_ids (2)", [&](int i) {
    chat.get_messages_by_ids({messages[2 * i], messages[2 * i + 1]});
  });
  measure("get_messages", [&](int i) { chat.get_messages("u", conversations[i]); });
  measure("update_message_metadata", [&](int i) {
    chat.update_message_metadata(messages[2 * i], Map{{"k", i}});
  });
  measure("save_feedback", [&](int i) { chat.save_feedback("u", messages[2 * i + 1], "good"); });
  measure("create_conversation_document", [&](int i) {
    documents.push_back(chat.create_conversation_document(conversations[i])
                            .object_as<storage::ConversationDocument>()
                            ->id);
  });
  measure("get_conversation_document",
          [&](int i) { chat.get_conversation_document(documents[i]); });
  measure("update_conversation_document", [&](int i) {
    chat.update_conversation_document(documents[i], "done", 3, std::nullopt, "key");
  });
  // Maps the placeholder that both saved messages contain, so it has to precede the deanonymized
  // reads.
  measure("create_mapping",
          [&](int i) { anonymizer.create_mapping(conversations[i], "CITY", "<CITY_1>", "Rome"); });
  measure("update_mapping (1)", [&](int i) {
    anonymizer.update_mapping(conversations[i], true,
                              Map{{"<P_1>", Map{{"pii_type", "PERSON"}, {"pii_value", "Al"}}}});
  });
  measure("get_mappings_by_conversation_id",
          [&](int i) { anonymizer.get_mappings_by_conversation_id(conversations[i]); });
  measure("get_deanonymized_message", [&](int i) {
    chat.get_deanonymized_message("u", conversations[i], messages[2 * i], true, {});
  });
  // Each round also fetches its two messages, so this figure includes the cost of a
  // get_messages_by_ids call.
  measure("get_deanonymized_messages (2)", [&](int i) {
    chat.get_deanonymized_messages(chat.get_messages_by_ids({messages[2 * i], messages[2 * i + 1]}),
                                   true);
  });
  // Removes the first message of each pair, so every step that reads messages[2 * i] must come
  // earlier.
  measure("delete_messages (1)", [&](int i) { chat.delete_messages("u", {messages[2 * i]}, {}); });
  measure("delete_conversation", [&](int i) { chat.delete_conversation("u", conversations[i]); });
  // The conversations above were created for "bot", so this id matches none of them.
  measure("delete_conversations (none)", [&](int) { chat.delete_conversations("u", "other-bot"); });
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument 200 rounds run; otherwise the number is clamped to 1..10000, so 50000
  // becomes 10000, and text that is not a number, which atoi reads as 0, becomes 1.
  const int rounds = argc > 1 ? std::max(1, std::min(10000, std::atoi(argv[1]))) : 200;
  std::printf("mean of %d calls each\n", rounds);
  time_backend("sqlite-memory", *make_sqlite_memory(), rounds);
  time_backend("sqlite-file", *make_sqlite_file(), rounds);
  time_backend("postgres", *make_postgres(), rounds);
}
