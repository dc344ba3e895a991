// End-to-end test of the conversations the host keeps and of the user keys
// that say whose they are: the built host on SQLite (a data directory) and on
// PostgreSQL (VORA_TEST_POSTGRES_URL; skipped when unset), in front of the
// scripted model server, whose "transcript" model answers with the
// conversation it was sent and logs it.
//
// Every test names users of its own, so that tests sharing a PostgreSQL
// database see none of each other's conversations.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pqxx/pqxx>

#include "e2e_support.hpp"
#include "vora_plugin/storage/postgres_storage.hpp"
#include "vora_plugin/storage/sqlite_storage.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace {

using namespace chat_host_e2e;

const fs::path kTestData = CHAT_HOST_TEST_DATA;

struct Backend {
  const char* name;
  bool postgres;
};

// The backend's name in test listings.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// The content of a streamed chat answer, its chunks joined; "[DONE]" must end it.
std::string streamed_content(const std::string& body) {
  std::string content;
  bool done = false;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    start = end + 1;
    if (line.rfind("data: ", 0) != 0) continue;
    if (line == "data: [DONE]") {
      done = true;
      continue;
    }
    const json chunk = json::parse(line.substr(6));
    const json& delta = chunk.at("choices").at(0).at("delta");
    if (delta.contains("content")) content += delta.at("content").get<std::string>();
  }
  EXPECT_TRUE(done) << body;
  return content;
}

std::vector<std::string> field_of(const json& list, const char* field) {
  std::vector<std::string> out;
  for (const json& item : list.at("data")) out.push_back(item.at(field).get<std::string>());
  return out;
}

class Conversations : public ::testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() {
    upstream_ = std::make_unique<HostProcess>(
        std::vector<std::string>{"/usr/bin/env", "python3",
                                 (kTestData / "scripted_upstream.py").string()},
        child_environment({}));
    upstream_port_ = upstream_->wait_for_port(30s);
  }
  static void TearDownTestSuite() { upstream_.reset(); }

  void SetUp() override {
    ASSERT_NE(upstream_port_, 0) << "the scripted model server did not start";
    if (GetParam().postgres) {
      const char* url = std::getenv("VORA_TEST_POSTGRES_URL");
      if (url == nullptr || *url == '\0') GTEST_SKIP() << "VORA_TEST_POSTGRES_URL is not set";
      storage_args_ = {"--database-url", url};
    } else {
      storage_args_ = {"--data-dir", (dir_ / "data").string()};
    }
    alice_ = "alice-" + random_hex(8);
    bob_ = "bob-" + random_hex(8);
    write_json(dir_ / "config.json", configuration());
    start();
  }

  json configuration() const {
    const std::string base_url = "http://127.0.0.1:" + std::to_string(upstream_port_) + "/v1";
    const json local = local_template_pipeline();
    const json transcript = {{"model_id", "transcript"},
                             {"name", "transcript"},
                             {"model_kwargs", {{"base_url", base_url}, {"read_timeout_ms", 5000}}}};
    // Sends part of an answer, then waits for the host to close.
    const json hold = {{"model_id", "hold"},
                       {"name", "hold"},
                       {"model_kwargs", {{"base_url", base_url}, {"read_timeout_ms", 20000}}}};
    // The transcript model with history budgets, and one that fails twice first.
    json few = transcript;
    few["model_id"] = "few";
    few["max_history_messages"] = 2;
    json small = transcript;
    small["model_id"] = "small";
    small["max_history_bytes"] = 30;
    // Calls the tools its last user message scripts (see scripted_upstream.py).
    const json agent = {{"model_id", "agent"},
                        {"name", "agent"},
                        {"model_kwargs", {{"base_url", base_url}, {"read_timeout_ms", 5000}}}};
    json agent_few = agent;
    agent_few["model_id"] = "agent-few";
    agent_few["max_history_messages"] = 2;
    const json flaky = {
        {"model_id", "flaky"},
        {"name", "flaky-transcript-" + alice_},
        {"model_kwargs", {{"base_url", base_url}, {"read_timeout_ms", 5000}, {"max_retries", 0}}}};
    json modules = host_modules();
    modules.push_back("e2e_tools.so");
    return {{"prompt_catalogs",
             {{"prompts", {{"scripted", {{"system", "You are {assistant_name}."}}}}}}},
            {"chatbots",
             {{"local", {{"pipeline", local}}},
              {"upstream",
               {{"pipeline",
                 {{"type", "openai_compatible"},
                  {"config",
                   {{"pipeline_preset_id", "upstream-v1"},
                    {"assistant_name", "Scripted"},
                    {"prompt_name", "scripted"},
                    {"supported_agents", {"calculator", "lookup_customer"}},
                    {"supported_models",
                     {{"transcript", transcript},
                      {"agent", agent},
                      {"agent-few", agent_few},
                      {"hold", hold},
                      {"few", few},
                      {"small", small},
                      {"flaky", flaky}}}}},
                  {"prompt_builder_catalogs", {{"prompts", "prompts"}}},
                  {"lmrp_catalogs", nullptr}}}}}}},
            {"user_chatbots", {{alice_, {"local", "upstream"}}, {bob_, {"local"}}}},
            {"plugin_modules", modules}};
  }

  void start() {
    host_ =
        std::make_unique<TestHost>(dir_ / "config.json", std::vector<std::string>{}, storage_args_);
    ASSERT_TRUE(host_->started()) << "the host did not start; its log:\n" << host_->process().err();
  }

  // SIGTERM, then a new host on the same storage.
  void restart() {
    host_->process().signal(SIGTERM);
    ASSERT_EQ(host_->process().wait_for_exit(30s), 0) << host_->process().err();
    logs_ += host_->process().err();
    start();
  }

  std::string issue_key(const std::string& user) {
    const Reply reply = host_->admin(http::verb::post, "/admin/keys", json{{"user", user}}.dump());
    EXPECT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.header(http::field::cache_control), "no-store");
    EXPECT_EQ(reply.doc.value("user", ""), user);
    keys_.push_back(reply.doc.value("key", ""));
    return keys_.back();
  }

  Reply as(const std::string& key, http::verb method, const std::string& target,
           const json& body = nullptr) {
    return host_->request(method, target, body.is_null() ? "" : body.dump(), bearer(key));
  }

  std::string create(const std::string& key, const std::string& chatbot, const std::string& model,
                     const std::string& title) {
    const Reply reply = as(key, http::verb::post, "/v1/conversations",
                           {{"chatbot", chatbot}, {"model", model}, {"title", title}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.doc.is_object() ? reply.doc.value("id", "") : "";
  }

  // The database the host keeps, opened beside it through a storage component.
  std::shared_ptr<vora_plugin::storage::SqliteStorage> sqlite_beside() const {
    return std::make_shared<vora_plugin::storage::SqliteStorage>(
        vora_plugin::storage::SqliteOptions{(dir_ / "data" / "chat.sqlite3").string()});
  }
  std::shared_ptr<vora_plugin::storage::PostgresStorage> postgres_beside() const {
    vora_plugin::storage::PostgresOptions options;
    options.url = std::getenv("VORA_TEST_POSTGRES_URL");
    options.pool_size = 1;
    return std::make_shared<vora_plugin::storage::PostgresStorage>(options);
  }

  // Calls f with the database the host keeps (of this test's backend).
  template <class F>
  void with_storage_beside(F f) const {
    if (GetParam().postgres) {
      f(*postgres_beside());
    } else {
      f(*sqlite_beside());
    }
  }

  // The log of every host this test started, the running one included.
  std::string all_logs() const { return logs_ + host_->process().err(); }

  TempDir dir_{"vora_conversations_e2e_"};
  std::vector<std::string> storage_args_;
  std::string alice_;
  std::string bob_;
  std::vector<std::string> keys_;
  std::string logs_;
  std::unique_ptr<TestHost> host_;
  static inline std::unique_ptr<HostProcess> upstream_;
  static inline int upstream_port_ = 0;
};

TEST_P(Conversations, KeepEveryConversationAcrossARestart) {
  const std::string key = issue_key(alice_);
  const std::string trip = create(key, "local", "small", "Trip to Rome");
  const std::string chat = create(key, "upstream", "transcript", "Chat");
  const std::string base = "/v1/conversations/";

  // Newest first, filtered by query and chatbot, paged by cursor.
  Reply listed = as(key, http::verb::get, "/v1/conversations");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(field_of(listed.doc, "title"), (std::vector<std::string>{"Chat", "Trip to Rome"}));
  EXPECT_EQ(listed.doc.at("data").at(1).at("model"), "small");
  EXPECT_EQ(field_of(as(key, http::verb::get, "/v1/conversations?query=ROME").doc, "id"),
            std::vector<std::string>{trip});
  EXPECT_EQ(field_of(as(key, http::verb::get, "/v1/conversations?chatbot=upstream").doc, "id"),
            std::vector<std::string>{chat});
  const Reply first_page = as(key, http::verb::get, "/v1/conversations?limit=1");
  EXPECT_EQ(field_of(first_page.doc, "id"), std::vector<std::string>{chat});
  const std::string cursor = first_page.doc.at("next_cursor");
  const Reply last_page = as(key, http::verb::get, "/v1/conversations?limit=1&cursor=" + cursor);
  EXPECT_EQ(field_of(last_page.doc, "id"), std::vector<std::string>{trip});
  EXPECT_TRUE(last_page.doc.at("next_cursor").is_null());
  EXPECT_EQ(as(key, http::verb::get, "/v1/conversations?cursor=bogus").status, 400);
  // A field the chat does not take is refused by name, not dropped.
  const Reply tools = as(key, http::verb::post, base + trip + "/messages",
                         {{"content", "hello"}, {"tools", json::array({{{"type", "function"}}})}});
  EXPECT_EQ(tools.status, 400) << tools.body;
  EXPECT_EQ(tools.doc.at("error").at("param"), "tools") << tools.body;

  // A whole answer, then streamed ones that carry the conversation so far.
  Reply answer = as(key, http::verb::post, base + trip + "/messages", {{"content", "hello"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.doc.at("object"), "chat.completion");
  EXPECT_EQ(answer.doc.at("model"), "local/small");
  EXPECT_EQ(answer.doc.at("choices").at(0).at("message").at("content"), "Local answer to hello");
  answer =
      as(key, http::verb::post, base + chat + "/messages", {{"content", "one"}, {"stream", true}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header(http::field::content_type), "text/event-stream");
  EXPECT_EQ(streamed_content(answer.body), "user:one");
  answer =
      as(key, http::verb::post, base + chat + "/messages", {{"content", "two"}, {"stream", true}});
  EXPECT_EQ(streamed_content(answer.body), "user:one / assistant:user:one / user:two");

  Reply messages = as(key, http::verb::get, base + chat + "/messages");
  ASSERT_EQ(messages.status, 200) << messages.body;
  EXPECT_EQ(field_of(messages.doc, "role"),
            (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  const std::vector<std::string> ids = field_of(messages.doc, "id");
  EXPECT_EQ(field_of(as(key, http::verb::get, base + chat + "/messages?limit=2").doc, "id"),
            (std::vector<std::string>{ids[2], ids[3]}));
  EXPECT_EQ(
      field_of(as(key, http::verb::get, base + chat + "/messages?before=" + ids[2]).doc, "id"),
      (std::vector<std::string>{ids[0], ids[1]}));
  const Reply feedback =
      as(key, http::verb::post, base + chat + "/messages/" + ids[1] + "/feedback",
         {{"feedback", "spot on"}});
  ASSERT_EQ(feedback.status, 200) << feedback.body;
  EXPECT_EQ(feedback.doc.at("feedback"), "spot on");

  const Reply renamed = as(key, http::verb::patch, base + trip, {{"title", "Trip to Milan"}});
  EXPECT_EQ(renamed.doc.value("title", ""), "Trip to Milan") << renamed.body;
  const Reply deleted = as(key, http::verb::delete_, base + trip);
  EXPECT_EQ(deleted.doc.value("deleted", false), true) << deleted.body;
  EXPECT_EQ(as(key, http::verb::get, base + trip).status, 404);
  EXPECT_EQ(as(key, http::verb::get, base + trip + "/messages").status, 404);

  // A HEAD has the GET's headers and no body; a method a route does not take is 405.
  RawConnection raw(host_->port());
  raw.send_text("HEAD /v1/conversations HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                key + "\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string head = raw.read_until_closed(10s, closed);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "a HEAD answer has no body: " << head;
  const Reply put = as(key, http::verb::put, base + chat);
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header(http::field::allow), "GET, HEAD, PATCH, DELETE");
  EXPECT_EQ(put.doc.at("error").at("type"), "invalid_request_error");

  restart();
  listed = as(key, http::verb::get, "/v1/conversations");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(field_of(listed.doc, "id"), std::vector<std::string>{chat});
  messages = as(key, http::verb::get, base + chat + "/messages");
  EXPECT_EQ(field_of(messages.doc, "id"), ids);
  EXPECT_EQ(messages.doc.at("data").at(1).at("feedback"), "spot on");
  EXPECT_EQ(messages.doc.at("data").at(3).at("content"),
            "user:one / assistant:user:one / user:two");
}

// The model gets placeholders only, the database keeps placeholders only, and
// the user reads their own values back wherever the host shows a message.
TEST_P(Conversations, KeepPersonalDataOutOfTheModel) {
  namespace vs = vora_plugin::storage;
  const std::string key = issue_key(alice_);
  const std::string chat = create(key, "upstream", "transcript", "Contact details");
  const std::string base = "/v1/conversations/" + chat + "/messages";
  const std::string email = "ana.lopez-" + random_hex(6) + "@example.org";
  const std::string phone = "+49 30 1234567";
  const std::string iban = "DE89 3704 0044 0532 0130 00";
  // Text that looks like a placeholder comes back as typed, never as a value.
  const std::string first =
      "Mail " + email + " or call " + phone + "; IBAN " + iban + ". I wrote <PII_EMAIL_1> myself.";
  const std::string second = "Is " + email + " right?";
  const std::string sent_first =
      "Mail <PII_EMAIL_1> or call <PII_PHONE_1>; IBAN <PII_IBAN_1>. I wrote <PII_LITERAL_1> "
      "myself.";
  const std::string sent_second = "Is <PII_EMAIL_1> right?";
  std::shared_ptr<vora_plugin::BaseChatHistoryStorage> stored;
  vora_plugin::BaseAnonymizerStorage* mappings = nullptr;
  if (GetParam().postgres) {
    auto postgres = postgres_beside();
    mappings = postgres.get();
    stored = std::move(postgres);
  } else {
    auto sqlite = sqlite_beside();
    mappings = sqlite.get();
    stored = std::move(sqlite);
  }

  // A message saved before the host anonymised (no "is_anonymized") is shown
  // as it was saved, and anonymised on its way to the model.
  const std::string legacy = create(key, "upstream", "transcript", "Older");
  const std::string old_note = "Old note: " + email;
  stored->save_message(alice_, legacy,
                       vora_plugin::List{vora_plugin::Map{{"role", "USER"}, {"content", old_note}}},
                       std::nullopt);
  Reply answer =
      as(key, http::verb::post, "/v1/conversations/" + legacy + "/messages", {{"content", "hi"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.doc.at("choices").at(0).at("message").at("content"),
            "user:" + old_note + " / user:hi");
  EXPECT_EQ(field_of(as(key, http::verb::get, "/v1/conversations/" + legacy + "/messages").doc,
                     "content"),
            (std::vector<std::string>{old_note, "hi", "user:" + old_note + " / user:hi"}));

  // The transcript model answers with what it was sent; the user reads it
  // with their values, whole and streamed in pieces that cut placeholders.
  answer = as(key, http::verb::post, base, {{"content", first}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.doc.at("choices").at(0).at("message").at("content"), "user:" + first);
  answer = as(key, http::verb::post, base, {{"content", second}, {"stream", true}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string streamed = "user:" + first + " / assistant:user:" + first + " / user:" + second;
  EXPECT_EQ(streamed_content(answer.body), streamed);

  // What reached the model, as it logged it: placeholders, and the note on them.
  ASSERT_TRUE(upstream_->wait_for_log(json(sent_second).dump(), 10s)) << upstream_->err();
  const std::string received = upstream_->err();
  EXPECT_NE(received.find(json(sent_first).dump()), std::string::npos) << received;
  EXPECT_NE(received.find(json("Old note: <PII_EMAIL_1>").dump()), std::string::npos);
  EXPECT_NE(received.find("Repeat a placeholder exactly as written"), std::string::npos);
  for (const std::string& value : {email, phone, iban}) {
    EXPECT_EQ(received.find(value), std::string::npos) << value << " reached the model";
  }

  // The listing and a feedback reply show the user's values.
  const Reply listed = as(key, http::verb::get, base);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(field_of(listed.doc, "content"),
            (std::vector<std::string>{first, "user:" + first, second, streamed}));
  const std::vector<std::string> ids = field_of(listed.doc, "id");
  const Reply feedback =
      as(key, http::verb::post, base + "/" + ids[0] + "/feedback", {{"feedback", "ok"}});
  EXPECT_EQ(feedback.doc.value("content", ""), first) << feedback.body;

  // The rows hold placeholders, marked as anonymised; the mappings hold the values.
  std::vector<std::string> contents;
  for (const vora_plugin::Value& value : stored->get_messages(alice_, chat)) {
    const auto message = value.object_as<vs::Message>();
    contents.push_back(message->content);
    EXPECT_EQ(message->metadata.at("is_anonymized"), vora_plugin::Value(true)) << message->content;
  }
  const std::string sent_streamed =
      "user:" + sent_first + " / assistant:user:" + sent_first + " / user:" + sent_second;
  EXPECT_EQ(contents, (std::vector<std::string>{sent_first, "user:" + sent_first, sent_second,
                                                sent_streamed}));
  std::vector<std::vector<std::string>> kept;
  for (const vora_plugin::Value& value : mappings->get_mappings_by_conversation_id(chat)) {
    const auto mapping = value.object_as<vs::AnonymizerMapping>();
    kept.push_back({mapping->pii_type, mapping->anonymized_value, mapping->pii_value});
  }
  EXPECT_EQ(kept, (std::vector<std::vector<std::string>>{
                      {"EMAIL_ADDRESS", "<PII_EMAIL_1>", email},
                      {"PHONE_NUMBER", "<PII_PHONE_1>", phone},
                      {"IBAN_CODE", "<PII_IBAN_1>", iban},
                      {"PLACEHOLDER_LITERAL", "<PII_LITERAL_1>", "<PII_EMAIL_1>"}}));
}

// Every text of a chat that the model receives is anonymised: the message in
// each written form the scanner knows, and the "user" and "stop" options, which
// keep their place and pass on one placeholder per value.
TEST_P(Conversations, KeepPersonalDataOfEveryTextOfAChatOutOfTheModel) {
  const std::string key = issue_key(alice_);
  const std::string chat = create(key, "upstream", "transcript", "Options");
  const std::string email = "jane.doe-" + random_hex(6) + "@münchen.de";
  const std::string phone = "555-123-4567";
  const std::string card = "4111.1111.1111.1111";
  const std::string small_iban = "de89 3704 0044 0532 0130 00";
  const std::string dashed_iban = "GB82-WEST-1234-5698-7654-32";
  const std::string user_option = "ana.lopez-" + random_hex(6) + "@example.org";
  const std::string other_phone = "+49 30 1234567";
  const std::string marker = "END-" + random_hex(8);
  const std::string content = "Reach " + email + " or " + phone + "; card " + card + "; IBAN " +
                              small_iban + " or " + dashed_iban + ".";

  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const Reply answer = as(key, http::verb::post, "/v1/conversations/" + chat + "/messages",
                            {{"content", content},
                             {"stream", stream},
                             {"user", user_option},
                             {"stop", {card, other_phone, marker + (stream ? "-s" : "-w")}}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string shown =
        stream ? streamed_content(answer.body)
               : answer.doc.at("choices").at(0).at("message").at("content").get<std::string>();
    EXPECT_TRUE(shown.ends_with("user:" + content)) << shown;
  }

  ASSERT_TRUE(upstream_->wait_for_log(marker + "-s", 10s)) << upstream_->err();
  const std::string received = lines_with(upstream_->err(), "transcript request ");
  for (const std::string& value :
       {email, phone, card, small_iban, dashed_iban, user_option, other_phone}) {
    EXPECT_EQ(received.find(value), std::string::npos) << value << " reached the model";
  }
  const std::string sent_content =
      "Reach <PII_EMAIL_1> or <PII_PHONE_1>; card <PII_CARD_1>; IBAN <PII_IBAN_1> or "
      "<PII_IBAN_2>.";
  for (const char* suffix : {"-w", "-s"}) {
    const std::string line = lines_with(received, marker + suffix);
    ASSERT_FALSE(line.empty()) << received;
    const json request = json::parse(line.substr(line.find('{')));
    EXPECT_EQ(request.at("messages").back().at("content"), sent_content);
    EXPECT_EQ(request.at("user"), "<PII_EMAIL_2>");
    EXPECT_EQ(request.at("stop"), json::array({"<PII_CARD_1>", "<PII_PHONE_2>", marker + suffix}));
    // The chatbot's own tools are offered: they get the values and give the
    // model masked results (HandPersonalDataToAToolButNeverToTheModel).
    ASSERT_TRUE(request.contains("tools")) << line;
    EXPECT_EQ(request.at("tools").at(0).at("function").at("name"), "calculator") << line;
  }
  // The placeholders of the options are the conversation's own, and the user
  // reads the values back.
  const Reply listed = as(key, http::verb::get, "/v1/conversations/" + chat + "/messages");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.doc.at("data").at(0).at("content"), content);
}

// A tool the host runs in a conversation gets the user's values, and the
// model sees placeholders only, in the tool's arguments and in its result; a
// value the tool gives back that the conversation already holds keeps its
// placeholder, and the user reads every value restored.
TEST_P(Conversations, HandPersonalDataToAToolButNeverToTheModel) {
  namespace vs = vora_plugin::storage;
  const std::string key = issue_key(alice_);
  const std::string chat = create(key, "upstream", "agent", "Customer");
  const std::string email = "ana.lopez-" + random_hex(6) + "@example.org";
  // What lookup_customer of e2e_tools answers for any e-mail address.
  const std::string phone = "+49 30 7654321";
  const std::string iban = "GB82 WEST 1234 5698 7654 32";
  const json calls =
      json::array({{{"name", "lookup_customer"}, {"arguments", {{"email", email}}}}});
  // As the tool gives it, keys in order.
  const std::string result = json{{"email", email}, {"iban", iban}, {"phone", phone}}.dump();
  const std::string masked_result =
      json{{"email", "<PII_EMAIL_1>"}, {"phone", "<PII_PHONE_1>"}, {"iban", "<PII_IBAN_1>"}}.dump();

  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const Reply answer = as(key, http::verb::post, "/v1/conversations/" + chat + "/messages",
                            {{"content", "call:" + calls.dump()}, {"stream", stream}});
    ASSERT_EQ(answer.status, 200) << answer.body << all_logs();
    const std::string shown =
        stream ? streamed_content(answer.body)
               : answer.doc.at("choices").at(0).at("message").at("content").get<std::string>();
    // The tool refuses anything but an e-mail address: it got the value.
    EXPECT_EQ(shown, "done: " + result);
  }

  // The last request (the second turn's second round) logged, and every one before it.
  ASSERT_TRUE(upstream_->wait_for_log(
      R"(roles=["system", "system", "user", "assistant", "tool", "assistant", "user", "assistant", "tool"])",
      10s))
      << upstream_->err();
  const std::string received = lines_with(upstream_->err(), "agent tools=");
  for (const std::string& value : {email, phone, iban}) {
    EXPECT_EQ(received.find(value), std::string::npos) << value << " reached the model";
  }
  // The model called the tool with the placeholder and read the masked result.
  EXPECT_NE(received.find(R"({\"email\": \"<PII_EMAIL_1>\"})"), std::string::npos) << received;
  EXPECT_NE(received.find(json(masked_result).dump()), std::string::npos) << received;

  // The conversation's mappings: the e-mail once, the tool's values after it.
  auto mappings = GetParam().postgres
                      ? std::shared_ptr<vora_plugin::BaseAnonymizerStorage>(postgres_beside())
                      : std::shared_ptr<vora_plugin::BaseAnonymizerStorage>(sqlite_beside());
  std::vector<std::vector<std::string>> kept;
  for (const vora_plugin::Value& value : mappings->get_mappings_by_conversation_id(chat)) {
    const auto mapping = value.object_as<vs::AnonymizerMapping>();
    kept.push_back({mapping->anonymized_value, mapping->pii_value});
  }
  EXPECT_EQ(kept, (std::vector<std::vector<std::string>>{
                      {"<PII_EMAIL_1>", email}, {"<PII_IBAN_1>", iban}, {"<PII_PHONE_1>", phone}}));
  // The listing shows the answers restored.
  const Reply listed = as(key, http::verb::get, "/v1/conversations/" + chat + "/messages");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const std::vector<std::string> contents = field_of(listed.doc, "content");
  ASSERT_FALSE(contents.empty());
  EXPECT_EQ(contents.back(), "done: " + result);
}

// Each of the host's tool calls and each result is saved in order before the
// answer; the listing shows them with the user's values, and a later turn
// sends them to the model as it gave and read them, masked. A history budget
// that leaves out a call leaves out its results too.
TEST_P(Conversations, SaveTheHostsToolCallsAndResultsAsMessages) {
  const std::string key = issue_key(alice_);
  const std::string email = "jo.kim-" + random_hex(6) + "@example.org";
  const json calls =
      json::array({{{"name", "lookup_customer"}, {"arguments", {{"email", email}}}}});
  const std::string result =
      json{{"email", email}, {"iban", "GB82 WEST 1234 5698 7654 32"}, {"phone", "+49 30 7654321"}}
          .dump();
  struct Case {
    const char* model;
    // The roles of the second turn's first request: the chatbot's prompt, the
    // note on placeholders, what the budget keeps of the first turn, the message.
    const char* roles;
  };
  for (const Case& c :
       {Case{"agent", R"(["system", "system", "user", "assistant", "tool", "assistant", "user"])"},
        Case{"agent-few", R"(["system", "system", "assistant", "user"])"}}) {
    SCOPED_TRACE(c.model);
    const std::string chat = create(key, "upstream", c.model, "Tools");
    const std::string base = "/v1/conversations/" + chat + "/messages";
    for (const bool stream : {false, true}) {
      const Reply answer = as(key, http::verb::post, base,
                              {{"content", "call:" + calls.dump()}, {"stream", stream}});
      ASSERT_EQ(answer.status, 200) << answer.body;
    }
    EXPECT_TRUE(upstream_->wait_for_log(std::string("roles=") + c.roles, 10s))
        << lines_with(upstream_->err(), "agent tools=");

    const Reply listed = as(key, http::verb::get, base);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(field_of(listed.doc, "role"),
              (std::vector<std::string>{"user", "assistant", "tool", "assistant", "user",
                                        "assistant", "tool", "assistant"}));
    const json& data = listed.doc.at("data");
    for (std::size_t turn : {0, 4}) {
      const json& call = data.at(turn + 1);
      ASSERT_TRUE(call.contains("tool_calls")) << call;
      EXPECT_EQ(call.at("tool_calls").at(0).at("function").at("name"), "lookup_customer");
      EXPECT_EQ(json::parse(
                    call.at("tool_calls").at(0).at("function").at("arguments").get<std::string>()),
                json({{"email", email}}));
      const json& tool = data.at(turn + 2);
      EXPECT_EQ(tool.value("tool_call_id", ""), call.at("tool_calls").at(0).value("id", "-"));
      EXPECT_EQ(tool.at("content"), result);
      EXPECT_EQ(data.at(turn + 3).at("content"), "done: " + result);
    }
  }
  ASSERT_TRUE(upstream_->wait_for_log(
      R"(roles=["system", "system", "assistant", "user", "assistant", "tool"])", 10s));
  const std::string received = lines_with(upstream_->err(), "agent tools=");
  EXPECT_EQ(received.find(email), std::string::npos) << received;
}

TEST_P(Conversations, KeysDecideWhoReachesWhat) {
  const std::string alice = issue_key(alice_);
  const std::string bob = issue_key(bob_);
  const std::string revoked = issue_key(alice_);
  const std::string revoked_id = revoked.substr(3, 16);
  EXPECT_EQ(host_->admin(http::verb::delete_, "/admin/keys/" + revoked_id).status, 200);
  EXPECT_EQ(host_->admin(http::verb::delete_, "/admin/keys/" + revoked_id).status, 404);
  EXPECT_EQ(host_->request(http::verb::post, "/admin/keys", json{{"user", "x"}}.dump()).status,
            401);
  const std::string conversation = create(alice, "local", "small", "Alice's");
  const std::string mine = "/v1/conversations/" + conversation;

  // Whoever presents no valid key is refused, with the way to authenticate.
  const std::string wrong = "vk_" + random_hex(16) + "_" + random_hex(64);
  struct Refusal {
    const char* what;
    Headers headers;
  };
  const std::vector<Refusal> refusals{
      {"no key", {}},
      {"another scheme", {{http::field::authorization, "Basic " + alice}}},
      {"a malformed key", bearer("not-a-key")},
      {"an unknown key", bearer(wrong)},
      {"a wrong secret", bearer(alice.substr(0, alice.size() - 4) + "0000")},
      {"a revoked key", bearer(revoked)}};
  const json chat_body = {{"model", "local/small"},
                          {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    for (const auto& [method, target, body] :
         std::vector<std::tuple<http::verb, std::string, std::string>>{
             {http::verb::get, "/v1/conversations", ""},
             {http::verb::get, mine + "/messages", ""},
             {http::verb::post, mine + "/messages", R"({"content": "hi"})"},
             {http::verb::post, mine + "/messages", R"({"content": 1})"},
             {http::verb::post, "/v1/chat/completions", chat_body.dump()},
             {http::verb::post, "/chatbots/local/models/small/chat", R"({"message": "hi"})"}}) {
      const Reply reply = host_->request(method, target, body, refusal.headers);
      EXPECT_EQ(reply.status, 401) << target << ": " << reply.body;
      EXPECT_EQ(reply.header(http::field::www_authenticate), "Bearer realm=\"vora_chat_host\"");
    }
  }

  EXPECT_TRUE(as(alice, http::verb::get, mine + "/messages").doc.at("data").empty());

  // Another user's conversation does not exist for bob; nor does it change.
  struct Foreign {
    http::verb method;
    std::string target;
    json body;
  };
  const std::vector<Foreign> foreign{{http::verb::get, mine, nullptr},
                                     {http::verb::patch, mine, {{"title", "taken"}}},
                                     {http::verb::delete_, mine, nullptr},
                                     {http::verb::get, mine + "/messages", nullptr},
                                     {http::verb::post, mine + "/messages", {{"content", "hi"}}}};
  for (const Foreign& request : foreign) {
    const Reply reply = as(bob, request.method, request.target, request.body);
    EXPECT_EQ(reply.status, 404) << request.target << ": " << reply.body;
  }
  EXPECT_TRUE(field_of(as(bob, http::verb::get, "/v1/conversations").doc, "id").empty());
  EXPECT_EQ(as(alice, http::verb::get, mine).doc.value("title", ""), "Alice's");

  // Only the chatbots user_chatbots lists for the user.
  EXPECT_EQ(as(bob, http::verb::post, "/v1/conversations",
               {{"chatbot", "upstream"}, {"model", "transcript"}})
                .status,
            403);
  const json upstream_chat = {{"model", "upstream/transcript"},
                              {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  const Reply refused = as(bob, http::verb::post, "/v1/chat/completions", upstream_chat);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.doc.at("error").at("type"), "permission_error");
  EXPECT_EQ(
      as(bob, http::verb::post, "/chatbots/upstream/models/transcript/chat", {{"message", "hi"}})
          .status,
      403);
  EXPECT_EQ(as(alice, http::verb::post, "/v1/chat/completions", upstream_chat).status, 200);
  EXPECT_EQ(as(bob, http::verb::post, "/v1/chat/completions", chat_body).status, 200);

  // No key, nor the secret part of one, in any log line (the access log included).
  // The access line of a last request says everything before it has been read.
  const Reply last = as(alice, http::verb::get, "/v1/conversations");
  ASSERT_TRUE(host_->process().wait_for_log("id=" + last.headers.at(http::field::unknown), 10s));
  std::vector<std::string> secrets = keys_;
  for (const std::string& key : keys_) secrets.push_back(key.substr(20));
  expect_no_secret(all_logs(), {}, secrets);
}

// What an operator says about a key when issuing it is checked, kept and
// listed (never its secret); a key limited to some chatbots uses and sees only
// those; an expired one is refused, saying so.
TEST_P(Conversations, KeysExpireAreListedAndLimitedToSomeChatbots) {
  struct Refused {
    const char* what;
    json body;
    int status;
    const char* says;
  };
  const std::vector<Refused> refused{
      {"no user", {{"name", "x"}}, 400, "\"user\" is required"},
      {"an unknown field",
       {{"user", alice_}, {"rate_limit", 5}},
       400,
       "unknown field `rate_limit`"},
      {"an unknown limit",
       {{"user", alice_}, {"limits", {{"requests_per_hour", 5}}}},
       400,
       "unknown limit `requests_per_hour`"},
      {"a malformed expiry",
       {{"user", alice_}, {"expires_at", "2030-02-30T00:00:00Z"}},
       400,
       "RFC 3339"},
      {"an expiry without a zone",
       {{"user", alice_}, {"expires_at", "2030-01-01T00:00:00"}},
       400,
       "RFC 3339"},
      {"a past expiry",
       {{"user", alice_}, {"expires_at", "2001-01-01T00:00:00Z"}},
       400,
       "in the future"},
      {"no chatbots", {{"user", alice_}, {"chatbots", json::array()}}, 400, "non-empty list"},
      {"a chatbot not a string", {{"user", alice_}, {"chatbots", {1}}}, 400, "non-empty list"},
      {"another user's chatbot",
       {{"user", bob_}, {"chatbots", {"upstream"}}},
       422,
       "chatbot `upstream` is not among"},
      {"a user without chatbots", {{"user", "nobody-" + alice_}}, 422, "has no chatbots"},
      {"not an object", json::array(), 400, "JSON object"}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    const Reply reply = host_->admin(http::verb::post, "/admin/keys", r.body.dump());
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_NE(reply.doc.value("error", "").find(r.says), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(host_->admin(http::verb::get, "/admin/keys?user=" + alice_).doc.at("data").empty());

  // 2030-06-01T12:00:00Z, written an hour and a half east of UTC.
  const std::int64_t expiry = 1906545600;
  const Reply issued = host_->admin(http::verb::post, "/admin/keys",
                                    json{{"user", alice_},
                                         {"name", "ci runner"},
                                         {"expires_at", "2030-06-01T13:30:00.250+01:30"},
                                         {"chatbots", {"local", "local"}}}
                                        .dump());
  ASSERT_EQ(issued.status, 201) << issued.body;
  EXPECT_EQ(issued.doc.at("expires_at"), expiry);
  EXPECT_EQ(issued.doc.at("chatbots"), json({"local"}));
  EXPECT_EQ(issued.doc.at("name"), "ci runner");
  const std::string limited = issued.doc.value("key", "");
  keys_.push_back(limited);
  const std::string full = issue_key(alice_);
  const std::string bob = issue_key(bob_);

  // The limited key reaches its chatbot only, however it asks.
  const json local_chat = {{"model", "local/small"},
                           {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  const json upstream_chat = {{"model", "upstream/transcript"},
                              {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  EXPECT_EQ(as(limited, http::verb::post, "/v1/chat/completions", local_chat).status, 200);
  EXPECT_EQ(as(limited, http::verb::post, "/v1/chat/completions", upstream_chat).status, 403);
  EXPECT_EQ(as(limited, http::verb::post, "/chatbots/upstream/models/transcript/chat",
               {{"message", "hi"}})
                .status,
            403);
  EXPECT_EQ(as(limited, http::verb::post, "/v1/conversations",
               {{"chatbot", "upstream"}, {"model", "transcript"}})
                .status,
            403);
  const std::string theirs = create(full, "upstream", "transcript", "Full key's");
  EXPECT_EQ(as(limited, http::verb::post, "/v1/conversations/" + theirs + "/messages",
               {{"content", "hi"}})
                .status,
            403);

  // Each caller lists what it may use; the admin token lists everything.
  struct Listing {
    const char* who;
    Headers headers;
    bool sees_upstream;
  };
  const std::vector<Listing> listings{{"the admin", bearer(host_->admin_token()), true},
                                      {"a full key", bearer(full), true},
                                      {"a limited key", bearer(limited), false},
                                      {"another user", bearer(bob), false}};
  for (const Listing& l : listings) {
    SCOPED_TRACE(l.who);
    const Reply models = host_->request(http::verb::get, "/v1/models", "", l.headers);
    ASSERT_EQ(models.status, 200) << models.body;
    const std::vector<std::string> ids = field_of(models.doc, "id");
    EXPECT_EQ(ids.front(), "local/small") << models.body;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "upstream/transcript"), l.sees_upstream ? 1 : 0);
    if (!l.sees_upstream) {
      EXPECT_EQ(ids.size(), 1u) << models.body;
    }
    std::vector<std::string> chatbots;
    const Reply listed = host_->request(http::verb::get, "/chatbots", "", l.headers);
    for (const json& chatbot : listed.doc.at("chatbots")) chatbots.push_back(chatbot.at("id"));
    const std::vector<std::string> shown = l.sees_upstream
                                               ? std::vector<std::string>{"local", "upstream"}
                                               : std::vector<std::string>{"local"};
    EXPECT_EQ(chatbots, shown) << listed.body;
    EXPECT_EQ(host_->request(http::verb::get, "/chatbots/upstream", "", l.headers).status,
              l.sees_upstream ? 200 : 404);
    EXPECT_EQ(
        host_->request(http::verb::get, "/v1/models/upstream/transcript", "", l.headers).status,
        l.sees_upstream ? 200 : 404);
    EXPECT_EQ(host_->request(http::verb::get, "/chatbots/local", "", l.headers).status, 200);
  }
  for (const char* target :
       {"/v1/models", "/chatbots", "/chatbots/local", "/v1/models/local/small"}) {
    EXPECT_EQ(host_->request(http::verb::get, target).status, 401) << target;
  }

  // The listing: every key of the user, with what was said and its last use,
  // never its secret; all users' keys without a filter.
  const Reply listed = host_->admin(http::verb::get, "/admin/keys?user=" + alice_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.header(http::field::cache_control), "no-store");
  ASSERT_EQ(listed.doc.at("data").size(), 2u) << listed.body;
  const json& first = listed.doc.at("data").at(0);
  EXPECT_EQ(first.at("key_id"), limited.substr(3, 16));
  EXPECT_EQ(first.at("user"), alice_);
  EXPECT_EQ(first.at("name"), "ci runner");
  EXPECT_EQ(first.at("expires_at"), expiry);
  EXPECT_EQ(first.at("chatbots"), json({"local"}));
  EXPECT_TRUE(first.at("last_used_at").is_number()) << first;
  EXPECT_EQ(first.at("revoked"), false);
  EXPECT_TRUE(listed.doc.at("data").at(1).at("chatbots").is_null());
  for (const json& key : listed.doc.at("data")) {
    for (const char* hidden : {"key", "secret", "hash", "salt"}) EXPECT_FALSE(key.contains(hidden));
  }
  for (const std::string& key : keys_) {
    EXPECT_EQ(listed.body.find(key.substr(20)), std::string::npos);
  }
  // Tests sharing a PostgreSQL database see each other's keys there.
  std::vector<std::string> users;
  const Reply all = host_->admin(http::verb::get, "/admin/keys");
  for (const json& key : all.doc.at("data")) {
    if (key.at("user") == alice_ || key.at("user") == bob_) users.push_back(key.at("user"));
  }
  EXPECT_EQ(users, (std::vector<std::string>{alice_, alice_, bob_}));
  EXPECT_EQ(host_->admin(http::verb::get, "/admin/keys?owner=x").status, 400);
  EXPECT_EQ(host_->request(http::verb::get, "/admin/keys").status, 401);
  EXPECT_EQ(host_->admin(http::verb::put, "/admin/keys").status, 405);

  // A key past its expiry is refused and told so. Unix seconds are taken too.
  const std::int64_t soon = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            2;
  const Reply brief = host_->admin(http::verb::post, "/admin/keys",
                                   json{{"user", bob_}, {"expires_at", soon}}.dump());
  ASSERT_EQ(brief.status, 201) << brief.body;
  keys_.push_back(brief.doc.value("key", ""));
  const std::string briefly_kept = create(keys_.back(), "local", "small", "Brief");
  Reply late;
  for (int i = 0; i < 300; ++i) {
    late = as(keys_.back(), http::verb::get, "/v1/conversations");
    if (late.status != 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(late.status, 401) << late.body;
  EXPECT_NE(late.body.find("has expired"), std::string::npos) << late.body;
  EXPECT_EQ(as(keys_.back(), http::verb::get, "/v1/models").status, 401);
  const Reply late_turn =
      as(keys_.back(), http::verb::post, "/v1/conversations/" + briefly_kept + "/messages",
         {{"content", "hi"}});
  EXPECT_EQ(late_turn.status, 401) << late_turn.body;
  EXPECT_NE(late_turn.body.find("has expired"), std::string::npos) << late_turn.body;
  expect_no_secret(all_logs(), {}, keys_);
}

// What a turn acknowledges is stored: a host killed (SIGKILL, no shutdown)
// right after its last answer loses none of the turns it answered. The
// turns are large enough that the SQLite log is checkpointed meanwhile.
TEST_P(Conversations, KeepEveryAcknowledgedTurnThroughAKill) {
  const std::string key = issue_key(alice_);
  const std::string id = create(key, "local", "small", "Killed");
  const std::string messages = "/v1/conversations/" + id + "/messages";
  constexpr int kTurns = 120;
  const std::string filler(8000, 'x');
  std::vector<std::string> sent;
  for (int i = 0; i < kTurns; ++i) {
    sent.push_back("turn " + std::to_string(i) + " " + filler);
    const Reply reply = as(key, http::verb::post, messages, {{"content", sent.back()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  host_->process().signal(SIGKILL);
  ASSERT_EQ(host_->process().wait_for_exit(30s), 128 + SIGKILL);
  logs_ += host_->process().err();

  std::vector<vora_plugin::Value> stored;
  with_storage_beside([&](auto& storage) {
    stored = storage.get_messages(alice_, id, std::nullopt, std::nullopt);
  });
  ASSERT_EQ(stored.size(), 2u * kTurns);
  for (int i = 0; i < kTurns; ++i) {
    const auto user = stored[2 * i].object_as<vora_plugin::storage::Message>();
    const auto assistant = stored[2 * i + 1].object_as<vora_plugin::storage::Message>();
    ASSERT_TRUE(user && assistant);
    EXPECT_EQ(user->content, sent[i]) << "turn " << i;
    EXPECT_EQ(assistant->role, vora_plugin::enum_value(vora_plugin::MessageRole::AI))
        << "turn " << i;
  }
  start();
  EXPECT_EQ(as(key, http::verb::get, messages + "?limit=200").doc.at("data").size(), 200u);
}

// A turn in a conversation deleted behind the host's back (by another host on
// the database) is 404 and stores nothing, though this host saw its chatbot.
TEST_P(Conversations, RefuseATurnInAConversationDeletedElsewhere) {
  const std::string key = issue_key(alice_);
  const std::string id = create(key, "local", "small", "Gone");
  const std::string messages = "/v1/conversations/" + id + "/messages";
  ASSERT_EQ(as(key, http::verb::post, messages, {{"content", "first"}}).status, 200);
  with_storage_beside([&](auto& storage) { storage.delete_conversation(alice_, id); });
  const Reply refused =
      as(key, http::verb::post, messages, {{"content", "second, from alice@example.com"}});
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_EQ(refused.doc.at("error").at("code"), "conversation_not_found") << refused.body;
  with_storage_beside([&](auto& storage) {
    EXPECT_TRUE(storage.get_messages(alice_, id, std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(storage.get_mappings_by_conversation_id(id).empty());
  });
}

// The host's own files in a data directory others can enter: none is
// readable by them, whatever the umask, and the log names the directory.
TEST_P(Conversations, KeepTheirFilesFromOtherUsers) {
  if (GetParam().postgres) GTEST_SKIP() << "about the SQLite files of a data directory";
  host_->process().signal(SIGTERM);
  ASSERT_EQ(host_->process().wait_for_exit(30s), 0) << host_->process().err();
  const fs::path data = dir_ / "data";
  fs::remove_all(data);
  fs::create_directory(data);
  fs::permissions(data, fs::perms(0755));
  const mode_t umask_before = ::umask(022);
  start();
  ::umask(umask_before);
  const std::string key = issue_key(alice_);
  create(key, "local", "small", "Private");
  for (const char* name : {"chat.sqlite3", "chat.sqlite3-wal", "chat.sqlite3-shm"}) {
    SCOPED_TRACE(name);
    struct stat status {};
    ASSERT_EQ(::stat((data / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
  EXPECT_NE(host_->log_lines_with("The data directory " + data.string() +
                                  " can be entered by other users of this machine"),
            "")
      << host_->process().err();
}

// Nothing is acknowledged that is not stored: once the data directory is
// removed under the host, every write is refused with what the operator must
// do, and /readyz takes the host out of service, writes or not.
TEST_P(Conversations, StoreNothingOnceTheirDataDirectoryIsRemoved) {
  if (GetParam().postgres) GTEST_SKIP() << "about the SQLite files of a data directory";
  const std::string key = issue_key(alice_);
  const std::string id = create(key, "local", "small", "Before");
  const std::string messages = "/v1/conversations/" + id + "/messages";
  ASSERT_EQ(as(key, http::verb::post, messages, {{"content", "kept"}}).status, 200);
  EXPECT_EQ(host_->request(http::verb::get, "/readyz").status, 200);

  fs::remove_all(dir_ / "data");
  // The host looks at its files now and then, so the probe fails without a write.
  Reply ready;
  for (int i = 0; i < 300; ++i) {
    ready = host_->request(http::verb::get, "/readyz");
    if (ready.status != 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_EQ(ready.doc.value("status", ""), "storage_failed") << ready.body;

  const Reply chat = as(key, http::verb::post, messages, {{"content", "lost"}});
  const Reply created = as(key, http::verb::post, "/v1/conversations",
                           {{"chatbot", "local"}, {"model", "small"}, {"title", "After"}});
  const Reply issued = host_->admin(http::verb::post, "/admin/keys", json{{"user", bob_}}.dump());
  for (const Reply* reply : {&chat, &created, &issued}) {
    EXPECT_EQ(reply->status, 503) << reply->body;
    EXPECT_NE(reply->body.find("an operator must fix it and restart the host"), std::string::npos)
        << reply->body;
  }
  EXPECT_EQ(as(key, http::verb::get, "/v1/conversations").status, 503);
  EXPECT_EQ(host_->request(http::verb::get, "/readyz").status, 503);
  EXPECT_NE(host_->log_lines_with("was deleted, moved or replaced after it was opened"), "")
      << host_->process().err();
}

// A database file the host cannot write: it starts, says so, serves what it
// can read, refuses writes, and is not ready.
TEST_P(Conversations, AreReadOnlyAndNotReadyWhenTheirFileCannotBeWritten) {
  if (GetParam().postgres) GTEST_SKIP() << "about the SQLite files of a data directory";
  const std::string key = issue_key(alice_);
  const std::string id = create(key, "local", "small", "Readable");
  host_->process().signal(SIGTERM);
  ASSERT_EQ(host_->process().wait_for_exit(30s), 0) << host_->process().err();

  const fs::path data = dir_ / "data";
  const fs::path file = data / "chat.sqlite3";
  std::vector<std::string> args;
  if (geteuid() == 0) {
    // Root writes any file: the host runs as another user, to whom the data
    // directory is given and the file, root's, is read-only.
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(file, fs::perms(0644));
    args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  } else {
    fs::permissions(file, fs::perms(0444));
  }
  const std::string admin_token = "admin-" + random_hex(32);
  for (const std::string& arg :
       std::vector<std::string>{CHAT_HOST_BINARY, "--config", (dir_ / "config.json").string(),
                                "--port", "0", "--data-dir", data.string()})
    args.push_back(arg);
  HostProcess host(args, child_environment({"VORA_ADMIN_TOKEN=" + admin_token}));
  const int port = host.wait_for_port(30s);
  ASSERT_NE(port, 0) << host.err();
  ASSERT_TRUE(host.wait_for_log("Serving HTTP on 127.0.0.1:", 30s)) << host.err();
  EXPECT_NE(lines_with(host.err(), "Conversations and user keys cannot be stored"), "")
      << host.err();
  EXPECT_NE(lines_with(host.err(), "is read-only"), "") << host.err();

  const Reply ready = http_request(port, http::verb::get, "/readyz");
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_EQ(ready.doc.value("status", ""), "storage_failed") << ready.body;
  const Reply read =
      http_request(port, http::verb::get, "/v1/conversations/" + id, "", bearer(key));
  EXPECT_EQ(read.status, 200) << read.body;
  const Reply write =
      http_request(port, http::verb::post, "/v1/conversations",
                   json{{"chatbot", "local"}, {"model", "small"}}.dump(), bearer(key));
  EXPECT_EQ(write.status, 503) << write.body;
  EXPECT_NE(write.body.find("an operator must fix it and restart the host"), std::string::npos)
      << write.body;
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_for_exit(30s), 0) << host.err();
}

// The server drops every connection of the host (a restart, a failover): the
// writes that meet a dropped connection fail, the host reconnects, and it ends
// cleanly; under AddressSanitizer, with nothing leaked but what libpqxx itself
// loses on a dropped connection (tests/lsan_suppressions.txt).
TEST_P(Conversations, ServeAgainAfterTheDatabaseDroppedTheirConnections) {
  if (!GetParam().postgres) GTEST_SKIP() << "about connections to PostgreSQL";
  host_->process().signal(SIGTERM);
  ASSERT_EQ(host_->process().wait_for_exit(30s), 0) << host_->process().err();
  const std::string url = std::getenv("VORA_TEST_POSTGRES_URL");
  const std::string application = "vora_outage_" + random_hex(8);
  storage_args_ = {"--database-url", url + (url.find('?') == std::string::npos ? "?" : "&") +
                                         "application_name=" + application};
  start();
  const std::string key = issue_key(alice_);
  create(key, "local", "small", "Before");

  for (int outage = 0; outage < 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    {
      pqxx::connection admin(url);
      pqxx::nontransaction work(admin);
      const pqxx::result cut = work.exec_params(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
          application);
      EXPECT_GE(cut.size(), 1u);
    }
    // Each write that meets a dropped connection costs that connection.
    Reply created;
    for (int attempt = 0; attempt < 20; ++attempt) {
      created = as(key, http::verb::post, "/v1/conversations",
                   {{"chatbot", "local"}, {"model", "small"}, {"title", "After"}});
      if (created.status == 201) break;
      EXPECT_EQ(created.status, 503) << created.body;
    }
    EXPECT_EQ(created.status, 201) << created.body;
  }
  host_->process().signal(SIGTERM);
  EXPECT_EQ(host_->process().wait_for_exit(30s), 0) << host_->process().err();
}

// A client that leaves while its conversation's answer is being made, whole
// or streamed, cancels the model's call: the host closes its connection to
// the model server at once. The message stays; no answer is saved.
TEST_P(Conversations, AClientThatLeavesMidAnswerCancelsTheModelsCall) {
  const std::string key = issue_key(alice_);
  const std::string chat = create(key, "upstream", "hold", "Held");
  const auto count = [](const std::string& lines) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  };
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const std::size_t gone_before = count(lines_with(upstream_->err(), "client-gone model=hold"));
    const std::size_t requests = count(lines_with(upstream_->err(), "request model=hold "));
    {
      RawConnection client(host_->port());
      ASSERT_TRUE(client.connected());
      const std::string body = json{{"content", "wait"}, {"stream", stream}}.dump();
      client.send_text("POST /v1/conversations/" + chat +
                       "/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      bool called = false;
      for (int i = 0; i < 250 && !called; ++i) {
        called = count(lines_with(upstream_->err(), "request model=hold ")) > requests;
        if (!called) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(called) << upstream_->err();
    }  // closed here, before the answer
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = count(lines_with(upstream_->err(), "client-gone model=hold")) > gone_before;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the upstream's connection was not closed:\n" << upstream_->err();
  }
  const Reply messages = as(key, http::verb::get, "/v1/conversations/" + chat + "/messages");
  ASSERT_EQ(messages.status, 200) << messages.body;
  EXPECT_EQ(field_of(messages.doc, "role"), (std::vector<std::string>{"user", "user"}));
  EXPECT_EQ(lines_with(host_->process().err(), "model `hold` in a conversation failed"), "")
      << host_->process().err();
}

// A model entry's budgets bound the history a turn sends, the oldest going
// first; a message over the byte budget alone is refused and not saved, and a
// failed turn is kept, marked, and never sent again.
TEST_P(Conversations, SendOnlyTheHistoryAModelTakes) {
  const std::string key = issue_key(alice_);
  const auto say = [&](const std::string& chat, const std::string& content) {
    return as(key, http::verb::post, "/v1/conversations/" + chat + "/messages",
              {{"content", content}});
  };
  const auto answer_of = [](const Reply& reply) {
    return reply.doc.at("choices").at(0).at("message").at("content").get<std::string>();
  };
  const auto contents = [&](const std::string& chat) {
    return field_of(as(key, http::verb::get, "/v1/conversations/" + chat + "/messages").doc,
                    "content");
  };

  // At most two earlier messages.
  const std::string few = create(key, "upstream", "few", "Few");
  ASSERT_EQ(say(few, "a").status, 200);
  ASSERT_EQ(say(few, "b").status, 200);
  Reply reply = say(few, "c");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(answer_of(reply), "user:b / assistant:user:a / assistant:user:a / user:b / user:c");

  // At most 30 bytes: the older user message (10) goes, its answer (15) stays.
  const std::string small = create(key, "upstream", "small", "Small");
  reply = say(small, "0123456789");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(answer_of(reply), "user:0123456789");
  reply = say(small, "abcdefghij");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(answer_of(reply), "assistant:user:0123456789 / user:abcdefghij");
  // The newest message alone over the budget: 400 naming it, nothing saved.
  reply = say(small, std::string(31, 'x'));
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(reply.doc.at("error").at("param"), "content") << reply.body;
  EXPECT_NE(reply.doc.at("error").at("message").get<std::string>().find("max_history_bytes 30"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(contents(small).size(), 4U);
  reply = say(small, std::string(30, 'y'));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(answer_of(reply), "user:" + std::string(30, 'y'));

  // Two failed turns, whole and streamed (the model answers 503 twice), then
  // one that is answered with none of them in its history.
  const std::string flaky = create(key, "upstream", "flaky", "Flaky");
  reply = say(flaky, "lost one");
  EXPECT_GE(reply.status, 500) << reply.body;
  reply = as(key, http::verb::post, "/v1/conversations/" + flaky + "/messages",
             {{"content", "lost two"}, {"stream", true}});
  EXPECT_GE(reply.status, 500) << reply.body;
  reply = say(flaky, "found");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(answer_of(reply), "user:found");
  EXPECT_EQ(contents(flaky),
            (std::vector<std::string>{"lost one", "lost two", "found", "user:found"}));
  reply = say(flaky, "again");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(answer_of(reply), "user:found / assistant:user:found / user:again");

  std::shared_ptr<vora_plugin::BaseChatHistoryStorage> stored;
  if (GetParam().postgres) {
    stored = postgres_beside();
  } else {
    stored = sqlite_beside();
  }
  std::vector<bool> failed;
  for (const vora_plugin::Value& value : stored->get_messages(alice_, flaky)) {
    const auto message = value.object_as<vora_plugin::storage::Message>();
    ASSERT_NE(message, nullptr);
    const vora_plugin::Value* mark = message->metadata.find("failed");
    failed.push_back(mark != nullptr && mark->is_bool() && mark->as_bool());
  }
  EXPECT_EQ(failed, (std::vector<bool>{true, true, false, false, false, false}));

  // Listings are capped: 50 by default, 200 at most.
  for (int i = 0; i < 27; ++i) ASSERT_EQ(say(small, "m" + std::to_string(i)).status, 200);
  EXPECT_EQ(contents(small).size(), 50U);
  reply = as(key, http::verb::get, "/v1/conversations/" + small + "/messages?limit=201");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(reply.doc.at("error").at("param"), "limit") << reply.body;
  reply = as(key, http::verb::get, "/v1/conversations/" + small + "/messages?limit=200");
  EXPECT_EQ(field_of(reply.doc, "content").size(), 60U);
}

INSTANTIATE_TEST_SUITE_P(Storages, Conversations,
                         ::testing::Values(Backend{"Sqlite", false}, Backend{"Postgres", true}),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return std::string(info.param.name);
                         });

// Until the first key is issued the chat routes are open, as before keys
// existed; from then on they need one, also after the host restarts.
TEST(ChatRoutes, NeedAKeyOnceOneWasIssued) {
  TempDir dir("vora_conversations_e2e_");
  copy_over(kTestData / "e2e_config.json", dir / "config.json");
  write_file(dir / "e2e.key", "file-secret\n");
  const std::vector<std::string> args{"--data-dir", (dir / "data").string()};
  const std::string chat =
      json{{"model", "helpdesk/fast"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}
          .dump();
  {
    TestHost host(dir / "config.json", {"VORA_E2E_SECRET=s"}, args);
    ASSERT_TRUE(host.started()) << host.process().err();
    EXPECT_EQ(host.request(http::verb::post, "/v1/chat/completions", chat).status, 200);
    const Reply issued =
        host.admin(http::verb::post, "/admin/keys", json{{"user", "tester"}}.dump());
    ASSERT_EQ(issued.status, 201) << issued.body;
    EXPECT_EQ(host.request(http::verb::post, "/v1/chat/completions", chat).status, 401);
    EXPECT_EQ(
        host.admin(http::verb::delete_, "/admin/keys/" + issued.doc.value("key_id", "")).status,
        200);
    host.process().signal(SIGTERM);
    ASSERT_EQ(host.process().wait_for_exit(30s), 0);
  }
  TestHost again(dir / "config.json", {"VORA_E2E_SECRET=s"}, args);
  ASSERT_TRUE(again.started()) << again.process().err();
  // Revoking the last key does not open the routes again.
  EXPECT_EQ(again.request(http::verb::post, "/v1/chat/completions", chat).status, 401);
}

}  // namespace

namespace {

// A database that cannot be reached stops the start-up with a line that names
// it, its password masked, whichever way the URL came.
TEST(Storage, AnUnreachableDatabaseStopsTheHostWithoutShowingItsPassword) {
  const std::string password = "pw-" + random_hex(16);
  const std::string url = "postgresql://vora:" + password + "@127.0.0.1:1/chat";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases{
      {"flag", {"--database-url", url}, {}},
      {"variable", {}, {"VORA_DATABASE_URL=" + url}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{CHAT_HOST_BINARY, "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostProcess host(args, child_environment(c.env));
    EXPECT_EQ(host.wait_for_exit(30s), 1);
    const std::string log = host.err();
    EXPECT_NE(log.find("Cannot start: cannot open the database, PostgreSQL at "
                       "postgresql://vora:****@127.0.0.1:1/chat"),
              std::string::npos)
        << log;
    expect_no_secret(log + host.out(), {}, {password});
  }
}

}  // namespace
