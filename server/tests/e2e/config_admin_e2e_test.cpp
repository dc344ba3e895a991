// What an operator does with configuration versions, against real hosts: read
// the configuration served, list the versions with what the hosts did with
// them, roll back, and publish a configuration whose relative paths point
// into a folder the version records, so that a host started from another
// folder finds the same files. Two hosts share one PostgreSQL database; a host
// on SQLite alone has no versions.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "test_database.hpp"

namespace chat_host_e2e {
namespace {

using Clock = std::chrono::steady_clock;

const fs::path kTestData = CHAT_HOST_TEST_DATA;

json template_bot(const std::string& answer) {
  return {{"pipeline",
           {{"type", "template"},
            {"config",
             {{"pipeline_preset_id", "ops-v1"},
              {"assistant_name", "Ops"},
              {"prompt_template", {{"system", "-"}, {"user", "{message}"}, {"answer", answer}}},
              {"supported_models", {{"small", {{"model_id", "small"}}}}}}},
            {"prompt_builder_catalogs", nullptr},
            {"lmrp_catalogs", nullptr}}}};
}

// A retrieval chatbot reading the relative `documents_file`.
json docs_bot(const std::string& documents_file) {
  return {{"pipeline",
           {{"type", "retrieval"},
            {"config",
             {{"pipeline_preset_id", "ops-docs-v1"},
              {"documents_file", documents_file},
              {"top_k", 1},
              {"supported_models", {{"one", {{"model_id", "one"}}}}}}},
            {"prompt_builder_catalogs", nullptr},
            {"lmrp_catalogs", nullptr}}}};
}

json configuration(const json& chatbots) {
  return {{"chatbots", chatbots},
          {"user_chatbots", json::object()},
          {"plugin_modules", host_modules()}};
}

// The configuration version a host's metrics page gives (one process).
long served_version(TestHost& host) {
  static const std::regex series(R"re(\nvora_config_version (\d+)\n)re");
  const std::string page = http_request(host.port(), http::verb::get, "/metrics").body;
  std::smatch found;
  return std::regex_search(page, found, series) ? std::stol(found[1].str()) : -1;
}

// Waits (at most 20 s) until `host` serves `version`.
bool serves(TestHost& host, long version) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (served_version(host) == version) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ConfigAdmin, WithoutADatabaseTheFileIsShownAndThereAreNoVersions) {
  TempDir dir("vora_config_admin_");
  const json config = configuration({{"ops", template_bot("v0: {message}")}});
  write_json(dir / "config.json", config);
  TestHost host(dir / "config.json", {}, {"--data-dir", (dir / "data").string()});
  ASSERT_TRUE(host.started()) << host.process().err();

  const Reply current = host.admin(http::verb::get, "/admin/config");
  ASSERT_EQ(current.status, 200) << current.body;
  EXPECT_EQ(current.doc["version"], 0);
  EXPECT_EQ(current.doc["source"], (dir / "config.json").string());
  EXPECT_EQ(current.doc["base_dir"], dir.path().string());
  EXPECT_EQ(json::parse(current.doc["document"].get<std::string>()), config);

  struct Case {
    http::verb method;
    std::string target, body;
    int status;
    std::string error;
  };
  const std::string no_database =
      "configuration versions need a database: start the host with --database-url";
  const std::vector<Case> cases = {
      {http::verb::get, "/admin/config/versions", "", 409, no_database},
      {http::verb::post, "/admin/config/rollback", R"({"version": 1})", 409, no_database},
      {http::verb::post, "/admin/config", config.dump(), 409, no_database},
      {http::verb::post, "/admin/config/rollback", R"({"version": "1"})", 400,
       R"(the body must be {"version": N}, N a published version)"},
      {http::verb::delete_, "/admin/config", "", 405, "use GET, HEAD, POST here"},
      {http::verb::get, "/admin/config/rollback", "", 405, "use POST here"},
  };
  for (const Case& c : cases) {
    const Reply reply = host.admin(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
    EXPECT_EQ(reply.error(), c.error) << c.target;
  }
  // Without the admin token none of them answers.
  const Reply anonymous = http_request(host.port(), http::verb::get, "/admin/config");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
}

class ConfigVersionsAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("VORA_TEST_POSTGRES_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "VORA_TEST_POSTGRES_URL is not set";
    database_ = std::make_unique<chat_host_test::TestDatabase>(url, "vora_config_admin");
  }

  std::unique_ptr<TestHost> launch(const fs::path& config, const std::string& name,
                                   std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--database-url", database_->url(), "--instance", name});
    auto host = std::make_unique<TestHost>(config, std::vector<std::string>{}, args);
    EXPECT_TRUE(host->started()) << host->process().err();
    return host;
  }

  std::unique_ptr<chat_host_test::TestDatabase> database_;
};

TEST_F(ConfigVersionsAdmin, RelativePathsPointIntoTheFolderTheVersionRecords) {
  // Host a runs from the folder that holds the documents, host b from one
  // that does not: both answer from the documents of version 1.
  TempDir site_a("vora_config_admin_a_");
  TempDir site_b("vora_config_admin_b_");
  TempDir elsewhere("vora_config_admin_c_");
  copy_over(kTestData / "e2e_kb_documents.json", site_a / "docs.json");
  const json first =
      configuration({{"ops", template_bot("v1: {message}")}, {"docs", docs_bot("docs.json")}});
  write_json(site_a / "config.json", first);
  write_json(site_b / "config.json", configuration({{"ops", template_bot("b: {message}")}}));
  auto a = launch(site_a / "config.json", "host_a", {"--publish-config"});
  auto b = launch(site_b / "config.json", "host_b");
  ASSERT_TRUE(a->started() && b->started());
  ASSERT_TRUE(serves(*b, 1));
  for (TestHost* host : {a.get(), b.get()}) {
    const Reply answer = host->chat("docs", "one", "When does Aurora ship?");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find("Project Aurora ships"), std::string::npos) << answer.body;
  }
  const Reply current = b->admin(http::verb::get, "/admin/config");
  ASSERT_EQ(current.status, 200) << current.body;
  EXPECT_EQ(current.doc["version"], 1);
  EXPECT_EQ(current.doc["base_dir"], site_a.path().string());
  EXPECT_EQ(json::parse(current.doc["document"].get<std::string>()), first);
  EXPECT_FALSE(current.doc["publisher"].get<std::string>().empty());
  EXPECT_GT(current.doc["published_at"].get<long>(), 0);

  // A base where the documents are not is refused before anything is
  // published; so is a base that is not absolute or not there.
  struct Refusal {
    std::string query;
    int status;
    std::string error_part;
  };
  const std::vector<Refusal> refusals = {
      {"?base_dir=" + elsewhere.path().string(), 422, "pipeline.config.documents_file"},
      {"?base_dir=relative/dir", 400, "base_dir must be an absolute directory"},
      {"?base_dir=" + (elsewhere / "absent").string(), 422, "is not a directory on this host"},
      {"?folder=/tmp", 400, "unknown query parameter `folder`"},
  };
  for (const Refusal& r : refusals) {
    const Reply refused = b->admin(http::verb::post, "/admin/config" + r.query, first.dump());
    EXPECT_EQ(refused.status, r.status) << r.query << ": " << refused.body;
    EXPECT_NE(refused.error().find(r.error_part), std::string::npos) << refused.body;
  }

  // Published through b with a's folder as its base: both hosts apply it.
  const json second =
      configuration({{"ops", template_bot("v2: {message}")}, {"docs", docs_bot("docs.json")}});
  const Reply published =
      b->admin(http::verb::post, "/admin/config?base_dir=" + site_a.path().string(), second.dump());
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_EQ(published.doc["version"], 2);
  ASSERT_TRUE(serves(*a, 2) && serves(*b, 2));
  EXPECT_NE(a->chat("ops", "small", "hi").body.find("v2: hi"), std::string::npos);

  // A version stored with a base that this machine lacks is refused by every
  // host, which keeps serving version 2 and says why in its record.
  {
    pqxx::connection admin(database_->url());
    pqxx::work tx(admin);
    tx.exec_params(
        "INSERT INTO vora_config_versions (document, publisher, base_dir) "
        "VALUES ($1, 'by hand', $2)",
        configuration({{"ops", template_bot("v3: {message}")}, {"docs", docs_bot("docs.json")}})
            .dump(),
        elsewhere.path().string());
    tx.exec("SELECT pg_notify('vora_config_versions', '3')");
    tx.commit();
  }
  ASSERT_TRUE(a->process().wait_for_log("Configuration version 3 not applied", 20s));
  ASSERT_TRUE(b->process().wait_for_log("Configuration version 3 not applied", 20s));
  EXPECT_EQ(served_version(*a), 2);
  EXPECT_EQ(served_version(*b), 2);

  // The list, newest first, with what each host did.
  const Reply listed = a->admin(http::verb::get, "/admin/config/versions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.doc["data"].size(), 3u) << listed.body;
  EXPECT_EQ(listed.doc["serving"], 2);
  EXPECT_EQ(listed.doc["has_more"], false);
  const json& v3 = listed.doc["data"][0];
  EXPECT_EQ(v3["version"], 3);
  EXPECT_EQ(v3["publisher"], "by hand");
  EXPECT_EQ(v3["base_dir"], elsewhere.path().string());
  EXPECT_EQ(v3["hosts"], (json{{"applied", 0}, {"failed", 2}, {"applying", 0}}));
  const json& v2 = listed.doc["data"][1];
  EXPECT_EQ(v2["version"], 2);
  EXPECT_EQ(v2["base_dir"], site_a.path().string());
  EXPECT_EQ(v2["hosts"], (json{{"applied", 2}, {"failed", 0}, {"applying", 0}}));
  EXPECT_EQ(v2["bytes"], second.dump().size());

  const Reply page = a->admin(http::verb::get, "/admin/config/versions?limit=1&before=3");
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_EQ(page.doc["data"].size(), 1u);
  EXPECT_EQ(page.doc["data"][0]["version"], 2);
  EXPECT_EQ(page.doc["has_more"], true);
  EXPECT_EQ(page.doc["next_before"], 2);
  for (const std::string query : {"?limit=0", "?limit=101", "?before=x", "?user=u"}) {
    EXPECT_EQ(a->admin(http::verb::get, "/admin/config/versions" + query).status, 400) << query;
  }

  // Rolling back to version 1 publishes its document and base as version 4.
  struct BadRollback {
    std::string body;
    int status;
  };
  for (const BadRollback& bad : std::vector<BadRollback>{{R"({"version": 99})", 404},
                                                         {R"({"version": 1, "force": true})", 400},
                                                         {R"({})", 400},
                                                         {"not json", 400}}) {
    EXPECT_EQ(a->admin(http::verb::post, "/admin/config/rollback", bad.body).status, bad.status)
        << bad.body;
  }
  const Reply rolled = a->admin(http::verb::post, "/admin/config/rollback", R"({"version": 1})");
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_EQ(rolled.doc["version"], 4);
  ASSERT_TRUE(serves(*a, 4) && serves(*b, 4));
  EXPECT_NE(b->chat("ops", "small", "hi").body.find("v1: hi"), std::string::npos);
  const Reply now = b->admin(http::verb::get, "/admin/config");
  EXPECT_EQ(now.doc["version"], 4);
  EXPECT_EQ(now.doc["base_dir"], site_a.path().string());
  EXPECT_EQ(json::parse(now.doc["document"].get<std::string>()), first);
}

// A configuration larger than the server's 64 KiB body limit is published
// over HTTP by the operator, up to --max-config-size; anyone else keeps the
// limit.
TEST_F(ConfigVersionsAdmin, TheOperatorPublishesConfigurationsUpToTheirSizeLimit) {
  TempDir site("vora_config_admin_large_");
  write_json(site / "config.json", configuration({{"ops", template_bot("v1: {message}")}}));
  auto host = launch(site / "config.json", "host_large", {"--max-config-size", "512KiB"});
  ASSERT_TRUE(host->started());
  const auto of_size = [](std::size_t chatbots) {
    json bots = json::object();
    for (std::size_t i = 0; i < chatbots; ++i) {
      bots["bot" + std::to_string(i)] = template_bot("answer " + std::to_string(i) + ": {message}");
    }
    return configuration(bots).dump();
  };
  const std::string large = of_size(600);    // some 250 KB
  const std::string larger = of_size(2000);  // over 512 KiB
  ASSERT_GT(large.size(), 64u * 1024);
  ASSERT_LT(large.size(), 512u * 1024);
  ASSERT_GT(larger.size(), 512u * 1024);

  const Reply published = host->admin(http::verb::post, "/admin/config", large);
  ASSERT_EQ(published.status, 200) << published.body.substr(0, 500);
  EXPECT_EQ(published.doc["version"], 1);
  EXPECT_EQ(host->chat("bot599", "small", "hi").doc.value("answer", ""), "answer 599: hi");

  const Reply too_large = host->admin(http::verb::post, "/admin/config", larger);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.error(), "the request body is larger than 524288 bytes");
  const Reply anonymous = http_request(host->port(), http::verb::post, "/admin/config", large);
  EXPECT_EQ(anonymous.status, 413);
  EXPECT_EQ(anonymous.error(), "the request body is larger than 65536 bytes");
  const Reply wrong_token =
      http_request(host->port(), http::verb::post, "/admin/config", large, bearer("not-the-token"));
  EXPECT_EQ(wrong_token.status, 413);
  // Other routes keep the limit for the operator too.
  EXPECT_EQ(host->admin(http::verb::post, "/admin/keys", large).status, 413);
  EXPECT_EQ(served_version(*host), 1);
}

}  // namespace
}  // namespace chat_host_e2e
