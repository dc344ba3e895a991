// Replicas that converge: three hosts on one PostgreSQL database (one of them
// with two workers), chats flowing to all of them, while configuration
// versions that add, change and delete chatbots are published, a burst of
// twenty among them, and one host's database connections are cut. Every host
// must serve the newest version within a bounded time, and a deleted chatbot
// must not answer on a host that reports the version without it.
//
// The time from a publish to the last host's switch is printed for the
// benchmark notes; it is bounded here, never asserted to be fast.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "test_database.hpp"

namespace chat_host_e2e {
namespace {

using Clock = std::chrono::steady_clock;

json bot(const std::string& answer) {
  return {{"pipeline",
           {{"type", "template"},
            {"config",
             {{"pipeline_preset_id", "replica-v1"},
              {"assistant_name", "Replica"},
              {"prompt_template", {{"system", "-"}, {"user", "{message}"}, {"answer", answer}}},
              {"supported_models", {{"small", {{"model_id", "small"}, {"name", "small"}}}}}}},
            {"prompt_builder_catalogs", nullptr},
            {"lmrp_catalogs", nullptr}}}};
}

json configuration(const json& chatbots) {
  return {{"chatbots", chatbots},
          {"user_chatbots", json::object()},
          {"plugin_modules", host_modules()}};
}

// The configuration versions a host's metrics page gives, per worker ("" for
// a host of one process).
std::map<std::string, long> served_versions(const std::string& page) {
  static const std::regex series(R"re(\nvora_config_version(?:\{worker="(\d+)"\})? (\d+)\n)re");
  std::map<std::string, long> out;
  for (std::sregex_iterator it(page.begin(), page.end(), series), end; it != end; ++it) {
    out[(*it)[1].str()] = std::stol((*it)[2].str());
  }
  return out;
}

class Replicas : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("VORA_TEST_POSTGRES_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "VORA_TEST_POSTGRES_URL is not set";
    database_ = std::make_unique<chat_host_test::TestDatabase>(url, "vora_replicas");
    write_json(dir_ / "config.json", configuration({{"alpha", bot("alpha: {message}")}}));
    // The first host publishes its file as version 1; the others start from it.
    start("replica_a", {"--publish-config"});
    start("replica_b", {});
    start("replica_c", {"--workers", "2"});
    workers_ = {1, 1, 2};
  }

  void start(const std::string& name, std::vector<std::string> args) {
    args.insert(args.end(), {"--database-url", database_->url()});
    // libpq names each connection after the host, so that a test can cut one host's.
    hosts_.push_back(std::make_unique<TestHost>(
        dir_ / "config.json", std::vector<std::string>{"PGAPPNAME=" + name}, args));
    ASSERT_TRUE(hosts_.back()->started()) << hosts_.back()->process().err();
  }

  // Publishes `chatbots` through host `via`, waits for every host to serve
  // it, and gives the time from the request to the last host's switch.
  std::chrono::milliseconds publish_and_wait(std::size_t via, const json& chatbots) {
    const auto start = Clock::now();
    return wait_for_everyone(publish(via, chatbots), start);
  }

  // Publishes `chatbots` through host `via`; the version it was stored as.
  long publish(std::size_t via, const json& chatbots) {
    const Reply reply =
        hosts_[via]->admin(http::verb::post, "/admin/config", configuration(chatbots).dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.doc.value("version", 0L);
  }

  // Waits until every worker of every host serves `version`; the time it took
  // the last one, from `start`.
  std::chrono::milliseconds wait_for_everyone(long version, Clock::time_point start) {
    const auto deadline = start + 20s;
    std::vector<std::set<std::string>> switched(hosts_.size());
    for (;;) {
      bool all = true;
      for (std::size_t i = 0; i < hosts_.size(); ++i) {
        if (switched[i].size() == workers_[i]) continue;
        // Through a shared port a scrape reaches one worker; a few reach them all.
        for (const auto& [worker, served] :
             served_versions(http_request(hosts_[i]->port(), http::verb::get, "/metrics").body)) {
          if (served >= version) switched[i].insert(worker);
        }
        all = all && switched[i].size() == workers_[i];
      }
      if (all) break;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "not every host serves version " << version << " after 20 s";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  std::unique_ptr<chat_host_test::TestDatabase> database_;
  TempDir dir_{"vora_replicas_e2e_"};
  std::vector<std::unique_ptr<TestHost>> hosts_;
  std::vector<std::size_t> workers_;
};

TEST_F(Replicas, ConvergeOnEveryPublishedVersion) {
  wait_for_everyone(1, Clock::now());

  // Chats flow to every host throughout, bounded in count and time.
  std::atomic<bool> stop{false};
  std::atomic<int> chats{0};
  std::atomic<int> failed{0};
  std::thread traffic([&] {
    const auto until = Clock::now() + 120s;
    for (int i = 0; !stop && i < 100000 && Clock::now() < until; ++i) {
      const int port = hosts_[static_cast<std::size_t>(i) % hosts_.size()]->port();
      const Reply reply = http_request(port, http::verb::post, "/chatbots/alpha/models/small/chat",
                                       json{{"message", "hi"}}.dump());
      ++chats;
      if (reply.status != 200) {
        ++failed;
        std::fprintf(stderr, "chat failed: %u %s\n", reply.status, reply.body.c_str());
      }
    }
  });

  std::vector<std::chrono::milliseconds> switches;
  // A chatbot added, then changed.
  switches.push_back(
      publish_and_wait(1, {{"alpha", bot("alpha: {message}")}, {"beta", bot("beta one")}}));
  switches.push_back(
      publish_and_wait(0, {{"alpha", bot("alpha: {message}")}, {"beta", bot("beta two")}}));
  for (auto& host : hosts_) {
    const Reply reply = host->chat("beta", "small", "x");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.doc.value("answer", ""), "beta two");
  }

  // A burst of twenty: the hosts may skip some, never the last.
  long last = 0;
  auto burst_end = Clock::now();
  for (int i = 0; i < 20; ++i) {
    burst_end = Clock::now();
    last = publish(static_cast<std::size_t>(i) % 2, {{"alpha", bot("alpha: {message}")},
                                                     {"beta", bot("beta two")},
                                                     {"gamma", bot("gamma " + std::to_string(i))}});
  }
  switches.push_back(wait_for_everyone(last, burst_end));

  // One host's database connections are cut; what is published meanwhile
  // reaches it when it is back.
  {
    pqxx::connection admin(database_->url());
    pqxx::nontransaction tx(admin);
    const pqxx::result cut = tx.exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
        "'replica_b'");
    EXPECT_GE(cut.size(), 1u);
  }
  switches.push_back(
      publish_and_wait(0, {{"alpha", bot("alpha: {message}")}, {"beta", bot("beta three")}}));

  // A delete: once a host reports the version, the chatbot is gone there.
  const auto delete_start = Clock::now();
  const long deleted = publish(2, {{"alpha", bot("alpha: {message}")}});
  switches.push_back(wait_for_everyone(deleted, delete_start));
  for (auto& host : hosts_) {
    for (int i = 0; i < 4; ++i) {  // with workers, more than one of them answers
      EXPECT_EQ(host->chat("beta", "small", "x").status, 404);
    }
  }

  // A broken version is refused by the host that would publish it and never
  // reaches the others.
  const Reply broken = hosts_[0]->admin(
      http::verb::post, "/admin/config",
      configuration({{"alpha", bot("alpha")}, {"bad", {{"pipeline", {{"type", "nope"}}}}}}).dump());
  EXPECT_EQ(broken.status, 422) << broken.body;
  // Nor is one with a credential written into it: the database would keep it.
  json with_secret = bot("alpha");
  with_secret["pipeline"]["config"]["supported_models"]["small"]["model_env_kwargs"] = {
      {"credentials", "sk-written-in-" + random_hex(8)}};
  const Reply secret = hosts_[1]->admin(http::verb::post, "/admin/config",
                                        configuration({{"alpha", with_secret}}).dump());
  EXPECT_EQ(secret.status, 422) << secret.body;
  EXPECT_NE(secret.body.find("credentials_env"), std::string::npos) << secret.body;
  EXPECT_EQ(secret.body.find("sk-written-in-"), std::string::npos) << "the answer repeats it";
  for (auto& host : hosts_) {
    EXPECT_EQ(served_versions(http_request(host->port(), http::verb::get, "/metrics").body)
                  .begin()
                  ->second,
              deleted);
  }

  stop = true;
  traffic.join();
  EXPECT_EQ(failed.load(), 0) << "of " << chats.load() << " chats";
  EXPECT_GT(chats.load(), 0);

  std::sort(switches.begin(), switches.end());
  std::printf(
      "publish to the last host's switch over %zu publishes: median %lld ms, max %lld ms "
      "(%d chats meanwhile)\n",
      switches.size(), static_cast<long long>(switches[switches.size() / 2].count()),
      static_cast<long long>(switches.back().count()), chats.load());
  for (auto& host : hosts_) {
    EXPECT_EQ(host->log_lines_with("Following configuration versions stopped"), "");
  }
}

// The log names a configuration version as a sentence starts: what the
// publishing host checks is "the configuration to publish", what a host
// started later reads is "configuration version N".
TEST(ReplicaStartUp, TheLogNamesTheVersionItServes) {
  const char* url = std::getenv("VORA_TEST_POSTGRES_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "VORA_TEST_POSTGRES_URL is not set";
  const chat_host_test::TestDatabase database(url, "vora_version_log");
  const TempDir dir("vora_version_log_");
  json alpha = bot("alpha: {message}");
  alpha["pipeline"]["config"]["supported_models"]["small"]["model_env_kwargs"] = {
      {"credentials_env", "VORA_VERSION_LOG_NEVER_SET"}};
  write_json(dir / "config.json", configuration({{"alpha", alpha}}));
  const std::string missing =
      ": chatbot `alpha` model `small`: model_env_kwargs.credentials_env: variable "
      "`VORA_VERSION_LOG_NEVER_SET` is not set; the model runs without credentials\n";

  TestHost publisher(dir / "config.json", {},
                     {"--database-url", database.url(), "--publish-config"});
  ASSERT_TRUE(publisher.started()) << publisher.process().err();
  TestHost follower(dir / "config.json", {}, {"--database-url", database.url()});
  ASSERT_TRUE(follower.started()) << follower.process().err();
  const std::string published = publisher.process().err();
  const std::string followed = follower.process().err();
  EXPECT_NE(published.find("The configuration to publish" + missing), std::string::npos)
      << published;
  EXPECT_NE(published.find("Configuration read: configuration version 1\n"), std::string::npos)
      << published;
  EXPECT_NE(followed.find("] Configuration version 1" + missing), std::string::npos) << followed;
  EXPECT_NE(followed.find("Configuration read: configuration version 1\n"), std::string::npos)
      << followed;
}

}  // namespace
}  // namespace chat_host_e2e
