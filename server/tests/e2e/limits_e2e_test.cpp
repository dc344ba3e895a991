// End-to-end tests of the limits: keys issued with limits, requests and
// tokens per minute held across the workers of one host (one SQLite file) and
// across three hosts on one PostgreSQL database (VORA_TEST_POSTGRES_URL;
// skipped when unset), the 429s and their headers, and the storage quota of a
// conversation's turns, which stores nothing for a refused turn.
#include <atomic>
#include <latch>
#include <thread>

#include "e2e_support.hpp"
#include "test_database.hpp"

namespace {

using namespace chat_host_e2e;

// One way to run the hosts, and the value each Limits test is run with. The name becomes the last
// part of the test's name, so GoogleTest allows only letters, digits and underscores in it.
struct Layout {
  const char* name;
  bool postgres;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Layout's namespace.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

// Whole minutes since the Unix epoch: 125 seconds gives 2. Tests read it before and after their
// requests, and two equal readings mean that no minute ended in between.
std::int64_t unix_minute() {
  return std::chrono::duration_cast<std::chrono::minutes>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits out the last seconds of a minute (at most 8 s), so that a short run
// of requests usually falls in one window; the checks allow for two anyway.
void away_from_minute_end() {
  // 80 polls of 100 ms make up the 8 seconds from second 52 to the end of the minute. Started at
  // second 57, the loop returns about 3 seconds later, when the remainder falls back to 0.
  for (int i = 0; i < 80; ++i) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    if (std::chrono::duration_cast<std::chrono::seconds>(now).count() % 60 < 52) return;
    std::this_thread::sleep_for(100ms);
  }
}

// Holds the configuration, database and hosts of one test. A test that needs limits in the
// configuration must change config_ before it calls start(), which writes the file that the hosts
// are given.
class Limits : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    // A new user for each test, so that requests and keys counted by user do not mix with those of
    // another test.
    user_ = "limited-" + random_hex(8);
    config_ = {{"chatbots",
                {{"local", {{"pipeline", local_template_pipeline()}}},
                 {"quota", {{"pipeline", local_template_pipeline()}}}}},
               {"user_chatbots", {{user_, {"local", "quota"}}}},
               {"plugin_modules", host_modules()}};
    if (GetParam().postgres) {
      const char* url = std::getenv("VORA_TEST_POSTGRES_URL");
      // Skipping in SetUp also keeps the test body from running, so start() never meets a null
      // database_ in the PostgreSQL layout.
      if (url == nullptr || *url == '\0') GTEST_SKIP() << "VORA_TEST_POSTGRES_URL is not set";
      database_ = std::make_unique<chat_host_test::TestDatabase>(url, "vora_limits");
    }
  }

  // The hosts: three on the database, or one of three workers on a SQLite file.
  void start() {
    write_json(dir_ / "config.json", config_);
    if (GetParam().postgres) {
      // Each host is started on its own with the same URL, so what the three know of each other's
      // counts has to pass through this database.
      for (int i = 0; i < 3; ++i) add_host({"--database-url", database_->url()});
    } else {
      add_host({"--data-dir", (dir_ / "data").string(), "--workers", "3"});
      // Started is not enough here: the requests are meant to meet three workers, so the test
      // waits until the host logs that all of them are ready.
      ASSERT_TRUE(hosts_[0]->process().wait_for_log("All 3 workers are ready", 30s))
          << hosts_[0]->process().err();
    }
  }
  void add_host(const std::vector<std::string>& args) {
    // The host is stored before it is checked, so that the failure message can still read what the
    // process wrote.
    hosts_.push_back(
        std::make_unique<TestHost>(dir_ / "config.json", std::vector<std::string>{}, args));
    ASSERT_TRUE(hosts_.back()->started()) << hosts_.back()->process().err();
  }

  // Makes a key for user_ and returns the headers that carry it. Null limits leave the member out
  // of the request, and the answer must then list exactly the four known limits, all null. On a
  // failed request the headers come back empty; the failure is recorded with EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  Headers issue(const json& limits) {
    json body = {{"user", user_}};
    if (!limits.is_null()) body["limits"] = limits;
    const Reply issued = hosts_[0]->admin(http::verb::post, "/admin/keys", body.dump());
    EXPECT_EQ(issued.status, 201) << issued.body;
    if (issued.status != 201) return {};
    if (limits.is_null()) {
      const json none = {{"requests_per_minute", nullptr},
                         {"tokens_per_minute", nullptr},
                         {"tokens_per_day", nullptr},
                         {"storage_bytes", nullptr}};
      EXPECT_EQ(issued.doc.at("limits"), none);
    }
    return bearer(issued.doc.at("key").get<std::string>());
  }

  // Sends one chat completion. The host index wraps around: with three hosts, index 4 goes to host
  // 1, while in the SQLite layout each index ends at the single host and the test does not choose
  // the worker.
  Reply complete(std::size_t host, const Headers& key, const std::string& text = "hello") {
    return http_request(
        hosts_[host % hosts_.size()]->port(), http::verb::post, "/v1/chat/completions",
        json{{"model", "local/small"}, {"messages", {{{"role", "user"}, {"content", text}}}}}
            .dump(),
        key);
  }

  // Members are destroyed in reverse order, so the hosts go first, then the database, and last the
  // directory with their configuration and data. Keep this order when adding members.
  TempDir dir_{"vora_limits_e2e_"};
  std::string user_;
  json config_;
  std::unique_ptr<chat_host_test::TestDatabase> database_;
  std::vector<std::unique_ptr<TestHost>> hosts_;
};

// What every 429 of a rate limit carries.
void expect_rate_refusal(const Reply& reply, const std::string& kind, int limit) {
  EXPECT_EQ(reply.status, 429) << reply.body;
  // Stops before the lookups below index into something that is no object. ASSERT leaves only this
  // function; the calling test goes on.
  ASSERT_TRUE(reply.doc.is_object()) << reply.body;
  // The kind, "requests" or "tokens", is the error type and also the ending of the three
  // x-ratelimit header names checked below.
  EXPECT_EQ(reply.doc["error"]["type"], kind) << reply.body;
  EXPECT_EQ(reply.doc["error"]["code"], "rate_limit_exceeded") << reply.body;
  // atoi turns a missing or non-numeric header into 0, which the lower bound then catches. The
  // upper bound holds because a window of one minute ends within 60 seconds.
  const int retry = std::atoi(reply.header(http::field::retry_after).c_str());
  EXPECT_GE(retry, 1) << reply.header(http::field::retry_after);
  EXPECT_LE(retry, 60) << reply.header(http::field::retry_after);
  EXPECT_EQ(reply.header("x-ratelimit-limit-" + kind), std::to_string(limit));
  EXPECT_EQ(reply.header("x-ratelimit-remaining-" + kind), "0");
  EXPECT_NE(reply.header("x-ratelimit-reset-" + kind).find('s'), std::string::npos)
      << reply.header("x-ratelimit-reset-" + kind);
}

TEST_P(Limits, RequestsPerMinuteOfAKeyHoldOverEveryProcess) {
  start();
  // Six senders with 8 requests each make 48. Even if a minute ends midway and two windows admit
  // 20 each, 8 requests must still be refused.
  constexpr int kLimit = 20;
  constexpr int kSenders = 6;
  constexpr int kEach = 8;
  const Headers key = issue({{"requests_per_minute", kLimit}});
  const Headers unlimited = issue(nullptr);
  away_from_minute_end();
  // Has to be read before the first request, or a minute that ends early in the run would not be
  // counted as a window.
  const std::int64_t first_minute = unix_minute();
  // Sized before the threads start, so nothing is reallocated under them. Each sender writes only
  // its own slots, sender 2 for example 16 to 23, and so no lock is needed.
  std::vector<Reply> replies(kSenders * kEach);
  {
    // Holds each sender until all six have arrived, so that their requests overlap and compete for
    // the same count. The threads are joined before the latch leaves its scope.
    std::latch go(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      // The sender's number is captured by value because the loop goes on changing it; the rest is
      // captured by reference and outlives the join.
      senders.emplace_back([&, s] {
        go.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          replies[static_cast<std::size_t>(s * kEach + i)] =
              complete(static_cast<std::size_t>(s), key);
        }
      });
    }
    for (std::thread& sender : senders) sender.join();
  }
  // Counts the minutes touched: 1 if none ended during the run, 2 if one did, which raises the
  // most that may be admitted from 20 to 40.
  const std::int64_t windows = unix_minute() - first_minute + 1;
  int admitted = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 200) {
      ++admitted;
      EXPECT_EQ(reply.header("x-ratelimit-limit-requests"), std::to_string(kLimit));
      EXPECT_FALSE(reply.header("x-ratelimit-remaining-requests").empty());
      EXPECT_FALSE(reply.header("x-ratelimit-reset-requests").empty());
    } else {
      expect_rate_refusal(reply, "requests", kLimit);
    }
  }
  // The counter is shared and a reservation never passes the limit: no
  // tolerance above it. Below it a process may hold a reservation unspent.
  EXPECT_LE(admitted, kLimit * windows) << "over " << windows << " window(s)";
  // Catches hosts that refuse far too early; 10 of the 20 leaves room for what was reserved but
  // not used.
  EXPECT_GE(admitted, kLimit / 2);
  // Another key of the same user is not held to this key's limit.
  const Reply other = complete(1, unlimited);
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_TRUE(other.header("x-ratelimit-limit-requests").empty());
  // The host's own chat route counts against the same key.
  if (windows == 1 && unix_minute() == first_minute) {
    const Reply own =
        http_request(hosts_[0]->port(), http::verb::post, "/chatbots/local/models/small/chat",
                     json{{"message", "hi"}}.dump(), key);
    // The minute is read again after the reply, since it may have ended during the request, and a
    // new window would rightly admit it.
    if (unix_minute() == first_minute) {
      EXPECT_EQ(own.status, 429) << own.body;
      EXPECT_FALSE(own.header(http::field::retry_after).empty());
      EXPECT_NE(own.error().find("requests per min"), std::string::npos) << own.body;
    }
  }
}

TEST_P(Limits, StreamedAnswersCarryTheHeadersToo) {
  start();
  // No limit on tokens per minute is set, so the token headers have only the daily limit to
  // report.
  const Headers key = issue({{"requests_per_minute", 1000}, {"tokens_per_day", 100000}});
  const Reply streamed = http_request(hosts_[0]->port(), http::verb::post, "/v1/chat/completions",
                                      json{{"model", "local/small"},
                                           {"stream", true},
                                           {"messages", {{{"role", "user"}, {"content", "hello"}}}}}
                                          .dump(),
                                      key);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;
  EXPECT_EQ(streamed.header("x-ratelimit-limit-requests"), "1000");
  EXPECT_EQ(streamed.header("x-ratelimit-limit-tokens"), "100000");
  const Reply created = http_request(hosts_[0]->port(), http::verb::post, "/v1/conversations",
                                     json{{"chatbot", "local"}, {"model", "small"}}.dump(), key);
  ASSERT_EQ(created.status, 201) << created.body;
  const Reply turn =
      http_request(hosts_[0]->port(), http::verb::post,
                   "/v1/conversations/" + created.doc.at("id").get<std::string>() + "/messages",
                   json{{"content", "hello"}, {"stream", true}}.dump(), key);
  ASSERT_EQ(turn.status, 200) << turn.body;
  EXPECT_EQ(turn.header("x-ratelimit-limit-requests"), "1000");
  const int remaining = std::atoi(turn.header("x-ratelimit-remaining-requests").c_str());
  // What the other processes reserved (50 at a time for this limit) counts as used.
  EXPECT_GE(remaining, 1000 - 3 * 50);
  // The turn itself must have been counted, so the full 1000 may not remain. With three processes
  // holding 50 each, the bound above works out to 850.
  EXPECT_LT(remaining, 1000);
}

TEST_P(Limits, ARefusedTurnStoresNothing) {
  // Set for the whole host and not on the key, which is issued without limits. That is why the
  // refusal below has to name the user.
  config_["limits"] = {{"requests_per_minute", 2}};
  start();
  const Headers key = issue(nullptr);
  const Reply created = http_request(hosts_[0]->port(), http::verb::post, "/v1/conversations",
                                     json{{"chatbot", "local"}, {"model", "small"}}.dump(), key);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string target = "/v1/conversations/" + created.doc.at("id").get<std::string>();
  away_from_minute_end();
  const std::int64_t minute = unix_minute();
  std::vector<Reply> turns;
  for (int i = 0; i < 3; ++i) {
    // With three hosts each turn goes to a different one, so the host that must refuse the third
    // has served neither of the first two turns.
    turns.push_back(http_request(hosts_[static_cast<std::size_t>(i) % hosts_.size()]->port(),
                                 http::verb::post, target + "/messages",
                                 json{{"content", "turn " + std::to_string(i)}}.dump(), key));
  }
  // In a new minute the count starts again and the third turn could be admitted, so the run would
  // prove nothing.
  if (unix_minute() != minute) GTEST_SKIP() << "a minute ended during the turns";
  // Both turns must pass at a limit of 2, so creating the conversation just before is expected not
  // to count as a request.
  EXPECT_EQ(turns[0].status, 200) << turns[0].body;
  EXPECT_EQ(turns[1].status, 200) << turns[1].body;
  expect_rate_refusal(turns[2], "requests", 2);
  EXPECT_NE(turns[2].doc["error"]["message"].get<std::string>().find("user `" + user_ + "`"),
            std::string::npos)
      << turns[2].body;
  const Reply messages =
      http_request(hosts_[0]->port(), http::verb::get, target + "/messages", "", key);
  ASSERT_EQ(messages.status, 200) << messages.body;
  // Two admitted turns with a question and an answer each.
  ASSERT_EQ(messages.doc.at("data").size(), 4u) << messages.body;
  for (const json& message : messages.doc.at("data")) {
    EXPECT_EQ(message.at("content").get<std::string>().find("turn 2"), std::string::npos);
  }
}

// A turn in a conversation this process knows checks an unlimited key in its
// one storage trip; a key with limits must still be held to them.
TEST_P(Limits, AKeysLimitsHoldTurnsInAConversationTheHostKnows) {
  start();
  // Here the limit sits on the key itself, and all three turns go to the host that created the
  // conversation, unlike the test above, which spreads them out.
  const Headers key = issue({{"requests_per_minute", 2}});
  const Reply created = http_request(hosts_[0]->port(), http::verb::post, "/v1/conversations",
                                     json{{"chatbot", "local"}, {"model", "small"}}.dump(), key);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string target = "/v1/conversations/" + created.doc.at("id").get<std::string>();
  away_from_minute_end();
  const std::int64_t minute = unix_minute();
  std::vector<Reply> turns;
  for (int i = 0; i < 3; ++i) {
    turns.push_back(http_request(hosts_[0]->port(), http::verb::post, target + "/messages",
                                 json{{"content", "again " + std::to_string(i)}}.dump(), key));
  }
  if (unix_minute() != minute) GTEST_SKIP() << "a minute ended during the turns";
  EXPECT_EQ(turns[0].status, 200) << turns[0].body;
  EXPECT_EQ(turns[1].status, 200) << turns[1].body;
  expect_rate_refusal(turns[2], "requests", 2);
}

TEST_P(Limits, TokensAreChargedAfterTheAnswerAndRefuseTheNextRequest) {
  start();
  const Headers key = issue({{"tokens_per_minute", 5}, {"tokens_per_day", 1000}});
  away_from_minute_end();
  const std::int64_t minute = unix_minute();
  // Admitted although it costs more than the 5 tokens allowed: the cost is only known once the
  // answer exists, so the limit takes effect from the next request on.
  const Reply first = complete(0, key, "a question long enough to take more than five tokens");
  ASSERT_EQ(first.status, 200) << first.body;
  // Of the two token limits, 5 a minute and 1000 a day, the headers report the one for the minute.
  // The 5 remaining show the state before this answer was charged.
  EXPECT_EQ(first.header("x-ratelimit-limit-tokens"), "5");
  EXPECT_EQ(first.header("x-ratelimit-remaining-tokens"), "5");
  // The rest of the test depends on this: had the answer cost 5 tokens or fewer, the requests
  // below would not have to be refused.
  ASSERT_GT(first.doc["usage"]["total_tokens"].get<int>(), 5) << first.body;
  // Every other process reads the count it charged (at most a second old).
  std::this_thread::sleep_for(1100ms);
  // Asks each of the three PostgreSQL hosts once, including two that did not serve the first
  // request. In the SQLite layout all three requests go to the one host.
  for (std::size_t host = 0; host < 3; ++host) {
    const Reply next = complete(host, key);
    // Checked before the refusal is, because a request that lands in the next minute is rightly
    // admitted.
    if (unix_minute() != minute) GTEST_SKIP() << "a minute ended during the requests";
    expect_rate_refusal(next, "tokens", 5);
    EXPECT_NE(next.doc["error"]["message"].get<std::string>().find("tokens per min"),
              std::string::npos)
        << next.body;
  }
}

TEST_P(Limits, AStorageQuotaRefusesATurnThatWouldPassItAndStoresNothing) {
  // Only the chatbot "quota" gets this limit; "local" stays without one for the comparison at the
  // end.
  config_["chatbots"]["quota"]["limits"] = {{"storage_bytes", 100}};
  start();
  const Headers key = issue(nullptr);
  const Reply created = http_request(hosts_[0]->port(), http::verb::post, "/v1/conversations",
                                     json{{"chatbot", "quota"}, {"model", "small"}}.dump(), key);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string target = "/v1/conversations/" + created.doc.at("id").get<std::string>();
  const auto turn = [&](const std::string& text) {
    return http_request(hosts_[0]->port(), http::verb::post, target + "/messages",
                        json{{"content", text}}.dump(), key);
  };
  // 30 bytes and the answer "Local answer to " + them: 76 of 100 stored.
  ASSERT_EQ(turn(std::string(30, 'a')).status, 200);
  // 76 stored bytes and 30 new ones make 106, more than the quota of 100.
  const Reply over = turn(std::string(30, 'b'));
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_EQ(over.doc["error"]["type"], "insufficient_quota") << over.body;
  EXPECT_EQ(over.doc["error"]["code"], "insufficient_quota") << over.body;
  // Waiting does not free storage, so unlike a rate limit this refusal tells the client not to
  // retry and gives no time to wait.
  EXPECT_EQ(over.header("x-should-retry"), "false");
  EXPECT_TRUE(over.header(http::field::retry_after).empty());
  EXPECT_NE(over.doc["error"]["message"].get<std::string>().find("storage quota"),
            std::string::npos)
      << over.body;
  // 76 + 24 is exactly 100, so reaching the quota is allowed. It also shows that the refused 30
  // bytes were not counted, and that only the question is measured beforehand: the 40 bytes of its
  // answer take the total to 140.
  const Reply fits = turn(std::string(24, 'c'));
  EXPECT_EQ(fits.status, 200) << fits.body;
  const Reply messages =
      http_request(hosts_[0]->port(), http::verb::get, target + "/messages", "", key);
  ASSERT_EQ(messages.status, 200) << messages.body;
  EXPECT_EQ(messages.doc.at("data").size(), 4u) << messages.body;
  // Another chatbot of the user is not held to this chatbot's quota.
  const Reply elsewhere = http_request(hosts_[0]->port(), http::verb::post, "/v1/conversations",
                                       json{{"chatbot", "local"}, {"model", "small"}}.dump(), key);
  ASSERT_EQ(elsewhere.status, 201);
  // 200 bytes would alone exceed the quota of 100 if it applied to this chatbot.
  const Reply free_turn =
      http_request(hosts_[0]->port(), http::verb::post,
                   "/v1/conversations/" + elsewhere.doc.at("id").get<std::string>() + "/messages",
                   json{{"content", std::string(200, 'd')}}.dump(), key);
  EXPECT_EQ(free_turn.status, 200) << free_turn.body;
}

TEST_P(Limits, KeysListTheirLimitsAndRefuseUnknownOnes) {
  start();
  struct Case {
    json limits;
    int status;
    // Text the error must contain; empty for the case that succeeds.
    std::string says;
  };
  // Zero is a valid limit and distinct from no limit. The other cases are an unknown name, a
  // negative number, a number given as a string, and an array in place of an object.
  const Case cases[] = {
      {{{"requests_per_minute", 60}, {"storage_bytes", 0}}, 201, ""},
      {{{"requests_per_hour", 60}}, 400, "unknown limit `requests_per_hour`"},
      {{{"tokens_per_day", -1}}, 400, "limits.tokens_per_day must be a whole number"},
      {{{"tokens_per_minute", "10"}}, 400, "limits.tokens_per_minute must be a whole number"},
      {json::array({1}), 400, "\"limits\" must be an object"},
  };
  for (const Case& c : cases) {
    const Reply reply = hosts_[0]->admin(http::verb::post, "/admin/keys",
                                         json{{"user", user_}, {"limits", c.limits}}.dump());
    EXPECT_EQ(reply.status, c.status) << c.limits << ": " << reply.body;
    if (!c.says.empty()) {
      EXPECT_NE(reply.error().find(c.says), std::string::npos) << reply.body;
    }
  }
  const Reply listed = hosts_[0]->admin(http::verb::get, "/admin/keys?user=" + user_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Just one key, from the first case: the refused requests must not have left any behind. This
  // relies on the test's own user and on no other key being issued here.
  ASSERT_EQ(listed.doc.at("data").size(), 1u) << listed.body;
  // Limits that were not given are listed as null, while the 0 stays 0. The parentheses keep the
  // macro from splitting the braces at their commas.
  EXPECT_EQ(listed.doc["data"][0]["limits"], (json{{"requests_per_minute", 60},
                                                   {"tokens_per_minute", nullptr},
                                                   {"tokens_per_day", nullptr},
                                                   {"storage_bytes", 0}}));
}

// Runs each Limits test once per layout, with the layout's name in place of the default index at
// the end of the test name.
INSTANTIATE_TEST_SUITE_P(Layouts, Limits,
                         ::testing::Values(Layout{"SqliteWorkers", false},
                                           Layout{"ThreePostgresHosts", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Needs no running host: for each case it starts the binary with --check-config, which must exit
// with a non-zero status and name the limit or the part that is wrong.
TEST(LimitsConfig, ACheckNamesAWrongLimit) {
  TempDir dir("vora_limits_config_");
  struct Case {
    // A null leaves that "limits" member out, so each case has just one wrong place: the whole
    // host or the chatbot.
    json host_limits;
    json chatbot_limits;
    std::string says;
  };
  // Errors of the host's limits begin with "limits:", those of a chatbot's with the chatbot's name
  // before it.
  const Case cases[] = {
      {{{"requests_per_hour", 1}}, nullptr, "limits: unknown limit \"requests_per_hour\""},
      {{{"tokens_per_day", -5}}, nullptr, "limits: tokens_per_day must be a whole number"},
      {nullptr, {{"storage_bytes", 1.5}}, "chatbot `local`: limits: storage_bytes must be"},
      {nullptr, "many", "chatbot `local`: limits: must be an object of limits"},
  };
  for (const Case& c : cases) {
    json config = {{"chatbots", {{"local", {{"pipeline", local_template_pipeline()}}}}},
                   {"user_chatbots", {{"u", {"local"}}}},
                   {"plugin_modules", host_modules()}};
    if (!c.host_limits.is_null()) config["limits"] = c.host_limits;
    if (!c.chatbot_limits.is_null()) config["chatbots"]["local"]["limits"] = c.chatbot_limits;
    // The same file is overwritten for each case, so the check has to run within the loop, after
    // the write.
    write_json(dir.path() / "config.json", config);
    HostProcess check({CHAT_HOST_BINARY, "--check-config", (dir.path() / "config.json").string()},
                      child_environment({}));
    EXPECT_NE(check.wait_for_exit(30s), 0) << c.says;
    // Both output streams are searched together, so the test does not depend on which one carries
    // the message.
    EXPECT_NE((check.out() + check.err()).find(c.says), std::string::npos)
        << c.says << "\n"
        << check.out() << check.err();
  }
}

}  // namespace
