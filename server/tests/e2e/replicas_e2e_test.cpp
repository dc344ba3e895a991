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
    names_.push_back(name);
    args_.push_back(args);
    hosts_.push_back(launch(name, args));
    ASSERT_TRUE(hosts_.back()->started()) << hosts_.back()->process().err();
  }

  std::unique_ptr<TestHost> launch(const std::string& name, std::vector<std::string> args) {
    // The hosts share this machine and port 0, so each is named; libpq names
    // each connection after the host, so that a test can cut one host's.
    args.insert(args.end(), {"--database-url", database_->url(), "--instance", name});
    return std::make_unique<TestHost>(dir_ / "config.json",
                                      std::vector<std::string>{"PGAPPNAME=" + name}, args);
  }

  // Starts host `i` again, as its service manager would after it ended.
  void restart(std::size_t i) {
    hosts_[i] = launch(names_[i], args_[i]);
    ASSERT_TRUE(hosts_[i]->started()) << hosts_[i]->process().err();
  }

  // Stores a version as a host without the checks of this one would (or an
  // operator by hand), and tells the hosts of it.
  long insert_version(const std::string& document) {
    pqxx::connection admin(database_->url());
    pqxx::work tx(admin);
    const long version =
        tx.exec_params1(
              "INSERT INTO vora_config_versions (document, publisher) VALUES ($1, 'by hand') "
              "RETURNING version",
              document)[0]
            .as<long>();
    tx.exec_params("SELECT pg_notify('vora_config_versions', $1)", std::to_string(version));
    tx.commit();
    return version;
  }

  // What host `name` recorded of `version`, empty for nothing.
  std::string recorded(const std::string& name, long version) {
    pqxx::connection admin(database_->url());
    pqxx::read_transaction tx(admin);
    const pqxx::result rows = tx.exec_params(
        "SELECT state FROM vora_config_applied WHERE host = $1 AND version = $2", name, version);
    return rows.empty() ? std::string() : rows[0][0].as<std::string>();
  }

  // The version each worker of host `i` serves, once every worker serves the
  // same one; 0 when that takes more than 20 s.
  long served_by(std::size_t i) {
    const auto deadline = Clock::now() + 20s;
    std::map<std::string, long> seen;
    while (Clock::now() < deadline) {
      for (const auto& [worker, served] :
           served_versions(http_request(hosts_[i]->port(), http::verb::get, "/metrics").body)) {
        seen[worker] = served;
      }
      if (seen.size() == workers_[i]) {
        const long first = seen.begin()->second;
        if (std::all_of(seen.begin(), seen.end(), [&](const auto& s) { return s.second == first; }))
          return first;
      }
      std::this_thread::sleep_for(20ms);
    }
    return 0;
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
  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> args_;
  std::vector<std::size_t> workers_;
};

// How many lines of `text` hold `needle`.
std::size_t count_lines(const std::string& text, const std::string& needle) {
  const std::string lines = lines_with(text, needle);
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

json crashing_bot() {
  return {{"pipeline",
           {{"type", "faulty"},
            {"config",
             {{"pipeline_preset_id", "faulty"},
              {"fault", "abort_at_build"},
              {"supported_models", {{"small", {{"model_id", "small"}, {"name", "small"}}}}}}},
            {"prompt_builder_catalogs", nullptr},
            {"lmrp_catalogs", nullptr}}}};
}

TEST_F(Replicas, AVersionThatCrashesThemOrCannotBeReadIsSkippedWhenTheyStartAgain) {
  wait_for_everyone(1, Clock::now());
  json with_crash = configuration({{"alpha", bot("alpha: {message}")}, {"crashy", crashing_bot()}});
  with_crash["plugin_modules"].push_back("faulty_chat_plugin.so");

  // Published through a host, it is built in a process of its own first,
  // which it ends: the version is refused, and no host dies.
  const Reply refused = hosts_[0]->admin(http::verb::post, "/admin/config", with_crash.dump());
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.error().find("the process that built it was killed by signal 6 (SIGABRT)"),
            std::string::npos)
      << refused.body;
  {
    pqxx::connection admin(database_->url());
    pqxx::read_transaction tx(admin);
    EXPECT_EQ(tx.exec1("SELECT count(*) FROM vora_config_versions")[0].as<long>(), 1);
  }
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    EXPECT_EQ(hosts_[i]->process().wait_for_exit(0s), -1) << names_[i] << " ended";
    EXPECT_EQ(served_by(i), 1) << names_[i];
  }

  // Stored without being built first (by a host of an older release, or by
  // hand): every host applies it and dies.
  const long crashing = insert_version(with_crash.dump());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(hosts_[i]->process().wait_for_exit(30s), -1) << names_[i] << " still runs";
  }
  // The workers of the third are replaced; the replacements start from the
  // last version that was applied, as the two others do when started again.
  for (int i = 0; i < 500 && count_lines(hosts_[2]->process().err(),
                                         "did not finish applying on this host") < 2;
       ++i) {
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_GE(count_lines(hosts_[2]->process().err(), "did not finish applying on this host"), 2u);
  EXPECT_EQ(served_by(2), 1);
  for (std::size_t i = 0; i < 2; ++i) {
    restart(i);
    EXPECT_EQ(served_by(i), 1) << names_[i];
    const std::string log = hosts_[i]->process().err();
    EXPECT_EQ(count_lines(log, "Configuration version " + std::to_string(crashing) +
                                   " did not finish applying on this host (" + names_[i] +
                                   ") the last time: it is not applied here again"),
              1u)
        << log;
    EXPECT_EQ(count_lines(log, "Skipping configuration version " + std::to_string(crashing) +
                                   ": it failed on this host before: this host ended while "
                                   "applying it"),
              1u)
        << log;
    EXPECT_EQ(recorded(names_[i], crashing), "failed");
  }
  for (auto& host : hosts_) {
    const Reply reply = host->chat("alpha", "small", "x");
    EXPECT_EQ(reply.status, 200) << reply.body;
  }

  // A newest version that cannot even be read: the running hosts refuse it,
  // and one started again starts from the newest it can apply.
  const long unreadable = insert_version("{\"chatbots\": ");
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    for (int tries = 0;
         tries < 500 && recorded(names_[i] + (i == 2 ? " worker 1" : ""), unreadable) != "failed";
         ++tries) {
      std::this_thread::sleep_for(40ms);
    }
    EXPECT_EQ(served_by(i), 1) << names_[i];
  }
  hosts_[1]->process().signal(SIGTERM);
  ASSERT_EQ(hosts_[1]->process().wait_for_exit(30s), 0);
  restart(1);
  EXPECT_EQ(served_by(1), 1);
  const std::string log = hosts_[1]->process().err();
  EXPECT_EQ(count_lines(log, "Skipping configuration version " + std::to_string(unreadable) +
                                 ": it failed on this host before: "),
            1u)
      << log;
  EXPECT_EQ(count_lines(log,
                        "Starting from configuration version 1, the newest this host can "
                        "apply (skipped " +
                            std::to_string(unreadable) + ", " + std::to_string(crashing) + ")"),
            1u)
      << log;

  // A host that never saw either starts from the newest it can apply too.
  start("replica_d", {});
  workers_.push_back(1);
  EXPECT_EQ(served_by(3), 1);
  const std::string fresh = hosts_[3]->process().err();
  EXPECT_EQ(count_lines(fresh, "Skipping configuration version " + std::to_string(unreadable) +
                                   ": configuration version " + std::to_string(unreadable) +
                                   ": invalid JSON"),
            1u)
      << fresh;
  EXPECT_EQ(count_lines(fresh, "Skipping configuration version " + std::to_string(crashing) +
                                   ": host replica_"),
            1u)
      << fresh;
  EXPECT_EQ(count_lines(fresh, " ended while applying it"), 1u) << fresh;
  hosts_[3]->process().signal(SIGTERM);
  EXPECT_EQ(hosts_[3]->process().wait_for_exit(30s), 0);
  hosts_.pop_back();
  names_.pop_back();
  args_.pop_back();
  workers_.pop_back();

  // The way out: a version that works, published from any host.
  const long fixed = publish(0, {{"alpha", bot("alpha: {message}")}, {"beta", bot("beta")}});
  wait_for_everyone(fixed, Clock::now());
  for (auto& host : hosts_) {
    const Reply reply = host->chat("beta", "small", "x");
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_EQ(recorded(names_[0], fixed), "applied");
  EXPECT_EQ(recorded(names_[1], fixed), "applied");
}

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
