// End-to-end test of vora_chat_host: starts the built program on a free
// loopback port with a configuration in a temporary directory, talks to it
// over real HTTP, stops it with SIGTERM, and finally checks that no credential
// appeared in any log line or answer.
//
// The steps share one running host and run in the order they are written.
#include <iostream>

#include "e2e_support.hpp"

namespace {

using namespace chat_host_e2e;

// The fixtures are read from here and copied into the temporary directory, so a test that
// overwrites the configuration changes the copy and not the source.
const fs::path kTestData = CHAT_HOST_TEST_DATA;

// Later tests build on what earlier ones left behind, so a test picked out by a filter, or a
// shuffled order, can fail. The reload test, for instance, expects `kb-small` to be built, which
// happens in MissRebuildsThePipelineOnceItCanBeBuilt, and the credential test needs the answers
// and the log the others produced.
class ChatHostEndToEnd : public ::testing::Test {
 protected:
  // The configuration and the key file are written before TestHost is constructed, because the
  // host starts with them. The secrets are random, so finding one in the log later means it leaked
  // and did not match some ordinary text.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("vora_chat_host_e2e_");
    env_secret_ = "env-secret-" + random_hex(24);
    file_secret_ = "file-secret-" + random_hex(24);
    copy_over(kTestData / "e2e_config.json", config_path());
    write_file(*dir_ / "e2e.key", file_secret_ + "\n");
    host_ = std::make_unique<TestHost>(config_path(),
                                       std::vector<std::string>{"VORA_E2E_SECRET=" + env_secret_});
  }

  static void TearDownTestSuite() {
    // The host goes before the directory: its configuration and key file live there and must
    // outlast it.
    host_.reset();
    dir_.reset();
  }

  // A failed ASSERT here makes googletest skip the test's body. The last test passes through here
  // after the host has exited, so started() has to mean that the host came up, not that it is
  // still running.
  void SetUp() override {
    ASSERT_TRUE(host_->started()) << "the host did not start; its log:\n" << host_->process().err();
  }

  // The host is given this one path at its start; the reload tests overwrite the file in place and
  // then ask for a reload.
  static fs::path config_path() { return *dir_ / "config.json"; }

  static Reply request(http::verb method, const std::string& target, const std::string& body = "") {
    return host_->request(method, target, body);
  }
  static Reply chat(const std::string& chatbot, const std::string& model,
                    const std::string& message) {
    return host_->chat(chatbot, model, message);
  }

  // googletest makes a new fixture object for each test, so what has to survive from one test to
  // the next is static.
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::string env_secret_;
  static inline std::string file_secret_;
  static inline std::unique_ptr<TestHost> host_;
};

TEST_F(ChatHostEndToEnd, StartsWithWarningsForWhatIsMissing) {
  // One snapshot without waiting: these lines must have been logged by the time the host counts as
  // started.
  const std::string log = host_->process().err();
  EXPECT_NE(log.find("Pipeline config not found for chatbot `nopipe`"), std::string::npos) << log;
  EXPECT_NE(log.find("chatbot `helpdesk` model `nokey`: model_env_kwargs.credentials_env: "
                     "variable `VORA_E2E_UNSET_VARIABLE` is not set; the model runs without "
                     "credentials"),
            std::string::npos)
      << log;
  // kb's documents file does not exist yet, so neither of its models built.
  EXPECT_NE(log.find("Error building pipeline for chatbot `kb` model `kb-small`"),
            std::string::npos)
      << log;
}

TEST_F(ChatHostEndToEnd, ListsChatbotsWithTypesModelsAndCachedPipelines) {
  const Reply reply = request(http::verb::get, "/chatbots");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header(http::field::content_type), "application/json");
  const json& listing = reply.doc;
  EXPECT_EQ(entry_of(listing, "helpdesk").at("pipeline_type"), "template");
  EXPECT_EQ(entry_of(listing, "docs").at("pipeline_type"), "retrieval");
  // A chatbot without a pipeline configuration is still listed, with a null type, rather than left
  // out.
  EXPECT_TRUE(entry_of(listing, "nopipe").at("pipeline_type").is_null());
  // The flag beside a model says whether its pipeline is cached. `nokey` is true because an unset
  // credential variable gives a warning and does not stop the build; the `kb` models are false
  // because their build failed.
  EXPECT_EQ(models_of(listing, "helpdesk"),
            (std::map<std::string, bool>{{"fast", true}, {"careful", true}, {"nokey", true}}));
  EXPECT_EQ(models_of(listing, "kb"),
            (std::map<std::string, bool>{{"kb-small", false}, {"kb-large", false}}));

  const Reply detail = request(http::verb::get, "/chatbots/helpdesk");
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.doc.at("preset_id"), "desk-v1");
  EXPECT_EQ(detail.doc.at("use_docproc"), false);
  EXPECT_EQ(detail.doc.at("max_file_size"), 2048);
  EXPECT_EQ(detail.doc.at("builder").at("name"), "template");
}

TEST_F(ChatHostEndToEnd, ChatHitAnswersFromTheCachedPipeline) {
  const Reply reply = chat("helpdesk", "fast", "What is 6 * (3 + 4)?");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The parentheses decide the result: 6 * (3 + 4) is 6 * 7 = 42, while ignoring them would give 6
  // * 3 + 4 = 22.
  EXPECT_EQ(reply.doc.at("answer"),
            "desk v1 [fast-1 t=0.1] 6 * (3 + 4) = 42. re: What is 6 * (3 + 4)?");
  EXPECT_EQ(reply.doc.at("details").at("tool").at("result"), 42);
  // Both ways of naming a credential reached the pipeline; the third model's
  // variable is unset.
  EXPECT_EQ(reply.doc.at("details").at("credentials"), "configured");
  EXPECT_EQ(chat("helpdesk", "careful", "hello").doc.at("details").at("credentials"), "configured");
  EXPECT_EQ(chat("helpdesk", "nokey", "hello").doc.at("details").at("credentials"),
            "not configured");

  const Reply docs = chat("docs", "top1", "How many vacation days do I get?");
  ASSERT_EQ(docs.status, 200) << docs.body;
  EXPECT_EQ(docs.doc.at("details").at("sources").at(0).at("title"), "Vacation policy");
  // A hit rebuilds nothing.
  host_->sync_log();
  // The absence of a line proves something only when the log is caught up, hence sync_log() before
  // these two checks.
  EXPECT_EQ(host_->log_lines_with("Pipeline not found for chatbot `helpdesk`"), "");
  EXPECT_EQ(host_->log_lines_with("Pipeline not found for chatbot `docs`"), "");
}

// The template's texts are filled in one pass whatever the message's length:
// placeholders a message brings in stay as written, {calculation} is written
// from the tool's details once, and a message without arithmetic calls no tool.
TEST_F(ChatHostEndToEnd, TemplateFillsItsTextsOnceWithAMessageOfAnyLength) {
  struct Case {
    std::string message;
    std::string calculation;  // what {calculation} gives
  };
  const std::string long_text(300, 'x');
  // The first message carries placeholders of its own, 31 characters before the 300 of
  // `long_text`. A second pass over the filled text would turn its {model_name} into fast-1 and
  // the answer would no longer end with the message as sent.
  const std::vector<Case> cases{{"{calculation} {model_name} 2*3 " + long_text, "2*3 = 6. "},
                                {"no arithmetic here, only {message} " + long_text, ""},
                                {"6*7", "6*7 = 42. "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Reply reply = chat("helpdesk", "fast", c.message);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // For the message 6*7 this gives "desk v1 [fast-1 t=0.1] 6*7 = 42. re: 6*7"; without
    // arithmetic the part between the bracket and "re:" is empty, because the ". " belongs to the
    // calculation.
    EXPECT_EQ(reply.doc.at("answer"),
              "desk v1 [fast-1 t=0.1] " + c.calculation + "re: " + c.message);
    EXPECT_EQ(reply.doc.at("details").at("prompt").at("user"), c.message);
    EXPECT_EQ(reply.doc.at("details").at("prompt").at("system"),
              "Desk assistant on fast-1, temperature 0.1.");
    // With no tool call the key is absent from the details, not present with a null.
    EXPECT_EQ(reply.doc.at("details").contains("tool"), !c.calculation.empty());
  }
}

TEST_F(ChatHostEndToEnd, UnknownChatbotOrModelIs404WithTheHandlersMessage) {
  const Reply chatbot = chat("ghost", "fast", "hello");
  EXPECT_EQ(chatbot.status, 404);
  EXPECT_EQ(chatbot.doc.at("error"),
            "Pipeline for chatbot `ghost` model `fast` not found and could not be rebuilt");
  const Reply model = chat("helpdesk", "gpt-9", "hello");
  EXPECT_EQ(model.status, 404);
  EXPECT_EQ(model.doc.at("error"),
            "Pipeline for chatbot `helpdesk` model `gpt-9` not found and could not be rebuilt");
  const Reply detail = request(http::verb::get, "/chatbots/ghost");
  EXPECT_EQ(detail.status, 404);
  EXPECT_EQ(detail.doc.at("error"), "Pipeline configuration for chatbot `ghost` not found");
  EXPECT_EQ(request(http::verb::get, "/nowhere").status, 404);
  // Sent through admin() so that the refusal is about the method; a request without the token
  // could be turned away with 401 instead.
  const Reply wrong_method = host_->admin(http::verb::get, "/admin/reload");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header(http::field::allow), "POST");
}

TEST_F(ChatHostEndToEnd, MissRebuildsThePipelineOnceItCanBeBuilt) {
  // Configured, but its documents file is still missing: the rebuild fails.
  const Reply before = chat("kb", "kb-small", "When does Aurora ship?");
  // The error text is the same as for an unknown chatbot or model, so the status carries the
  // difference: 404 for what is not configured, 503 for what is configured but cannot be built
  // now.
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.doc.at("error"),
            "Pipeline for chatbot `kb` model `kb-small` not found and could not be rebuilt");

  copy_over(kTestData / "e2e_kb_documents.json", *dir_ / "kb_docs.json");
  // No reload comes between the copy and this request: the miss itself triggers the rebuild.
  const Reply after = chat("kb", "kb-small", "When does Aurora ship?");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.doc.at("answer"),
            "From \"Project Aurora\": Project Aurora ships the new billing engine in March.");
  // The log reaches the test separately from the HTTP answer, so the line may arrive after it and
  // is waited for.
  EXPECT_TRUE(host_->process().wait_for_log(
      "Successfully rebuilt pipeline for chatbot `kb` model `kb-small`", 10s));

  // Only the pipeline asked for was rebuilt.
  const Reply listing = request(http::verb::get, "/chatbots");
  EXPECT_EQ(models_of(listing.doc, "kb"),
            (std::map<std::string, bool>{{"kb-small", true}, {"kb-large", false}}));
}

TEST_F(ChatHostEndToEnd, RefusesMalformedAndOversizedBodies) {
  const std::string target = "/chatbots/helpdesk/models/fast/chat";
  // The closing brace is missing, so this fails in the parser; the next two bodies are valid JSON
  // and fail on their content.
  const Reply malformed = request(http::verb::post, target, R"({"message": "hi")");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_NE(malformed.doc.at("error").get<std::string>().find(
                "malformed JSON body: invalid JSON at line 1"),
            std::string::npos)
      << malformed.body;
  const Reply no_message = request(http::verb::post, target, R"({"text": "hi"})");
  EXPECT_EQ(no_message.status, 400);
  EXPECT_EQ(no_message.doc.at("error"), "the body has no \"message\"");
  const Reply wrong_kind = request(http::verb::post, target, R"({"message": 7})");
  EXPECT_EQ(wrong_kind.status, 400);
  EXPECT_EQ(wrong_kind.doc.at("error"), "\"message\" must be a string, got int");

  // 200 * 1024 is 204800 bytes of message, well over the limit of 65536.
  const Reply oversized =
      request(http::verb::post, target, json{{"message", std::string(200 * 1024, 'x')}}.dump());
  EXPECT_EQ(oversized.status, 413);
  EXPECT_EQ(oversized.doc.at("error"), "the request body is larger than 65536 bytes");
}

TEST_F(ChatHostEndToEnd, ReloadCreatesUpdatesAndDeletesByDifference) {
  copy_over(kTestData / "e2e_config_reloaded.json", config_path());
  const Reply reload = host_->reload();
  ASSERT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(reload.doc.at("status"), "reloaded");
  EXPECT_EQ(reload.doc.at("created"), json::array({"newbot"}));
  EXPECT_EQ(reload.doc.at("updated"), json::array({"helpdesk"}));
  EXPECT_EQ(reload.doc.at("deleted"), json::array({"docs"}));
  // The documents file of `kb` exists by now, so rebuilding `kb` would also build `kb-large`. Its
  // flag staying false below shows that an unchanged chatbot was left alone.
  EXPECT_EQ(reload.doc.at("unchanged"), json::array({"kb", "nopipe"}));

  const Reply listing = request(http::verb::get, "/chatbots");
  EXPECT_TRUE(entry_of(listing.doc, "docs").is_null());
  EXPECT_EQ(models_of(listing.doc, "helpdesk"),
            (std::map<std::string, bool>{{"fast", true}, {"turbo", true}}));
  EXPECT_EQ(models_of(listing.doc, "newbot"),
            (std::map<std::string, bool>{{"nb-1", true}, {"nb-2", true}}));
  // Unchanged chatbots keep their pipelines as they were.
  EXPECT_EQ(models_of(listing.doc, "kb"),
            (std::map<std::string, bool>{{"kb-small", true}, {"kb-large", false}}));

  // The model `fast` is in both configurations; "v2" in its answer shows that its pipeline was
  // replaced and not kept from the cache.
  EXPECT_EQ(chat("helpdesk", "fast", "hi").doc.at("answer"), "desk v2 [fast-1 t=0.1] re: hi");
  EXPECT_EQ(chat("helpdesk", "turbo", "hi").doc.at("details").at("credentials"), "configured");
  EXPECT_EQ(chat("helpdesk", "careful", "hi").status, 404);
  EXPECT_EQ(chat("docs", "top1", "vacation").status, 404);
  EXPECT_EQ(chat("newbot", "nb-2", "you").doc.at("answer"), "newbot [nb-2] says hello to: you");
}

TEST_F(ChatHostEndToEnd, BrokenReloadChangesNothingAndSaysWhy) {
  // The raw body is kept, so the comparison at the end covers the whole listing, after both failed
  // reloads.
  const std::string before = request(http::verb::get, "/chatbots").body;

  write_file(config_path(), "{\n  \"chatbots\": {\n    \"helpdesk\": \n");
  const Reply invalid = host_->reload();
  EXPECT_EQ(invalid.status, 400);
  EXPECT_NE(invalid.doc.at("error").get<std::string>().find(
                "configuration not reloaded: " + config_path().string() + ": invalid JSON at line"),
            std::string::npos)
      << invalid.body;

  // This file parses but lacks a required key, which gives 422; text that is not JSON gives 400.
  copy_over(kTestData / "e2e_config_missing_key.json", config_path());
  const Reply missing = host_->reload();
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.doc.at("error").get<std::string>().find(
                "chatbot `newbot`: pipeline.lmrp_catalogs must be present"),
            std::string::npos)
      << missing.body;

  // The file on disk stays unusable from here on; the host goes on with the configuration it has
  // in memory, which the SIGTERM test still chats with.
  EXPECT_EQ(request(http::verb::get, "/chatbots").body, before);
}

TEST_F(ChatHostEndToEnd, SigtermStopsAcceptingFinishesRequestsAndCleansUp) {
  RawConnection idle(host_->port());
  ASSERT_TRUE(idle.connected());
  // A request in progress when the signal arrives: its header is sent, and the
  // host's "100 Continue" shows that it has read it; the body follows later.
  const std::string body = R"({"message": "What is 2 + 2?"})";
  RawConnection in_flight(host_->port());
  ASSERT_TRUE(in_flight.connected());
  in_flight.send_text(
      "POST /chatbots/helpdesk/models/fast/chat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  ASSERT_EQ(in_flight.read_some(10s).rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);

  host_->process().signal(SIGTERM);

  bool closed = false;
  // Waiting for this close also shows that the host has acted on the signal; without it the
  // connection attempt below could come too early and still be accepted.
  idle.read_until_closed(10s, closed);
  EXPECT_TRUE(closed) << "the idle connection was not closed";
  EXPECT_FALSE(RawConnection(host_->port()).connected()) << "still accepting after SIGTERM";

  // The body leaves only after new connections are refused, so this request spans the shutdown and
  // the host must wait for it.
  in_flight.send_text(body);
  const std::string response = in_flight.read_until_closed(10s, closed);
  // This answer came over a raw socket, not through `host_`, so it is handed over for the
  // credential search in the last test.
  host_->keep_answer(response);
  EXPECT_TRUE(closed);
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("Connection: close"), std::string::npos) << response;
  EXPECT_NE(response.find("2 + 2 = 4."), std::string::npos) << response;

  EXPECT_EQ(host_->process().wait_for_exit(30s), 0) << host_->process().err();
  // Read after the exit, so that the cleanup lines written last are included.
  const std::string log = host_->process().err();
  EXPECT_NE(log.find("Received SIGTERM"), std::string::npos) << log;
  EXPECT_NE(log.find("Template plugin cleaned up"), std::string::npos) << log;
  EXPECT_NE(log.find("Retrieval plugin cleaned up"), std::string::npos) << log;
  EXPECT_NE(log.find("Plugin cleanup ran; exiting"), std::string::npos) << log;
}

TEST_F(ChatHostEndToEnd, NoCredentialInAnyLogLineOrAnswer) {
  // An empty list of answers or an empty log would let the search below succeed without having
  // looked at anything.
  ASSERT_FALSE(host_->answers().empty());
  const std::string log = host_->process().err() + host_->process().out();
  ASSERT_FALSE(log.empty());
  if (std::getenv("CHAT_HOST_E2E_SHOW_LOG") != nullptr) std::cout << log;
  // Three secrets are searched for: the one passed by environment variable, the one read from the
  // key file and the admin token.
  expect_no_secret(log, host_->answers(), {env_secret_, file_secret_, host_->admin_token()});
}

}  // namespace
