// End-to-end test of one conversation written by several processes at once:
// four workers of one host on one SQLite file, and two hosts on one
// PostgreSQL database (VORA_TEST_POSTGRES_URL; skipped when unset). Messages
// arrive together, each with an e-mail address new to the conversation, so
// that the processes number new placeholders at the same moment; every
// message must read back with its own address, and no address may be lost.
#include <latch>
#include <set>
#include <thread>

#include "e2e_support.hpp"
#include "vora_plugin/storage/postgres_storage.hpp"
#include "vora_plugin/storage/sqlite_storage.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace {

using namespace chat_host_e2e;

struct Layout {
  const char* name;
  bool postgres;
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

constexpr int kWorkers = 4;
constexpr int kMessagesAtOnce = 12;
constexpr int kRounds = 2;

class SharedConversation : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    user_ = "shared-" + random_hex(8);
    const json local = local_template_pipeline();
    write_json(dir_ / "config.json", {{"chatbots", {{"local", {{"pipeline", local}}}}},
                                      {"user_chatbots", {{user_, {"local"}}}},
                                      {"plugin_modules", host_modules()}});
    if (GetParam().postgres) {
      const char* url = std::getenv("VORA_TEST_POSTGRES_URL");
      if (url == nullptr || *url == '\0') GTEST_SKIP() << "VORA_TEST_POSTGRES_URL is not set";
      url_ = url;
      for (int i = 0; i < 2; ++i) start({"--database-url", url_});
    } else {
      start({"--data-dir", (dir_ / "data").string(), "--workers", std::to_string(kWorkers)});
      ASSERT_TRUE(hosts_[0]->process().wait_for_log(
          "All " + std::to_string(kWorkers) + " workers are ready", 30s))
          << hosts_[0]->process().err();
    }
  }

  void start(const std::vector<std::string>& args) {
    hosts_.push_back(
        std::make_unique<TestHost>(dir_ / "config.json", std::vector<std::string>{}, args));
    ASSERT_TRUE(hosts_.back()->started()) << hosts_.back()->process().err();
  }

  // The conversation's mappings, read beside the hosts through a storage component.
  std::vector<std::shared_ptr<vora_plugin::storage::AnonymizerMapping>> mappings_of(
      const std::string& conversation) const {
    std::vector<vora_plugin::Value> values;
    if (GetParam().postgres) {
      vora_plugin::storage::PostgresOptions options;
      options.url = url_;
      options.pool_size = 1;
      values = vora_plugin::storage::PostgresStorage(options).get_mappings_by_conversation_id(
          conversation);
    } else {
      values = vora_plugin::storage::SqliteStorage(
                   vora_plugin::storage::SqliteOptions{(dir_ / "data" / "chat.sqlite3").string()})
                   .get_mappings_by_conversation_id(conversation);
    }
    std::vector<std::shared_ptr<vora_plugin::storage::AnonymizerMapping>> out;
    for (const vora_plugin::Value& value : values)
      out.push_back(value.object_as<vora_plugin::storage::AnonymizerMapping>());
    return out;
  }

  TempDir dir_{"vora_shared_conversation_e2e_"};
  std::string user_;
  std::string url_;
  std::vector<std::unique_ptr<TestHost>> hosts_;
};

TEST_P(SharedConversation, EveryMessageKeepsItsOwnPersonalData) {
  const Reply issued =
      hosts_[0]->admin(http::verb::post, "/admin/keys", json{{"user", user_}}.dump());
  ASSERT_EQ(issued.status, 201) << issued.body;
  const Headers key = bearer(issued.doc.at("key").get<std::string>());
  const Reply created =
      http_request(hosts_[0]->port(), http::verb::post, "/v1/conversations",
                   json{{"chatbot", "local"}, {"model", "small"}, {"title", "Shared"}}.dump(), key);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string target = "/v1/conversations/" + created.doc.at("id").get<std::string>();

  // Rounds of messages sent together, spread over the hosts; each holds an
  // address of its own.
  std::vector<std::string> texts;
  std::set<std::string> addresses;
  std::vector<Reply> replies(kRounds * kMessagesAtOnce);
  for (int round = 0; round < kRounds; ++round) {
    std::latch go(kMessagesAtOnce);
    std::vector<std::thread> senders;
    for (int i = 0; i < kMessagesAtOnce; ++i) {
      const std::string address = "user" + std::to_string(round) + "x" + std::to_string(i) + "." +
                                  random_hex(6) + "@example.org";
      addresses.insert(address);
      texts.push_back("Message " + std::to_string(round) + "/" + std::to_string(i) + ": write to " +
                      address + " please");
      const int port = hosts_[static_cast<std::size_t>(i) % hosts_.size()]->port();
      senders.emplace_back(
          [&, port, text = texts.back(),
           reply = &replies[static_cast<std::size_t>(round * kMessagesAtOnce + i)]] {
            go.arrive_and_wait();
            *reply = http_request(port, http::verb::post, target + "/messages",
                                  json{{"content", text}}.dump(), key);
          });
    }
    for (std::thread& sender : senders) sender.join();
  }

  // Each answer, as the user is shown it, holds the user's own address.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    ASSERT_EQ(replies[i].status, 200) << replies[i].body;
    EXPECT_EQ(replies[i].doc.at("choices").at(0).at("message").at("content"),
              "Local answer to " + texts[i]);
  }

  // Read back: every message and every answer exactly as it was written.
  const Reply listed =
      http_request(hosts_.back()->port(), http::verb::get, target + "/messages?limit=200", "", key);
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::multiset<std::string> read_back;
  for (const json& message : listed.doc.at("data"))
    read_back.insert(message.at("role").get<std::string>() + ": " +
                     message.at("content").get<std::string>());
  std::multiset<std::string> written;
  for (const std::string& text : texts) {
    written.insert("user: " + text);
    written.insert("assistant: Local answer to " + text);
  }
  EXPECT_EQ(read_back, written);

  // One placeholder per address, none lost and none standing for two.
  std::set<std::string> mapped;
  std::set<std::string> placeholders;
  for (const auto& mapping : mappings_of(created.doc.at("id").get<std::string>())) {
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->pii_type, "EMAIL_ADDRESS");
    mapped.insert(mapping->pii_value);
    placeholders.insert(mapping->anonymized_value);
  }
  EXPECT_EQ(mapped, addresses);
  EXPECT_EQ(placeholders.size(), addresses.size());
}

INSTANTIATE_TEST_SUITE_P(Processes, SharedConversation,
                         ::testing::Values(Layout{"SqliteWorkers", false},
                                           Layout{"PostgresHosts", true}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
