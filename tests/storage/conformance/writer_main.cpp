// Helper of the conformance suite: opens a storage and writes conversations of
// kBatch messages (each batch one save_message) in a loop, printing "batch N"
// after each, until it is killed or has written kMaxBatches.
//   storage_writer sqlite FILE
//   storage_writer postgres SCHEMA      (server: VORA_TEST_POSTGRES_URL)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vora_plugin/storage/postgres_storage.hpp"
#include "vora_plugin/storage/sqlite_storage.hpp"
#include "writer_protocol.hpp"

using namespace vora_plugin;
using namespace vora_plugin::storage;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: storage_writer sqlite FILE | postgres SCHEMA\n");
    return 2;
  }
  const std::string kind = argv[1];
  std::unique_ptr<BaseChatHistoryStorage> storage;
  if (kind == "sqlite") {
    storage = std::make_unique<SqliteStorage>(SqliteOptions{argv[2]});
  } else {
    PostgresOptions options = PostgresOptions::from_environment("VORA_TEST_POSTGRES_URL");
    options.schema = argv[2];
    storage = std::make_unique<PostgresStorage>(options);
  }
  for (int batch = 0; batch < testing::kMaxBatches; ++batch) {
    const Value conversation = storage->create_conversation(testing::kWriterUser, "batch", "bot");
    List messages;
    for (int i = 0; i < testing::kBatch; ++i) {
      messages.push_back(
          Map{{"role", i % 2 == 0 ? "USER" : "AI"}, {"content", testing::batch_content(batch, i)}});
    }
    storage->save_message(testing::kWriterUser, conversation.object_as<storage::Conversation>()->id,
                          messages, std::nullopt);
    std::printf("batch %d\n", batch);
    std::fflush(stdout);
  }
  return 0;
}
