// Usage accounting end to end: the built host (SQLite), and two hosts on one
// throwaway PostgreSQL database, chatting through every chat route in front
// of the scripted model server; GET /admin/usage must give, per user, key,
// chatbot and model, exactly the sums of the `usage` the clients were
// answered, with errors counted and tokens marked reported or counted, and
// the metrics must show the tokens by chatbot and model only.
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e_support.hpp"
#include "test_database.hpp"

namespace chat_host_e2e {
namespace {

// SetUp starts the scripted model server from this directory, whose path comes from a compile-time
// macro.
const fs::path kTestData = CHAT_HOST_TEST_DATA;

// (user, key id, chatbot, model)
using Group = std::tuple<std::string, std::string, std::string, std::string>;
// Totals of one group. The defaulted comparison lets a test check two whole maps with a single
// EXPECT_EQ, so a missing or extra group fails as well as a wrong sum.
struct Sums {
  long prompt = 0;
  long completion = 0;
  long requests = 0;
  long errors = 0;
  bool operator==(const Sums&) const = default;
};
// GoogleTest finds this operator through the namespace of Sums and uses it to print readable
// totals when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Sums& s) {
  return out << "{prompt " << s.prompt << ", completion " << s.completion << ", requests "
             << s.requests << ", errors " << s.errors << "}";
}

// The usage of a streamed answer: its usage chunk's.
json stream_usage(const std::string& body) {
  // Stays null when no chunk carries usage, which the caller must check; complete() does so with
  // its is_object assertion.
  json usage;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    // A last line without a newline still counts: it ends where the body ends.
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    // The brace in the prefix passes over events that are not JSON objects, such as "data:
    // [DONE]". The text before the brace is six characters long, so substr(6) starts at the brace.
    if (line.rfind("data: {", 0) == 0) {
      // With exceptions turned off, a malformed chunk parses to a discarded value, which is not an
      // object and is skipped below.
      const json chunk = json::parse(line.substr(6), nullptr, false);
      // A chunk may carry "usage": null, so the key alone is not enough. If several chunks hold
      // usage, the last one wins.
      if (chunk.is_object() && chunk.contains("usage") && !chunk.at("usage").is_null()) {
        usage = chunk.at("usage");
      }
    }
    start = end + 1;
  }
  return usage;
}

// The name becomes the suffix of the test's name; the flag chooses between one host on a data
// directory and two hosts on one database.
struct Backend {
  std::string name;
  bool postgres;
};

// Each test sends requests through helpers that add the usage in every checked answer to
// expected_, then reads the hosts' own totals with stored() or stored_everywhere() and compares
// the two. Requests sent directly, without complete(), must be passed to expect_answer() by the
// test if they count as chats.
class Usage : public ::testing::TestWithParam<Backend> {
 protected:
  // The order matters: the storage comes first, then the model server, whose port goes into the
  // configuration, and the hosts last, since they are started on that file. A skip returns before
  // any process starts, and TearDown copes with the empty members.
  void SetUp() override {
    std::vector<std::string> storage;
    std::size_t hosts = 1;
    if (GetParam().postgres) {
      const char* url = std::getenv("VORA_TEST_POSTGRES_URL");
      if (url == nullptr || *url == '\0') GTEST_SKIP() << "VORA_TEST_POSTGRES_URL is not set";
      database_ = std::make_unique<chat_host_test::TestDatabase>(url, "vora_usage");
      storage = {"--database-url", database_->url()};
      hosts = 2;
    } else {
      storage = {"--data-dir", (dir_.path() / "data").string()};
    }
    // Kept so that a test can start another host on the same stored data.
    storage_args_ = storage;

    // The model server is told to expect the same random key that start() hands to the hosts as
    // SCRIPTED_KEY.
    upstream_ = std::make_unique<HostProcess>(
        std::vector<std::string>{"/usr/bin/env", "python3",
                                 (kTestData / "scripted_upstream.py").string()},
        child_environment({"UPSTREAM_EXPECTED_KEY=" + upstream_key_}));
    const int upstream_port = upstream_->wait_for_port(30s);
    ASSERT_NE(upstream_port, 0) << upstream_->err();
    write_json(dir_.path() / "config.json", configuration(upstream_port));
    for (std::size_t i = 0; i < hosts; ++i) {
      std::vector<std::string> args = storage;
      if (GetParam().postgres)
        args.insert(args.end(), {"--instance", "usage-" + std::to_string(i)});
      hosts_.push_back(start(args));
      ASSERT_TRUE(hosts_.back()->started()) << hosts_.back()->process().err();
    }
  }

  // Hosts stop before the model server they call, and before the database is dropped, which
  // happens later when the members are destroyed. Each started host must also exit with status 0
  // on SIGTERM.
  void TearDown() override {
    for (auto& host : hosts_) {
      if (!host || !host->started()) continue;
      host->process().signal(SIGTERM);
      EXPECT_EQ(host->process().wait_for_exit(30s), 0) << host->process().err();
    }
    hosts_.clear();
    upstream_.reset();
  }

  // Does not check that the host came up; callers assert started() themselves.
  std::unique_ptr<TestHost> start(const std::vector<std::string>& args) {
    return std::make_unique<TestHost>(dir_.path() / "config.json",
                                      std::vector<std::string>{"SCRIPTED_KEY=" + upstream_key_},
                                      args);
  }

  // Two chatbots: "upstream" calls the scripted server, with one model that answers, one that
  // fails and one that falls back to echo; "local" fills in a template and has no server address,
  // so its tokens cannot come from a model server's report.
  static json configuration(int upstream_port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(upstream_port) + "/v1";
    // The id is what clients put after the chatbot's name, while the name may differ: "broken" is
    // the id of the model named "status-500".
    const auto model = [&](const std::string& id, const std::string& name) {
      return json{{"model_id", id},
                  {"name", name},
                  {"model_kwargs", {{"base_url", base}, {"max_retries", 0}}},
                  {"model_env_kwargs", {{"credentials_env", "SCRIPTED_KEY"}}}};
    };
    json models = {{"echo", model("echo", "echo")}, {"broken", model("broken", "status-500")}};
    models["falls"] = model("falls", "status-503");
    models["falls"]["fallbacks"] = {"echo"};
    const json upstream = {{"pipeline",
                            {{"type", "openai_compatible"},
                             {"config",
                              {{"pipeline_preset_id", "upstream-v1"},
                               {"assistant_name", "Scripted"},
                               {"supported_models", models}}},
                             {"prompt_builder_catalogs", nullptr},
                             {"lmrp_catalogs", nullptr}}}};
    const json local = {
        {"pipeline",
         {{"type", "template"},
          {"config",
           {{"pipeline_preset_id", "local-v1"},
            {"assistant_name", "Local"},
            {"prompt_template",
             {{"system", "-"}, {"user", "{message}"}, {"answer", "Local answer to {message}"}}},
            {"supported_models", {{"small", {{"name", "small"}}}}}}},
          {"prompt_builder_catalogs", nullptr},
          {"lmrp_catalogs", nullptr}}}};
    // In nlohmann/json a braced list becomes an object only when every element is a pair starting
    // with a string. So "chatbots" is an object, while {"upstream", "local"} stays an array of two
    // names.
    return {{"chatbots", {{"upstream", upstream}, {"local", local}}},
            {"user_chatbots", {{"alice", {"upstream", "local"}}, {"bob", {"upstream", "local"}}}},
            {"plugin_modules", host_modules()}};
  }

  // Issues a key for the user: the key and its public id.
  std::pair<std::string, std::string> issue_key(const std::string& user) {
    // One host issues every key; the others learn of it through the shared database. The check is
    // an EXPECT because ASSERT macros need a function returning void.
    const Reply reply =
        hosts_[0]->admin(http::verb::post, "/admin/keys", json{{"user", user}}.dump());
    EXPECT_EQ(reply.status, 201) << reply.body;
    return {reply.doc.value("key", ""), reply.doc.value("key_id", "")};
  }

  // Waits (boundedly) until every host requires a key: one that learned
  // "no keys yet" asks the database again within a second.
  void await_keys_everywhere() {
    for (auto& host : hosts_) {
      int status = 0;
      // At most 100 tries with 50 ms pauses, so about five seconds per host plus the time of the
      // requests.
      for (int i = 0; i < 100 && status != 401; ++i) {
        status = host->request(http::verb::get, "/v1/models").status;
        if (status != 401) std::this_thread::sleep_for(50ms);
      }
      ASSERT_EQ(status, 401) << "a host still serves without a key";
    }
  }

  // An empty key means the request is sent without credentials and is expected under an empty user
  // and key id.
  struct Holder {
    std::string user;
    std::string key;
    std::string key_id;
  };

  // The next host, in turn.
  TestHost& next_host() { return *hosts_[turn_++ % hosts_.size()]; }

  // Adds what a client was answered to the expected sums.
  void expect_answer(const Holder& who, const std::string& chatbot, const std::string& model,
                     const json& usage) {
    // The first answer of a group creates its entry with all sums at zero.
    Sums& sums = expected_[{who.user, who.key_id, chatbot, model}];
    // Failed requests count here too, so two failures give 2 requests and 2 errors, with no
    // tokens.
    ++sums.requests;
    if (usage.is_object()) {
      sums.prompt += usage.value("prompt_tokens", 0L);
      sums.completion += usage.value("completion_tokens", 0L);
    } else {
      ++sums.errors;
    }
  }

  // A chat completion as `who`, whole or streamed; adds its usage.
  void complete(const Holder& who, const std::string& model, bool stream,
                unsigned want_status = 200) {
    // The model is written "chatbot/model", and is split at the slash below.
    json body{{"model", model},
              {"messages", json::array({{{"role", "user"}, {"content", "count these words"}}})},
              {"stream", stream}};
    // Asks for the usage chunk that stream_usage() looks for.
    if (stream) body["stream_options"] = {{"include_usage", true}};
    Headers headers = who.key.empty() ? Headers{} : bearer(who.key);
    const Reply reply =
        next_host().request(http::verb::post, "/v1/chat/completions", body.dump(), headers);
    ASSERT_EQ(reply.status, want_status) << reply.body;
    const std::string chatbot = model.substr(0, model.find('/'));
    // A failure is expected under the model that was asked for, and the null usage makes
    // expect_answer() count an error.
    if (want_status != 200) {
      expect_answer(who, chatbot, model.substr(model.find('/') + 1), nullptr);
      return;
    }
    const json usage = stream ? stream_usage(reply.body) : reply.doc.at("usage");
    ASSERT_TRUE(usage.is_object()) << reply.body;
    // The model that answered, after fallbacks.
    const std::string answered = reply.named.at("x-vora-model");
    // A request for "upstream/falls" that echo answered is therefore expected under "echo", not
    // "falls".
    expect_answer(who, chatbot, answered.substr(answered.find('/') + 1), usage);
  }

  // The rows of GET /admin/usage on host `i`, summed by (user, key, chatbot, model).
  std::map<Group, Sums> stored(std::size_t i, const std::string& query = "") {
    // The query is appended to an existing one, so it must start with "&".
    const Reply reply =
        hosts_[i]->admin(http::verb::get, "/admin/usage?group_by=user,key,chatbot,model" + query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::map<Group, Sums> out;
    if (!reply.doc.is_object()) return out;
    for (const json& row : reply.doc.at("data")) {
      // Rows are added up, not assigned, because the answer also splits by token source: one group
      // can come back as several rows.
      Sums& sums = out[{row.at("user"), row.at("key"), row.at("chatbot"), row.at("model")}];
      sums.prompt += row.at("prompt_tokens").get<long>();
      sums.completion += row.at("completion_tokens").get<long>();
      sums.requests += row.at("requests").get<long>();
      sums.errors += row.at("errors").get<long>();
      // Kept by chatbot and model across calls, for tests to check after reading the rows.
      sources_[{row.at("chatbot"), row.at("model")}].insert(row.at("token_source"));
    }
    return out;
  }

  // What every host has counted, read after each host wrote its rows.
  std::map<Group, Sums> stored_everywhere() {
    // The answers of the other hosts are dropped: the hosts share one database, so adding them
    // together would count rows twice. Host 0 is read last, when the others have written.
    for (std::size_t i = 1; i < hosts_.size(); ++i) (void)stored(i);
    return stored(0);
  }

  // Members are destroyed in reverse order, so the directory and the database outlive the
  // processes that use them, even if TearDown did not clear those.
  TempDir dir_{"vora_usage_e2e_"};
  std::string upstream_key_ = "sk-usage-" + random_hex(24);
  std::unique_ptr<chat_host_test::TestDatabase> database_;
  std::vector<std::string> storage_args_;
  std::unique_ptr<HostProcess> upstream_;
  std::vector<std::unique_ptr<TestHost>> hosts_;
  // Shared by every call of next_host(), so with two hosts consecutive requests alternate between
  // them.
  std::size_t turn_ = 0;
  std::map<Group, Sums> expected_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> sources_;
};

TEST_P(Usage, AdminUsageGivesTheSumsOfWhatClientsWereAnswered) {
  // Before any key: an empty user and key.
  const Holder nobody{"", "", ""};
  // Must come before issue_key(): once a key exists, hosts refuse requests without one.
  complete(nobody, "upstream/echo", false);
  complete(nobody, "local/small", false);

  const auto [alice_key, alice_id] = issue_key("alice");
  const auto [bob_key, bob_id] = issue_key("bob");
  const Holder alice{"alice", alice_key, alice_id};
  const Holder bob{"bob", bob_key, bob_id};
  await_keys_everywhere();
  // Each user gets two whole answers and one streamed. With two hosts, alice's requests here go to
  // host 0 and bob's to host 1.
  for (int i = 0; i < 3; ++i) {
    complete(alice, "upstream/echo", i == 1);
    complete(bob, "local/small", i == 2);
  }
  complete(alice, "upstream/falls", false);  // answered by echo
  complete(bob, "upstream/falls", true);
  // The server's 500 reaches the client as 502, streamed or not. With two hosts these two calls
  // land on different ones, so the stored errors must add up across hosts.
  complete(bob, "upstream/broken", false, 502);
  complete(bob, "upstream/broken", true, 502);

  // The host's own chat route and a conversation's turn count too.
  Reply chat = next_host().request(http::verb::post, "/chatbots/local/models/small/chat",
                                   json{{"message", "one two three"}}.dump(), bearer(alice_key));
  ASSERT_EQ(chat.status, 200) << chat.body;
  expect_answer(alice, "local", "small", chat.doc.at("usage"));
  // One host serves both steps. Creating the conversation is not added to the expected sums; only
  // its message is.
  TestHost& talker = next_host();
  const Reply created =
      talker.request(http::verb::post, "/v1/conversations",
                     json{{"chatbot", "upstream"}, {"model", "echo"}}.dump(), bearer(bob_key));
  ASSERT_EQ(created.status, 201) << created.body;
  const Reply turn = talker.request(
      http::verb::post, "/v1/conversations/" + created.doc.value("id", "") + "/messages",
      json{{"content", "hello there"}}.dump(), bearer(bob_key));
  ASSERT_EQ(turn.status, 200) << turn.body;
  expect_answer(bob, "upstream", "echo", turn.doc.at("usage"));

  const std::map<Group, Sums> rows = stored_everywhere();
  EXPECT_EQ(rows, expected_);
  // Spot checks of what the sums must hold.
  EXPECT_EQ((rows.at({"bob", bob_id, "upstream", "broken"})), (Sums{0, 0, 2, 2}));
  // Three requests from the loop, plus the one for "falls" that echo answered.
  EXPECT_EQ(rows.at({"alice", alice_id, "upstream", "echo"}).requests, 4);
  EXPECT_EQ(rows.count({"alice", alice_id, "upstream", "falls"}), 0u);
  EXPECT_EQ((sources_[{"upstream", "echo"}]), (std::set<std::string>{"reported"}));
  EXPECT_EQ((sources_[{"local", "small"}]), (std::set<std::string>{"counted"}));

  // The metrics: tokens by chatbot and model, summed over the hosts, and no
  // user or key in any series.
  std::map<std::string, long> prompt_by_model;
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote.
  static const std::regex series(
      R"re(vora_chat_prompt_tokens_total\{chatbot="([^"]*)",model="([^"]*)"\} (\d+))re");
  for (auto& host : hosts_) {
    const Reply page = host->request(http::verb::get, "/metrics");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find(alice_id), std::string::npos);
    EXPECT_EQ(page.body.find("alice"), std::string::npos);
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), series), end; it != end;
         ++it) {
      // Each host reports only its own counters, so the pages are added up.
      prompt_by_model[(*it)[1].str() + "/" + (*it)[2].str()] += std::stol((*it)[3].str());
    }
  }
  long echo_prompt = 0;
  for (const auto& [group, sums] : expected_) {
    // The metrics name no user, so the expected figure joins the echo groups of nobody, alice and
    // bob.
    if (std::get<2>(group) == "upstream" && std::get<3>(group) == "echo")
      echo_prompt += sums.prompt;
  }
  EXPECT_EQ(prompt_by_model["upstream/echo"], echo_prompt);
  EXPECT_GT(prompt_by_model["local/small"], 0);
}

TEST_P(Usage, AdminUsageFiltersGroupsAndRefusesWhatItDoesNotTake) {
  const auto [alice_key, alice_id] = issue_key("alice");
  const Holder alice{"alice", alice_key, alice_id};
  await_keys_everywhere();
  complete(alice, "upstream/echo", false);
  complete(alice, "local/small", false);
  (void)stored_everywhere();  // each host has written its rows
  TestHost& host = *hosts_[0];

  // The day is taken from the host's answer, so the test does not depend on its own clock or time
  // zone agreeing.
  const std::string today =
      host.admin(http::verb::get, "/admin/usage?group_by=day").doc.at("data").at(0).at("day");
  ASSERT_EQ(today.size(), 10u);
  struct Case {
    std::string query;
    std::size_t rows;
  };
  // Two requests are stored, one with reported tokens and one with counted tokens. Rows always
  // split by token source, so grouping by user still gives 2 rows for alice alone.
  const Case cases[] = {
      {"", 2},
      {"?group_by=", 2},  // one total per token source
      {"?group_by=user", 2},
      {"?user=alice&chatbot=local", 1},
      {"?key=" + alice_id + "&model=echo", 1},
      {"?user=bob", 0},
      {"?user=", 0},  // the requests without a user: none here
      {"?from=" + today + "&to=" + today, 2},
      {"?to=2000-01-01", 0},
  };
  for (const Case& c : cases) {
    const Reply reply = host.admin(http::verb::get, "/admin/usage" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
    EXPECT_EQ(reply.doc.at("data").size(), c.rows) << c.query << ": " << reply.body;
  }
  const Reply totals = host.admin(http::verb::get, "/admin/usage?group_by=&chatbot=local");
  ASSERT_EQ(totals.doc.at("data").size(), 1u);
  const json& total = totals.doc.at("data").at(0);
  EXPECT_FALSE(total.contains("user"));
  EXPECT_EQ(total.at("token_source"), "counted");
  EXPECT_EQ(total.at("requests"), 1);
  EXPECT_EQ(total.at("total_tokens").get<long>(),
            total.at("prompt_tokens").get<long>() + total.at("completion_tokens").get<long>());

  // A refused query and the parameter the error must name.
  struct Refusal {
    std::string query;
    std::string param;
  };
  // A reversed range is blamed on "to", an unknown parameter on itself, and a repeated one on its
  // name.
  const Refusal refusals[] = {
      {"?users=alice", "users"},
      {"?group_by=user,weekday", "group_by"},
      {"?from=2027-13-01", "from"},
      {"?to=yesterday", "to"},
      {"?from=2027-02-02&to=2027-02-01", "to"},
      {"?user=alice&user=bob", "user"},
  };
  for (const Refusal& r : refusals) {
    const Reply reply = host.admin(http::verb::get, "/admin/usage" + r.query);
    EXPECT_EQ(reply.status, 400) << r.query << ": " << reply.body;
    EXPECT_EQ(reply.doc.value("param", ""), r.param) << r.query << ": " << reply.body;
  }
  // Neither a missing key nor a user's valid key opens the admin route; a wrong method with admin
  // rights gives 405.
  EXPECT_EQ(host.request(http::verb::get, "/admin/usage").status, 401);
  EXPECT_EQ(host.request(http::verb::get, "/admin/usage", "", bearer(alice_key)).status, 401);
  EXPECT_EQ(host.admin(http::verb::post, "/admin/usage").status, 405);
}

TEST_P(Usage, WhatAHostCountedIsStoredWhenItStops) {
  if (GetParam().postgres) GTEST_SKIP() << "one host is enough for this";
  // Stop the host started by SetUp, and start one that writes only when it stops.
  hosts_[0]->process().signal(SIGTERM);
  // The old host must be gone before another one starts on the same data directory.
  ASSERT_EQ(hosts_[0]->process().wait_for_exit(30s), 0);
  std::vector<std::string> args = storage_args_;
  // An hour between writes keeps the periodic write out of the test's run time.
  args.insert(args.end(), {"--usage-flush-interval", "3600s"});
  hosts_[0] = start(args);
  ASSERT_TRUE(hosts_[0]->started()) << hosts_[0]->process().err();
  const auto [alice_key, alice_id] = issue_key("alice");
  const Holder alice{"alice", alice_key, alice_id};
  complete(alice, "upstream/echo", true);
  complete(alice, "local/small", false);
  // Do not call stored() before this point: reading the usage makes a host write its rows, which
  // would hide whether stopping does.
  hosts_[0]->process().signal(SIGTERM);
  ASSERT_EQ(hosts_[0]->process().wait_for_exit(30s), 0) << hosts_[0]->process().err();

  // A fresh process has counted nothing itself, so all it returns was stored by the host before
  // it.
  hosts_[0] = start(storage_args_);
  ASSERT_TRUE(hosts_[0]->started()) << hosts_[0]->process().err();
  EXPECT_EQ(stored(0), expected_);
}

INSTANTIATE_TEST_SUITE_P(Backends, Usage,
                         ::testing::Values(Backend{"Sqlite", false}, Backend{"Postgres", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace chat_host_e2e
