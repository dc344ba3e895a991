// End-to-end test of the host's OpenAI-compatible routes and of its
// openai_compatible pipelines: the built host, driven over raw HTTP, in front
// of a scripted model server of our own (tests/scripted_upstream.py) on
// loopback, plain and with TLS under a certificate made for the test.
//
// One host serves every step; each model of its "upstream" chatbot is one of
// the scripted server's behaviours.
#include <sys/socket.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "e2e_support.hpp"

namespace {

using namespace chat_host_e2e;

const fs::path kTestData = CHAT_HOST_TEST_DATA;
const fs::path kSourceDir = CHAT_HOST_SOURCE_DIR;

// A port on 127.0.0.1 that nothing listens on (bound, then let go).
int unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The scripted model server as a child process.
std::unique_ptr<HostProcess> start_upstream(const std::vector<std::string>& extra_args,
                                            const std::string& expected_key) {
  std::vector<std::string> args{"/usr/bin/env", "python3",
                                (kTestData / "scripted_upstream.py").string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return std::make_unique<HostProcess>(
      args, child_environment({"UPSTREAM_EXPECTED_KEY=" + expected_key}));
}

// The payloads of the `data:` lines of an event stream, in order.
std::vector<std::string> event_data(const std::string& body) {
  std::vector<std::string> data;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    if (line.rfind("data: ", 0) == 0) data.push_back(line.substr(6));
    start = end + 1;
  }
  return data;
}

// What a streamed answer said: the chunks' content joined, and how it ended.
struct Streamed {
  std::string content;
  bool first_has_role = false;
  std::string finish_reason;
  json usage;
  json error;
  bool done = false;
  std::size_t content_chunks = 0;
};

Streamed read_stream(const std::string& body) {
  Streamed out;
  const auto data = event_data(body);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == "[DONE]") {
      out.done = i + 1 == data.size();
      continue;
    }
    const json chunk = json::parse(data[i], nullptr, false);
    if (chunk.is_discarded()) {
      ADD_FAILURE() << "an event is not JSON: " << data[i];
      continue;
    }
    if (chunk.contains("error")) {
      out.error = chunk.at("error");
      continue;
    }
    EXPECT_EQ(chunk.at("object"), "chat.completion.chunk");
    if (chunk.contains("usage") && !chunk.at("usage").is_null()) out.usage = chunk.at("usage");
    if (chunk.at("choices").empty()) continue;
    const json& choice = chunk.at("choices").at(0);
    const json& delta = choice.at("delta");
    if (i == 0) out.first_has_role = delta.value("role", "") == "assistant";
    if (delta.contains("content") && !delta.at("content").get<std::string>().empty()) {
      out.content += delta.at("content").get<std::string>();
      ++out.content_chunks;
    }
    if (!choice.at("finish_reason").is_null()) out.finish_reason = choice.at("finish_reason");
  }
  return out;
}

json chat_body(const std::string& model, const std::string& message, bool stream,
               json extra = json::object()) {
  json body{{"model", model},
            {"messages", json::array({{{"role", "user"}, {"content", message}}})},
            {"stream", stream}};
  body.update(extra);
  return body;
}

class OpenAIEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("vora_chat_host_openai_");
    key_ = "sk-scripted-" + random_hex(32);
    wrong_key_ = "sk-wrong-" + random_hex(32);

    // A certificate for "localhost" only, made with Debian's openssl.
    HostProcess openssl({"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                         (*dir_ / "key.pem").string(), "-out", (*dir_ / "cert.pem").string()},
                        child_environment({}));
    ASSERT_EQ(openssl.wait_for_exit(30s), 0) << openssl.err();

    upstream_ = start_upstream({}, key_);
    upstream_port_ = upstream_->wait_for_port(30s);
    ASSERT_NE(upstream_port_, 0) << upstream_->err();
    tls_upstream_ = start_upstream(
        {"--tls-cert", (*dir_ / "cert.pem").string(), "--tls-key", (*dir_ / "key.pem").string()},
        key_);
    tls_port_ = tls_upstream_->wait_for_port(30s);
    ASSERT_NE(tls_port_, 0) << tls_upstream_->err();

    write_json(config_path(), configuration());
    host_ = std::make_unique<TestHost>(
        config_path(), std::vector<std::string>{"SCRIPTED_KEY=" + key_, "WRONG_KEY=" + wrong_key_});
  }

  static void TearDownTestSuite() {
    if (host_ && host_->started()) {
      host_->process().signal(SIGTERM);
      EXPECT_EQ(host_->process().wait_for_exit(30s), 0) << host_->process().err();
      expect_no_secret(host_->process().err(), host_->answers(), {key_, wrong_key_});
    }
    host_.reset();
    upstream_.reset();
    tls_upstream_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(host_ && host_->started()) << "the host did not start; its log:\n"
                                           << (host_ ? host_->process().err() : std::string());
  }

  static json model(const std::string& name, const std::string& base_url, json kwargs = {},
                    const std::string& key_variable = "SCRIPTED_KEY") {
    json settings{{"base_url", base_url},
                  {"read_timeout_ms", 400},
                  {"connect_timeout_ms", 2000},
                  {"retry_backoff_ms", 10}};
    if (kwargs.is_object()) settings.update(kwargs);
    return {{"model_id", name},
            {"name", name},
            {"model_kwargs", settings},
            {"model_env_kwargs", {{"credentials_env", key_variable}}}};
  }

  static json configuration() {
    const std::string plain = "http://127.0.0.1:" + std::to_string(upstream_port_) + "/v1";
    const std::string tls = "https://localhost:" + std::to_string(tls_port_) + "/v1";
    const std::string tls_by_address = "https://127.0.0.1:" + std::to_string(tls_port_) + "/v1";
    const std::string ca = (*dir_ / "cert.pem").string();
    json models = json::object();
    for (const char* name :
         {"echo", "request", "tools", "slow", "stall", "stall-mid", "cut", "cut-mid", "garbage",
          "error-object", "status-400", "status-404", "status-429", "status-500", "status-503",
          "flaky-a", "flaky-b", "always-stream"}) {
      models[name] = model(name, plain);
    }
    models["params"] = model("params", plain, {{"temperature", 0.25}, {"max_tokens", 99}});
    for (const char* name : {"endless-extension", "endless-trailer", "many-extensions", "huge-body",
                             "huge-chunked", "huge-error-400", "huge-error-503", "long-event"}) {
      models[name] = model(name, plain);
    }
    // Each piece within the read timeout, the whole answer far beyond the call's time.
    models["drip"] = model("drip", plain, {{"total_timeout_ms", 1000}});
    // A retry would not fit in the call's time.
    models["status-502"] =
        model("status-502", plain, {{"total_timeout_ms", 300}, {"retry_backoff_ms", 2000}});
    // Silent after its first piece for longer than the test waits.
    models["hold"] = model("hold", plain, {{"read_timeout_ms", 20000}});
    models["refused"] = model("echo", "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1");
    models["refused"]["model_id"] = "refused";
    models["wrong-key"] = model("echo", plain, {}, "WRONG_KEY");
    models["wrong-key"]["model_id"] = "wrong-key";
    models["tls"] = model("echo", tls, {{"ca_file", ca}});
    models["tls"]["model_id"] = "tls";
    models["tls-untrusted"] = model("echo", tls);
    models["tls-untrusted"]["model_id"] = "tls-untrusted";
    models["tls-wrong-name"] = model("echo", tls_by_address, {{"ca_file", ca}});
    models["tls-wrong-name"]["model_id"] = "tls-wrong-name";
    models["no-url"] = model("echo", plain);
    models["no-url"]["model_id"] = "no-url";
    models["no-url"]["model_kwargs"].erase("base_url");
    models["no-url"]["model_kwargs"]["base_url_env"] = "OPENAI_E2E_UNSET_URL";
    // Fallbacks: tried in turn when a model fails before answering.
    const auto with_fallbacks = [&](const char* id, const json& of, json fallbacks) {
      models[id] = of;
      models[id]["model_id"] = id;
      models[id]["fallbacks"] = std::move(fallbacks);
    };
    with_fallbacks("falls-back", models["refused"], {"no-url", "status-500", "echo"});
    with_fallbacks("rejected-stays", models["status-400"], {"echo"});
    with_fallbacks("none-left", models["status-429"], {"no-url"});
    with_fallbacks("cut-stays", models["cut-mid"], {"echo"});

    json chatbot_template = {
        {"type", "template"},
        {"config",
         {{"pipeline_preset_id", "local-v1"},
          {"assistant_name", "Local"},
          {"prompt_template",
           {{"system", "-"}, {"user", "{message}"}, {"answer", "Local answer to {message}"}}},
          {"supported_models", {{"small", {{"name", "local-small"}}}}}}},
        {"prompt_builder_catalogs", nullptr},
        {"lmrp_catalogs", nullptr}};
    return {
        {"prompt_catalogs",
         {{"prompts", {{"scripted", {{"system", "You are {assistant_name} on {model_name}."}}}}}}},
        {"chatbots",
         {{"upstream",
           {{"pipeline",
             {{"type", "openai_compatible"},
              {"config",
               {{"pipeline_preset_id", "upstream-v1"},
                {"assistant_name", "Scripted"},
                {"prompt_name", "scripted"},
                {"supported_models", models}}},
              {"prompt_builder_catalogs", {{"prompts", "prompts"}}},
              {"lmrp_catalogs", nullptr}}}}},
          {"local", {{"pipeline", chatbot_template}}}}},
        {"user_chatbots", json::object()},
        {"plugin_modules", host_modules()}};
  }

  static fs::path config_path() { return *dir_ / "config.json"; }

  static Reply complete(const json& body, const Headers& headers = {}) {
    return host_->request(http::verb::post, "/v1/chat/completions", body.dump(), headers);
  }

  // Waits (boundedly) until the upstream has logged `count` requests for the
  // model, and returns how many it logged.
  static std::size_t upstream_requests(HostProcess& upstream, const std::string& model,
                                       std::size_t count) {
    const std::string needle = "request model=" + model + " ";
    std::size_t seen = 0;
    for (int i = 0; i < 100; ++i) {
      const std::string lines = lines_with(upstream.err(), needle);
      seen = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
      if (seen >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::string key_;
  static inline std::string wrong_key_;
  static inline std::unique_ptr<HostProcess> upstream_;
  static inline std::unique_ptr<HostProcess> tls_upstream_;
  static inline int upstream_port_ = 0;
  static inline int tls_port_ = 0;
  static inline std::unique_ptr<TestHost> host_;
};

TEST_F(OpenAIEndToEnd, ListsEveryChatbotAndModel) {
  const Reply models = host_->request(http::verb::get, "/v1/models");
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(models.doc.at("object"), "list");
  std::vector<std::string> ids;
  for (const auto& entry : models.doc.at("data")) {
    EXPECT_EQ(entry.at("object"), "model");
    const std::string id = entry.at("id");
    EXPECT_EQ(entry.at("owned_by"), id.substr(0, id.find('/')));
    EXPECT_TRUE(entry.at("created").is_number_integer());
    ids.push_back(id);
  }
  for (const char* id : {"upstream/echo", "upstream/tls", "upstream/no-url", "local/local-small"}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " in " << models.body;
  }
  const Reply one = host_->request(http::verb::get, "/v1/models/upstream/echo");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.doc.at("id"), "upstream/echo");
  EXPECT_EQ(one.doc.at("owned_by"), "upstream");
  const Reply unknown = host_->request(http::verb::get, "/v1/models/upstream/nope");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.doc.at("error").at("code"), "model_not_found");

  RawConnection head(host_->port());
  head.send_text("HEAD /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string answer = head.read_until_closed(5s, closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "") << "HEAD has no body";
}

TEST_F(OpenAIEndToEnd, StartsWithAWarningForAnUnsetServerVariable) {
  EXPECT_NE(host_->process().err().find(
                "chatbot `upstream` model `no-url`: model_kwargs.base_url_env: variable "
                "`OPENAI_E2E_UNSET_URL` is not set; the model has no pipeline until the host is "
                "restarted with it set"),
            std::string::npos)
      << host_->process().err();
}

TEST_F(OpenAIEndToEnd, AnswersWholeWithTheSystemPromptFirst) {
  struct Case {
    std::string model;
    std::string content;
    int prompt_tokens;
  };
  const Case cases[] = {
      {"upstream/echo", "system:You are Scripted on echo. | hello there", 11},
      {"upstream/tls", "system:You are Scripted on echo. | hello there", 11},
      // Streamed without usage: the host counts words.
      {"upstream/always-stream", "system:You are Scripted on always-stream. | hello there", 7},
      {"local/local-small", "Local answer to hello there", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const Reply reply = complete(chat_body(c.model, "hello there", false));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header(http::field::content_type), "application/json");
    const json& doc = reply.doc;
    EXPECT_EQ(doc.at("object"), "chat.completion");
    EXPECT_EQ(doc.at("model"), c.model);
    EXPECT_EQ(doc.at("id").get<std::string>().rfind("chatcmpl-", 0), 0u);
    EXPECT_TRUE(doc.at("created").is_number_integer());
    const json& choice = doc.at("choices").at(0);
    EXPECT_EQ(choice.at("message").at("role"), "assistant");
    EXPECT_EQ(choice.at("message").at("content"), c.content);
    EXPECT_EQ(choice.at("finish_reason"), "stop");
    const json& usage = doc.at("usage");
    EXPECT_EQ(usage.at("prompt_tokens"), c.prompt_tokens);
    EXPECT_EQ(usage.at("total_tokens").get<int>(),
              usage.at("prompt_tokens").get<int>() + usage.at("completion_tokens").get<int>());
  }
  // The credential went to its server, as a bearer token.
  EXPECT_GE(upstream_requests(*upstream_, "echo", 1), 1u);
  EXPECT_EQ(lines_with(upstream_->err(), "auth=bad"), "");
  EXPECT_EQ(lines_with(tls_upstream_->err(), "auth=bad"), "");
}

// The request's parameters reach the server, the model's defaults fill in
// the others, and the client's own Authorization header stays with the host.
TEST_F(OpenAIEndToEnd, PassesParametersOnAndTheModelsDefaultsOtherwise) {
  struct Case {
    json extra;
    json expected;
  };
  const Case cases[] = {
      {json::object(),
       {{"max_tokens", 99},
        {"max_completion_tokens", nullptr},
        {"stop", nullptr},
        {"stream_options", nullptr},
        {"temperature", 0.25},
        {"user", nullptr}}},
      {{{"temperature", 1.5},
        {"max_tokens", 7},
        {"stop", json::array({"x", "y"})},
        {"user", "u-1"}},
       {{"max_tokens", 7},
        {"max_completion_tokens", nullptr},
        {"stop", {"x", "y"}},
        {"stream_options", nullptr},
        {"temperature", 1.5},
        {"user", "u-1"}}},
      // Passed on under its own name, and the model's default max_tokens
      // stays out of its way.
      {{{"max_completion_tokens", 5}, {"stop", "z"}},
       {{"max_tokens", nullptr},
        {"max_completion_tokens", 5},
        {"stop", "z"},
        {"stream_options", nullptr},
        {"temperature", 0.25},
        {"user", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    const Reply reply = complete(chat_body("upstream/params", "hi", false, c.extra),
                                 bearer("client-token-" + random_hex(8)));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json sent =
        json::parse(reply.doc.at("choices").at(0).at("message").at("content").get<std::string>());
    EXPECT_EQ(sent, c.expected);
  }
  EXPECT_EQ(upstream_requests(*upstream_, "params", 3), 3u);
  EXPECT_EQ(lines_with(upstream_->err(), "request model=params auth=ok"),
            lines_with(upstream_->err(), "request model=params "))
      << "the server got the configured credential each time:\n"
      << upstream_->err();
}

// What the scripted server's "request" model received, from its answer.
json received_by_upstream(const Reply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json::parse(reply.doc.at("choices").at(0).at("message").at("content").get<std::string>(),
                     nullptr, false);
}

// Every field of a chat completion request, by pipeline type: an
// openai_compatible chatbot passes it on to its model as sent; one that
// answers by itself honours it or refuses it naming the field. Neutral values
// (false, 0, "none", a text format) ask nothing of a pipeline and pass.
TEST_F(OpenAIEndToEnd, EveryFieldIsPassedOnOrRefusedByPipelineType) {
  const json weather_tool = {{"type", "function"},
                             {"function",
                              {{"name", "get_weather"},
                               {"description", "The weather in a city"},
                               {"parameters",
                                {{"type", "object"},
                                 {"properties", {{"city", {{"type", "string"}}}}},
                                 {"required", {"city"}}}}}}};
  struct Case {
    std::string field;
    json value;
    bool local_ok;  // a template pipeline answers (else 400 naming the field)
  };
  const Case cases[] = {
      {"tools", json::array({weather_tool}), false},
      {"tools", json::array(), true},
      {"tool_choice", "required", false},
      {"tool_choice", {{"type", "function"}, {"function", {{"name", "get_weather"}}}}, false},
      {"tool_choice", "none", true},
      {"parallel_tool_calls", false, true},
      {"functions", json::array({weather_tool.at("function")}), false},
      {"function_call", "auto", true},
      {"response_format", {{"type", "json_object"}}, false},
      {"response_format",
       {{"type", "json_schema"},
        {"json_schema",
         {{"name", "answer"},
          {"strict", true},
          {"schema", {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}}}}}},
       false},
      {"response_format", {{"type", "text"}}, true},
      {"seed", 42, true},
      {"top_p", 0.5, true},
      {"temperature", 0.7, true},
      {"presence_penalty", 0.5, false},
      {"presence_penalty", 0, true},
      {"frequency_penalty", -1.5, false},
      {"logit_bias", {{"50256", -100}}, false},
      {"logprobs", true, false},
      {"logprobs", false, true},
      {"top_logprobs", 2, false},
      {"user", "user-7", true},
      {"safety_identifier", "hash-7", true},
      {"prompt_cache_key", "cache-7", true},
      {"metadata", {{"purpose", "test"}}, false},
      {"store", true, false},
      {"store", false, true},
      {"stop", json::array({"never-said"}), true},
      {"max_completion_tokens", 50, true},
      {"max_tokens", 50, true},
      {"modalities", json::array({"text", "audio"}), false},
      {"modalities", json::array({"text"}), true},
      {"audio", {{"voice", "alloy"}, {"format", "wav"}}, false},
      {"prediction", {{"type", "content"}, {"content", "x"}}, false},
      {"reasoning_effort", "low", false},
      {"service_tier", "flex", false},
      {"service_tier", "auto", true},
      {"verbosity", "low", false},
      {"web_search_options", json::object(), false},
      {"n", 2, false},
      {"a_field_of_tomorrow", {{"nested", json::array({1, "two", nullptr})}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " = " + c.value.dump());
    const json extra = {{c.field, c.value}};
    const json sent =
        received_by_upstream(complete(chat_body("upstream/request", "hi", false, extra)));
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(sent.value(c.field, json()), c.value) << "reached the model as sent: " << sent.dump();

    const Reply local = complete(chat_body("local/local-small", "hi", false, extra));
    if (c.local_ok) {
      EXPECT_EQ(local.status, 200) << local.body;
      continue;
    }
    EXPECT_EQ(local.status, 400) << local.body;
    ASSERT_TRUE(local.doc.contains("error")) << local.body;
    EXPECT_EQ(local.doc.at("error").at("type"), "invalid_request_error");
    EXPECT_EQ(local.doc.at("error").at("param"), c.field);
    const std::string message = local.doc.at("error").at("message");
    EXPECT_NE(message.find("the `template` pipeline of chatbot `local`"), std::string::npos)
        << message;
    // And a null value is as if the field were absent.
    EXPECT_EQ(complete(chat_body("local/local-small", "hi", false, {{c.field, nullptr}})).status,
              200);
  }

  // What the server answers for those fields comes back too: every choice,
  // their log probabilities, the usage with its details.
  const Reply two = complete(chat_body("upstream/request", "hi", false,
                                       {{"n", 2}, {"logprobs", true}, {"top_logprobs", 1}}));
  ASSERT_EQ(two.status, 200) << two.body;
  ASSERT_EQ(two.doc.at("choices").size(), 2u) << two.body;
  EXPECT_EQ(two.doc.at("choices").at(1).at("index"), 1);
  EXPECT_EQ(two.doc.at("choices").at(0).at("logprobs").at("content").at(0).at("token"), "x");
  EXPECT_EQ(two.doc.at("system_fingerprint"), "fp_scripted");
  EXPECT_EQ(two.doc.at("usage"), json({{"prompt_tokens", 3},
                                       {"completion_tokens", 1},
                                       {"total_tokens", 4},
                                       {"prompt_tokens_details", {{"cached_tokens", 2}}}}));
  EXPECT_EQ(two.doc.at("model"), "upstream/request");
  EXPECT_NE(two.doc.at("id"), "chatcmpl-scripted") << "the host's own id";

  // The host decides model and stream itself; a streamed request's options
  // go on with the usage asked for.
  const Reply streamed = complete(
      chat_body("upstream/request", "hi", true, {{"stream_options", {{"include_usage", false}}}}));
  const json asked = json::parse(read_stream(streamed.body).content, nullptr, false);
  ASSERT_TRUE(asked.is_object()) << streamed.body;
  EXPECT_EQ(asked.at("model"), "request");
  EXPECT_EQ(asked.at("stream"), true);
  EXPECT_EQ(asked.at("stream_options"), json({{"include_usage", true}}));
  EXPECT_TRUE(read_stream(streamed.body).usage.is_null()) << "the client did not ask for it";
}

// Messages of every role and shape reach an openai_compatible model as the
// client sent them; a pipeline that answers by itself reads the text and
// refuses what it cannot use, naming it.
TEST_F(OpenAIEndToEnd, MessagesOfEveryShapeReachTheModelAsSent) {
  const json tool_calls = json::array(
      {{{"id", "call_1"},
        {"type", "function"},
        {"function", {{"name", "get_weather"}, {"arguments", "{\"city\": \"Paris\"}"}}}}});
  const json conversation = json::array({
      {{"role", "developer"}, {"content", "Answer briefly."}},
      {{"role", "system"}, {"content", json::array({{{"type", "text"}, {"text", "Be kind."}}})}},
      {{"role", "user"},
       {"name", "ada"},
       {"content", json::array({{{"type", "text"}, {"text", "What is here?"}},
                                {{"type", "image_url"},
                                 {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}})}},
      {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", tool_calls}},
      {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "{\"temp_c\": 21}"}},
  });
  json body = chat_body("upstream/request", "", false);
  body["messages"] = conversation;
  const json sent = received_by_upstream(complete(body));
  ASSERT_TRUE(sent.is_object());
  json expected = json::array({{{"role", "system"}, {"content", "You are Scripted on request."}}});
  for (const json& message : conversation) expected.push_back(message);
  EXPECT_EQ(sent.at("messages"), expected);

  // The follow-up turn of a tool call, as the official client sends it.
  json follow_up = chat_body("upstream/tools", "", false);
  follow_up["messages"] =
      json::array({{{"role", "user"}, {"content", "Weather in Paris?"}},
                   {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", tool_calls}},
                   {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "21 C"}}});
  const Reply answered = complete(follow_up);
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.doc.at("choices").at(0).at("message").at("content"), "tool call_1 said: 21 C");

  struct Local {
    json messages;
    int status;
    std::string param;
  };
  const json user = {{"role", "user"}, {"content", "hello"}};
  const Local local[] = {
      {json::array({conversation[0], user}), 200, ""},
      {json::array({{{"role", "user"}, {"name", "ada"}, {"content", "hello"}}}), 200, ""},
      {json::array({conversation[1], user}), 200, ""},
      {json::array({conversation[2]}), 400, "messages[0].content[1]"},
      {json::array({user, conversation[3], user}), 400, "messages[1].tool_calls"},
      {json::array({user, conversation[4]}), 400, "messages[1].role"},
      {json::array({user, {{"role", "assistant"}, {"content", "x"}, {"refusal", "no"}}, user}), 400,
       "messages[1].refusal"},
  };
  for (const Local& l : local) {
    SCOPED_TRACE(l.messages.dump());
    json request = chat_body("local/local-small", "", false);
    request["messages"] = l.messages;
    const Reply reply = complete(request);
    EXPECT_EQ(reply.status, l.status) << reply.body;
    if (l.status == 200) {
      EXPECT_EQ(reply.doc.at("choices").at(0).at("message").at("content"), "Local answer to hello");
    } else {
      EXPECT_EQ(reply.doc.at("error").at("param"), l.param) << reply.body;
    }
  }
}

// Tool calls of the model reach the client unchanged, whole and streamed: the
// fragments of each call's arguments as they arrive, under their index.
TEST_F(OpenAIEndToEnd, PassesToolCallsOnWholeAndStreamed) {
  const json expected_calls = json::array(
      {{{"id", "call_scripted_1"},
        {"type", "function"},
        {"function",
         {{"name", "get_weather"}, {"arguments", "{\"city\": \"Paris\", \"unit\": \"celsius\"}"}}}},
       {{"id", "call_scripted_2"},
        {"type", "function"},
        {"function",
         {{"name", "get_weather"},
          {"arguments", "{\"city\": \"Oslo\", \"unit\": \"celsius\"}"}}}}});
  const json expected_usage = {{"prompt_tokens", 20},
                               {"completion_tokens", 9},
                               {"total_tokens", 29},
                               {"completion_tokens_details", {{"reasoning_tokens", 0}}}};
  const json tools = json::array(
      {{{"type", "function"},
        {"function", {{"name", "get_weather"}, {"parameters", {{"type", "object"}}}}}}});

  const Reply whole = complete(chat_body("upstream/tools", "weather?", false, {{"tools", tools}}));
  ASSERT_EQ(whole.status, 200) << whole.body;
  const json& choice = whole.doc.at("choices").at(0);
  EXPECT_EQ(choice.at("finish_reason"), "tool_calls");
  EXPECT_TRUE(choice.at("message").at("content").is_null()) << whole.body;
  EXPECT_EQ(choice.at("message").at("tool_calls"), expected_calls);
  EXPECT_EQ(whole.doc.at("usage"), expected_usage);

  const Reply streamed =
      complete(chat_body("upstream/tools", "weather?", true,
                         {{"tools", tools}, {"stream_options", {{"include_usage", true}}}}));
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  // Reassembled as a client does: by index, the id and name once, the
  // arguments joined.
  json calls = json::array();
  std::string finish;
  json usage;
  std::set<std::string> ids;
  std::size_t fragments = 0;
  const auto data = event_data(streamed.body);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  for (const std::string& event : data) {
    if (event == "[DONE]") continue;
    const json chunk = json::parse(event);
    EXPECT_EQ(chunk.at("object"), "chat.completion.chunk");
    EXPECT_EQ(chunk.at("model"), "upstream/tools");
    ids.insert(chunk.at("id").get<std::string>());
    if (chunk.contains("usage") && !chunk.at("usage").is_null()) usage = chunk.at("usage");
    for (const json& each : chunk.at("choices")) {
      if (!each.at("finish_reason").is_null()) finish = each.at("finish_reason");
      if (!each.at("delta").contains("tool_calls")) continue;
      for (const json& part : each.at("delta").at("tool_calls")) {
        const std::size_t index = part.at("index");
        while (calls.size() <= index) {
          calls.push_back({{"function", {{"name", ""}, {"arguments", ""}}}});
        }
        json& call = calls[index];
        if (part.contains("id")) call["id"] = part.at("id");
        if (part.contains("type")) call["type"] = part.at("type");
        const json& function = part.at("function");
        if (function.contains("name")) call["function"]["name"] = function.at("name");
        call["function"]["arguments"] = call["function"]["arguments"].get<std::string>() +
                                        function.value("arguments", std::string());
        ++fragments;
      }
    }
  }
  EXPECT_EQ(calls, expected_calls) << streamed.body;
  EXPECT_GT(fragments, 6u) << "the fragments as they came, not one call each";
  EXPECT_EQ(finish, "tool_calls");
  EXPECT_EQ(usage, expected_usage);
  EXPECT_EQ(ids.size(), 1u) << "one id for the whole stream";
  EXPECT_NE(*ids.begin(), "chatcmpl-scripted");
}

TEST_F(OpenAIEndToEnd, ReadsTextPartsAndAppliesLimitsToLocalPipelines) {
  json body = chat_body("local/local-small", "", false, {{"max_tokens", 3}});
  body["messages"] =
      json::array({{{"role", "system"}, {"content", "ignored by the template"}},
                   {{"role", "user"},
                    {"content", json::array({{{"type", "text"}, {"text", "one "}},
                                             {{"type", "text"}, {"text", "two"}}})}}});
  const Reply cut = complete(body);
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(cut.doc.at("choices").at(0).at("message").at("content"), "Local answer to");
  EXPECT_EQ(cut.doc.at("choices").at(0).at("finish_reason"), "length");

  const Reply stopped = complete(chat_body("local/local-small", "x", false, {{"stop", "to"}}));
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.doc.at("choices").at(0).at("message").at("content"), "Local answer ");
}

TEST_F(OpenAIEndToEnd, StreamsChunksThenTheFinishReasonThenDone) {
  for (const char* model : {"upstream/echo", "upstream/tls", "local/local-small"}) {
    SCOPED_TRACE(model);
    const Reply whole = complete(chat_body(model, "hello there", false));
    const Reply streamed = complete(
        chat_body(model, "hello there", true, {{"stream_options", {{"include_usage", true}}}}));
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_EQ(streamed.header(http::field::content_type), "text/event-stream");
    EXPECT_EQ(streamed.header(http::field::transfer_encoding), "chunked");
    const Streamed events = read_stream(streamed.body);
    EXPECT_TRUE(events.first_has_role) << streamed.body;
    EXPECT_EQ(events.content, whole.doc.at("choices").at(0).at("message").at("content"));
    EXPECT_GT(events.content_chunks, 3u) << "one chunk per piece";
    EXPECT_EQ(events.finish_reason, "stop");
    EXPECT_TRUE(events.usage.is_object()) << streamed.body;
    EXPECT_TRUE(events.done) << "[DONE] comes last: " << streamed.body;
    EXPECT_TRUE(events.error.is_null());
  }
  // Without include_usage there is no usage chunk.
  const Streamed plain = read_stream(complete(chat_body("upstream/echo", "hi", true)).body);
  EXPECT_TRUE(plain.usage.is_null());
  EXPECT_TRUE(plain.done);
}

TEST_F(OpenAIEndToEnd, RefusesMalformedRequestsInTheOpenAIShape) {
  struct Case {
    std::string body;
    int status;
    std::string param;  // "" for null
    std::string code;   // "" for null
  };
  const json good = chat_body("local/local-small", "hi", false);
  auto with = [&](const char* key, json value) {
    json body = good;
    body[key] = std::move(value);
    return body.dump();
  };
  auto message = [&](json value) { return with("messages", json::array({std::move(value)})); };
  const Case cases[] = {
      {R"({"model": "local/local-small", )", 400, "", ""},
      {"[1, 2]", 400, "", ""},
      {with("model", 7), 400, "model", ""},
      {with("messages", "hi"), 400, "messages", ""},
      {with("messages", json::array()), 400, "messages", ""},
      {message({{"role", "tool"}, {"content", "x"}, {"tool_call_id", "c1"}}), 400,
       "messages[0].role", ""},
      {message({{"role", "tool"}, {"content", "x"}}), 400, "messages[0].tool_call_id", ""},
      {message({{"role", "critic"}, {"content", "x"}}), 400, "messages[0].role", ""},
      {message({{"role", "user"}}), 400, "messages[0].content", ""},
      {message({{"role", "user"}, {"content", json::array({{{"type", "image_url"}}})}}), 400,
       "messages[0].content[0]", ""},
      {message({{"role", "assistant"}, {"content", "only me"}}), 400, "messages", ""},
      {with("stream", "yes"), 400, "stream", ""},
      {with("max_tokens", 0), 400, "max_tokens", ""},
      {with("max_tokens", 2.5), 400, "max_tokens", ""},
      {with("temperature", 3), 400, "temperature", ""},
      {with("stop", json::array({"a", "b", "c", "d", "e"})), 400, "stop", ""},
      {with("n", 2), 400, "n", ""},
      {with("user", 1), 400, "user", ""},
      {with("top_p", 1.5), 400, "top_p", ""},
      {with("seed", "lucky"), 400, "seed", ""},
      {with("safety_identifier", 7), 400, "safety_identifier", ""},
      {with("model", "nope/x"), 404, "model", "model_not_found"},
      {with("model", "local/unknown"), 404, "model", "model_not_found"},
      {with("model", "noslash"), 404, "model", "model_not_found"},
      {with("model", "upstream/no-url"), 503, "", "model_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply reply = host_->request(http::verb::post, "/v1/chat/completions", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    ASSERT_TRUE(reply.doc.is_object() && reply.doc.contains("error")) << reply.body;
    const json& error = reply.doc.at("error");
    EXPECT_TRUE(error.at("message").is_string() && !error.at("message").empty());
    EXPECT_TRUE(error.at("type").is_string());
    EXPECT_EQ(error.at("param").is_null() ? "" : error.at("param").get<std::string>(), c.param);
    EXPECT_EQ(error.at("code").is_null() ? "" : error.at("code").get<std::string>(), c.code);
    if (c.status == 503) {
      EXPECT_EQ(reply.header(http::field::retry_after), "1");
    }
  }

  // An unknown model, by either route, in OpenAI's words and nothing of how
  // the host looked for it.
  struct Unknown {
    http::verb method;
    std::string target;
    std::string body;
    std::string model;
  };
  const Unknown unknown[] = {
      {http::verb::post, "/v1/chat/completions", with("model", "nope/x"), "nope/x"},
      {http::verb::post, "/v1/chat/completions", with("model", "local/unknown"), "local/unknown"},
      {http::verb::post, "/v1/chat/completions", with("model", "noslash"), "noslash"},
      {http::verb::get, "/v1/models/upstream/nope", "", "upstream/nope"},
  };
  for (const Unknown& u : unknown) {
    SCOPED_TRACE(u.target + " " + u.body);
    const Reply reply = host_->request(u.method, u.target, u.body);
    EXPECT_EQ(reply.status, 404) << reply.body;
    ASSERT_TRUE(reply.doc.is_object() && reply.doc.contains("error")) << reply.body;
    EXPECT_EQ(reply.doc.at("error"),
              json({{"message",
                     "The model `" + u.model + "` does not exist or you do not have access to it."},
                    {"type", "invalid_request_error"},
                    {"param", "model"},
                    {"code", "model_not_found"}}));
  }

  // The routes' framing and method errors are in the same shape.
  struct Route {
    http::verb method;
    std::string target;
    std::string body;
    int status;
  };
  const Route routes[] = {
      {http::verb::get, "/v1/chat/completions", "", 405},
      {http::verb::post, "/v1/models", "", 405},
      {http::verb::get, "/v1/embeddings", "", 404},
      {http::verb::post, "/v1/chat/completions",
       chat_body("local/local-small", std::string(100 * 1024, 'x'), false).dump(), 413},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.target);
    const Reply reply = host_->request(r.method, r.target, r.body);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_TRUE(reply.doc.is_object() && reply.doc.at("error").is_object()) << reply.body;
  }
  {
    const Reply reply = host_->request(http::verb::get, "/v1/models", "",
                                       {{http::field::user_agent, std::string(10 * 1024, 'x')}});
    EXPECT_EQ(reply.status, 431) << reply.body;
    EXPECT_TRUE(reply.doc.is_object() && reply.doc.at("error").is_object()) << reply.body;
  }
  for (const Route& r : {Route{http::verb::get, "/v1/models/%zz", "", 400}}) {
    SCOPED_TRACE(r.target);
    const Reply reply = host_->request(r.method, r.target, r.body);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_TRUE(reply.doc.is_object() && reply.doc.at("error").is_object()) << reply.body;
  }
  // The host's own routes keep their shape.
  EXPECT_TRUE(host_->request(http::verb::get, "/nowhere").doc.at("error").is_string());
}

TEST_F(OpenAIEndToEnd, NamesEachWayTheUpstreamFails) {
  struct Case {
    std::string model;
    int status;
    std::string code;
    std::string says;
  };
  const Case cases[] = {
      {"refused", 502, "upstream_unreachable", "refused the connection"},
      {"stall", 504, "upstream_timeout", "did not answer in time"},
      {"cut", 502, "upstream_closed", "closed the connection"},
      {"garbage", 502, "upstream_bad_response", "not a JSON chat completion"},
      {"error-object", 502, "upstream_error", "the model is overloaded"},
      {"status-400", 400, "upstream_rejected_request", "scripted failure 400"},
      {"status-404", 502, "upstream_not_found", "status 404"},
      {"status-429", 429, "upstream_rate_limited", "status 429"},
      {"status-500", 502, "upstream_server_error", "status 500"},
      {"wrong-key", 502, "upstream_auth_failed", "refused the host's credential"},
      {"tls-untrusted", 502, "upstream_tls_error", "certificate verify failed"},
      {"tls-wrong-name", 502, "upstream_tls_error", "certificate verify failed"},
  };
  for (const Case& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(c.model + (stream ? " streamed" : " whole"));
      const Reply reply = complete(chat_body("upstream/" + c.model, "hello", stream));
      EXPECT_EQ(reply.status, c.status) << reply.body;
      ASSERT_TRUE(reply.doc.is_object() && reply.doc.at("error").is_object()) << reply.body;
      const json& error = reply.doc.at("error");
      EXPECT_EQ(error.at("code"), c.code) << reply.body;
      EXPECT_NE(error.at("message").get<std::string>().find(c.says), std::string::npos)
          << reply.body;
      if (c.status == 429) {
        EXPECT_EQ(reply.header(http::field::retry_after), "1");
      }
    }
  }
  // The server's words quoted the credential; the host blanked it out.
  const Reply quoted = complete(chat_body("upstream/status-400", "hello", false));
  EXPECT_NE(quoted.body.find("[credential]"), std::string::npos) << quoted.body;
  // 429 and 5xx were tried three times each (two retries), twice over.
  EXPECT_EQ(upstream_requests(*upstream_, "status-500", 6), 6u);
  EXPECT_EQ(upstream_requests(*upstream_, "status-429", 6), 6u);
  EXPECT_EQ(upstream_requests(*upstream_, "status-404", 2), 2u) << "a 404 is not retried";

  // The host's own chat route says the same, as {"error": ...}.
  for (const Case& c : {cases[0], cases[1], cases[3]}) {
    SCOPED_TRACE(c.model + " on the chat route");
    const Reply reply =
        host_->request(http::verb::post, "/chatbots/upstream/models/" + c.model + "/chat",
                       json{{"message", "hello"}}.dump());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    ASSERT_TRUE(reply.doc.is_object() && reply.doc.at("error").is_string()) << reply.body;
    EXPECT_NE(reply.doc.at("error").get<std::string>().find(c.says), std::string::npos)
        << reply.body;
  }
}

// Everything the host reads from a model server has a maximum, and an answer
// over one is a bad response, asked for whole or streamed; a 5xx answer over
// them is retried like any 5xx.
TEST_F(OpenAIEndToEnd, BoundsEverythingItReadsFromTheUpstream) {
  struct Case {
    std::string model;
    std::string says;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"endless-extension", "sent a chunk header line or a trailer of more than 20480 bytes", 1},
      {"endless-trailer", "sent a chunk header line or a trailer of more than 20480 bytes", 1},
      {"many-extensions", "sent chunk extensions of more than 65536 bytes", 1},
      {"huge-body", "answered with more than 8388608 bytes", 1},
      {"huge-chunked", "answered with more than 8388608 bytes", 1},
      {"huge-error-400", "failed (status 400) with an error body of more than 65536 bytes", 1},
      {"huge-error-503", "failed (status 503) with an error body of more than 65536 bytes", 3},
      {"long-event", "sent a stream event line of more than 1048576 bytes", 1},
  };
  for (const Case& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(c.model + (stream ? " streamed" : " whole"));
      const std::size_t before = upstream_requests(*upstream_, c.model, 0);
      const Reply reply = complete(chat_body("upstream/" + c.model, "hello", stream));
      EXPECT_EQ(reply.status, 502) << reply.body;
      ASSERT_TRUE(reply.doc.is_object() && reply.doc.at("error").is_object()) << reply.body;
      const json& error = reply.doc.at("error");
      EXPECT_EQ(error.at("code"), "upstream_bad_response") << reply.body;
      EXPECT_NE(error.at("message").get<std::string>().find(c.says), std::string::npos)
          << reply.body;
      EXPECT_EQ(upstream_requests(*upstream_, c.model, before + c.attempts), before + c.attempts);
    }
  }
  EXPECT_EQ(complete(chat_body("upstream/echo", "still there?", false)).status, 200);
}

// A server that drips its answer, each piece within the read timeout, is
// ended at the call's total time: before the answer has begun with 504, in
// the middle of a stream with an error event.
TEST_F(OpenAIEndToEnd, EndsAnUpstreamThatDripsAtTheCallsTotalTime) {
  const std::string says = "did not finish in time (the whole call, total_timeout_ms 1000 ms)";
  const Reply whole = complete(chat_body("upstream/drip", "hello", false));
  EXPECT_EQ(whole.status, 504) << whole.body;
  ASSERT_TRUE(whole.doc.is_object() && whole.doc.at("error").is_object()) << whole.body;
  EXPECT_EQ(whole.doc.at("error").at("code"), "upstream_timeout") << whole.body;
  EXPECT_NE(whole.doc.at("error").at("message").get<std::string>().find(says), std::string::npos)
      << whole.body;

  const Reply streamed = complete(chat_body("upstream/drip", "hello", true));
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  const Streamed events = read_stream(streamed.body);
  EXPECT_EQ(events.content.rfind("drip0 drip1 ", 0), 0u) << streamed.body;
  ASSERT_TRUE(events.error.is_object()) << streamed.body;
  EXPECT_EQ(events.error.at("code"), "upstream_timeout") << streamed.body;
  EXPECT_FALSE(events.done);

  const Reply chat = host_->chat("upstream", "drip", "hello");
  EXPECT_EQ(chat.status, 504) << chat.body;
  ASSERT_TRUE(chat.doc.is_object() && chat.doc.at("error").is_string()) << chat.body;
  EXPECT_NE(chat.doc.at("error").get<std::string>().find(says), std::string::npos) << chat.body;

  // Each of the three calls closed its connection to the server.
  std::size_t closed = 0;
  for (int i = 0; i < 250 && closed < 3; ++i) {
    const std::string lines = lines_with(upstream_->err(), "client-gone model=drip");
    closed = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    if (closed < 3) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(closed, 3u) << upstream_->err();
  EXPECT_EQ(lines_with(upstream_->err(), "finished model=drip"), "");
}

// Waiting out a backoff that ends past the call's total time would only
// fail later: the failure is answered at once.
TEST_F(OpenAIEndToEnd, MakesNoRetryThatTheCallsTotalTimeCannotFit) {
  const Reply reply = complete(chat_body("upstream/status-502", "hello", false));
  EXPECT_EQ(reply.status, 502) << reply.body;
  ASSERT_TRUE(reply.doc.is_object() && reply.doc.at("error").is_object()) << reply.body;
  EXPECT_EQ(reply.doc.at("error").at("code"), "upstream_server_error") << reply.body;
  EXPECT_EQ(upstream_requests(*upstream_, "status-502", 1), 1u);
}

TEST_F(OpenAIEndToEnd, RetriesBeforeTheFirstByteAndThenAnswers) {
  const Reply whole = complete(chat_body("upstream/flaky-a", "hello", false));
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(upstream_requests(*upstream_, "flaky-a", 3), 3u);
  const Reply streamed = complete(chat_body("upstream/flaky-b", "hello", true));
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_TRUE(read_stream(streamed.body).done);
  EXPECT_EQ(upstream_requests(*upstream_, "flaky-b", 3), 3u);
}

// A model server that fails before answering (unreachable, 429, 5xx) hands
// the turn to the model's fallbacks in turn, skipping one that cannot be
// built; the answer names the model that answered. A request the server
// refused, or a failure once the stream has begun, is answered as it is.
TEST_F(OpenAIEndToEnd, FallsBackToTheNextModelWhenAModelFailsBeforeAnswering) {
  struct Case {
    const char* model;
    bool stream;
    int status;
    std::string answered_by;  // the model the answer names
  };
  const std::vector<Case> cases{{"falls-back", false, 200, "upstream/echo"},
                                {"falls-back", true, 200, "upstream/echo"},
                                {"rejected-stays", false, 400, ""},
                                {"none-left", false, 429, ""},
                                {"none-left", true, 429, ""},
                                {"cut-stays", true, 200, "upstream/cut-stays"},
                                {"echo", false, 200, "upstream/echo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.stream ? " streamed" : " whole"));
    const Reply reply = complete(chat_body(std::string("upstream/") + c.model, "hello", c.stream));
    ASSERT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.header("X-Vora-Model"), "");
      continue;
    }
    EXPECT_EQ(reply.header("X-Vora-Model"), c.answered_by);
    if (!c.stream) {
      EXPECT_EQ(reply.doc.at("model"), c.answered_by);
      EXPECT_NE(reply.doc.at("choices").at(0).at("message").at("content").get<std::string>().find(
                    "hello"),
                std::string::npos);
      continue;
    }
    EXPECT_NE(reply.body.find("\"model\":\"" + c.answered_by + "\""), std::string::npos)
        << reply.body;
    const Streamed events = read_stream(reply.body);
    EXPECT_EQ(events.done, c.answered_by == "upstream/echo") << reply.body;
  }
  // The host's own chat route falls back too.
  const Reply own = host_->chat("upstream", "falls-back", "hello");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.doc.at("model"), "echo");
  EXPECT_EQ(host_->chat("upstream", "rejected-stays", "hello").status, 400);
  const std::string log = host_->process().err();
  EXPECT_NE(log.find("`upstream/falls-back` failed; `upstream/status-500` answers instead"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Fallback `upstream/no-url` of `upstream/falls-back` cannot answer"),
            std::string::npos)
      << log;
}

TEST_F(OpenAIEndToEnd, AFailureMidStreamEndsTheStreamWithAnErrorEvent) {
  for (const char* model : {"stall-mid", "cut-mid"}) {
    SCOPED_TRACE(model);
    const Reply reply = complete(chat_body(std::string("upstream/") + model, "hello", true));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Streamed events = read_stream(reply.body);
    EXPECT_TRUE(events.first_has_role);
    EXPECT_FALSE(events.content.empty());
    ASSERT_TRUE(events.error.is_object()) << reply.body;
    EXPECT_EQ(events.error.at("type"), "upstream_error");
    EXPECT_FALSE(events.done);
  }
}

// "slow" keeps sending: the host may notice the closed client when a write
// fails. "hold" sends nothing more: only the host watching its client's
// connection, and cancelling the pipeline, closes the upstream's.
TEST_F(OpenAIEndToEnd, AClientThatGoesAwayMidStreamStopsTheUpstreamCall) {
  struct Case {
    std::string model;
    std::string first_piece;
  };
  const Case cases[] = {
      {"slow", "tick1 "}, {"hold", "held "}, {"slow", "tick1 "}, {"hold", "held "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string marker = "client-gone model=" + c.model;
    const std::string before = lines_with(upstream_->err(), marker);
    {
      RawConnection client(host_->port());
      ASSERT_TRUE(client.connected());
      const std::string body = chat_body("upstream/" + c.model, "hello", true).dump();
      client.send_text(
          "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
      std::string received;
      for (int i = 0; i < 100 && received.find(c.first_piece) == std::string::npos; ++i) {
        received += client.read_some(100ms);
      }
      ASSERT_NE(received.find(c.first_piece), std::string::npos) << received;
    }  // closed here, in the middle of the stream
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = lines_with(upstream_->err(), marker) != before;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the upstream's connection was not closed:\n" << upstream_->err();
    EXPECT_EQ(lines_with(upstream_->err(), "finished model=" + c.model), "");
  }
  // The host goes on serving.
  EXPECT_EQ(complete(chat_body("upstream/echo", "still there?", false)).status, 200);
}

// A client that leaves while a whole answer is being made cancels the
// pipeline's work as one that leaves a stream does: the host closes its
// connection to the model server at once, and logs no failure of the pipeline.
TEST_F(OpenAIEndToEnd, AClientThatGoesAwayDuringAWholeAnswerStopsTheUpstreamCall) {
  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"/v1/chat/completions", chat_body("upstream/hold", "hello", false).dump()},
      {"/chatbots/upstream/models/hold/chat", json{{"message", "hello"}}.dump()},
  };
  const std::string marker = "client-gone model=hold";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string before = lines_with(upstream_->err(), marker);
    const std::size_t requests = upstream_requests(*upstream_, "hold", 0);
    {
      RawConnection client(host_->port());
      ASSERT_TRUE(client.connected());
      client.send_text("POST " + c.target +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
      // The call is under way.
      ASSERT_EQ(upstream_requests(*upstream_, "hold", requests + 1), requests + 1);
    }  // closed here, before the answer
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = lines_with(upstream_->err(), marker) != before;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the upstream's connection was not closed:\n" << upstream_->err();
  }
  EXPECT_EQ(lines_with(upstream_->err(), "finished model=hold"), "");
  EXPECT_EQ(lines_with(host_->process().err(), "model `hold` failed"), "")
      << host_->process().err();
  EXPECT_EQ(complete(chat_body("upstream/echo", "still there?", false)).status, 200);
}

// Requests sent behind a whole chat, while its answer is being made, are
// kept for after it: the watch for the client's leaving reads them.
TEST_F(OpenAIEndToEnd, KeepsRequestsSentDuringAWholeAnswerForAfterIt) {
  const std::string body = chat_body("upstream/echo", "first", false).dump();
  const std::string chat =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  RawConnection client(host_->port());
  ASSERT_TRUE(client.connected());
  client.send_text(chat + chat +
                   "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string received = client.read_until_closed(10s, closed);
  EXPECT_TRUE(closed);
  const auto first = received.find("| first");
  const auto second = received.find("| first", first + 1);
  const auto health = received.find("\"status\":\"ok\"");
  ASSERT_NE(second, std::string::npos) << received;
  ASSERT_NE(health, std::string::npos) << received;
  EXPECT_LT(second, health);
}

// A client that sends its next request while a streamed answer is still
// going gets both answers, in order, on the one connection; and when it
// leaves before the answer is done, its next request held by the host does
// not hide that it went away.
TEST_F(OpenAIEndToEnd, KeepsTheConnectionForTheNextRequestAfterAStream) {
  struct Case {
    std::string model;
    bool leaves;  // the client closes after the first piece
  };
  const Case cases[] = {{"local/local-small", false},
                        {"upstream/echo", false},
                        {"upstream/slow", true},
                        {"upstream/hold", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string upstream_model = c.model.substr(c.model.find('/') + 1);
    const std::string marker = "client-gone model=" + upstream_model;
    const std::string before = lines_with(upstream_->err(), marker);
    std::string received;
    {
      RawConnection client(host_->port());
      ASSERT_TRUE(client.connected());
      const std::string body = chat_body(c.model, "hello", true).dump();
      client.send_text(
          "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
      for (int i = 0; i < 100 && received.find("data: ") == std::string::npos; ++i) {
        received += client.read_some(100ms);
      }
      ASSERT_NE(received.find("data: "), std::string::npos) << received;
      client.send_text("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      if (!c.leaves) {
        bool closed = false;
        received += client.read_until_closed(10s, closed);
        EXPECT_TRUE(closed);
      }
    }
    if (c.leaves) {
      bool gone = false;
      for (int i = 0; i < 250 && !gone; ++i) {
        gone = lines_with(upstream_->err(), marker) != before;
        if (!gone) std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(gone) << "the upstream's connection was not closed:\n" << upstream_->err();
      continue;
    }
    const auto done = received.find("data: [DONE]");
    const auto health = received.find("\"status\":\"ok\"");
    ASSERT_NE(done, std::string::npos) << received;
    ASSERT_NE(health, std::string::npos) << received;
    EXPECT_LT(done, health);
  }
}

TEST_F(OpenAIEndToEnd, TheOldChatRouteReachesUpstreamModelsToo) {
  const Reply reply = host_->chat("upstream", "echo", "hello there");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.doc.at("answer"), "system:You are Scripted on echo. | hello there");
  const Reply failed = host_->chat("upstream", "refused", "hello");
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_TRUE(failed.doc.at("error").is_string());
}

// Prints the time a streamed chat takes through the host and directly from
// the scripted server; a figure to read, not a limit.
TEST_F(OpenAIEndToEnd, MeasuresTheHostsAddedLatency) {
  constexpr int kRounds = 30;
  const std::string body = chat_body("echo", "hello there", true).dump();
  const std::string through = chat_body("upstream/echo", "hello there", true).dump();
  auto median_ms = [](std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  };
  std::vector<double> direct;
  std::vector<double> hosted;
  const Headers auth = bearer(key_);
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    const Reply a =
        http_request(upstream_port_, http::verb::post, "/v1/chat/completions", body, auth);
    direct.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    start = std::chrono::steady_clock::now();
    const Reply b = http_request(host_->port(), http::verb::post, "/v1/chat/completions", through);
    hosted.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
  }
  std::cout << "streamed chat, median of " << kRounds << ": direct " << median_ms(direct)
            << " ms, through the host " << median_ms(hosted) << " ms, added "
            << median_ms(hosted) - median_ms(direct) << " ms\n";
}

// The embedded default configuration serves the OpenAI routes with no
// network and no key.
TEST(OpenAIDefaultConfiguration, ServesWithoutNetworkOrKey) {
  HostProcess host({CHAT_HOST_BINARY, "--port", "0"}, child_environment({}));
  const int port = host.wait_for_port(30s);
  ASSERT_NE(port, 0) << host.err();
  ASSERT_TRUE(host.wait_for_log("Serving HTTP on 127.0.0.1:", 30s)) << host.err();
  const Reply models = http_request(port, http::verb::get, "/v1/models");
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(models.doc.at("data").size(), 8u) << models.body;
  for (const char* model :
       {"helpdesk/demo-fast", "handbook/overlap-top1", "products/overlap-wide"}) {
    SCOPED_TRACE(model);
    const Reply reply =
        http_request(port, http::verb::post, "/v1/chat/completions",
                     chat_body(model, "How do I submit travel expenses?", true).dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Streamed events = read_stream(reply.body);
    EXPECT_FALSE(events.content.empty());
    EXPECT_TRUE(events.done);
  }
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_for_exit(30s), 0) << host.err();
}

// The example configuration of the README loads and serves once its
// variables are set, here pointing at the scripted server.
// Its `numbers` chatbot runs the host's calculator for its model: the scripted
// `agent` model stands for the one it names.
TEST(OpenAIExampleConfiguration, LoadsAndServesWithItsVariablesSet) {
  const std::string key = "sk-example-" + random_hex(24);
  auto upstream = start_upstream({"--alias", "gpt-4.1-mini=agent"}, key);
  const int port = upstream->wait_for_port(30s);
  ASSERT_NE(port, 0) << upstream->err();
  TestHost host(kSourceDir / "config" / "openai_upstream.example.json",
                {"OPENAI_BASE_URL=http://127.0.0.1:" + std::to_string(port) + "/v1",
                 "OPENAI_API_KEY=" + key});
  ASSERT_TRUE(host.started()) << host.process().err();
  const Reply models = host.request(http::verb::get, "/v1/models");
  ASSERT_EQ(models.status, 200) << models.body;
  ASSERT_FALSE(models.doc.at("data").empty());
  const std::string id = models.doc.at("data").at(0).at("id");
  const Reply reply =
      host.request(http::verb::post, "/v1/chat/completions", chat_body(id, "hello", true).dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Streamed events = read_stream(reply.body);
  EXPECT_TRUE(events.done) << reply.body;
  EXPECT_NE(events.content.find("system:"), std::string::npos) << events.content;
  // The server's log reaches this process through a pipe and a reader
  // thread, which may not have read the line yet when the answer is in.
  EXPECT_TRUE(upstream->wait_for_log("auth=ok", 30s)) << upstream->err();

  const std::string calculate =
      R"x(call:[{"name": "calculator", "arguments": {"expression": "12 * (3 + 4)"}}])x";
  const std::string result = R"x(done: {"expression":"12 * (3 + 4)","result":84})x";
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const Reply numbers = host.request(http::verb::post, "/v1/chat/completions",
                                       chat_body("numbers/default", calculate, stream).dump());
    ASSERT_EQ(numbers.status, 200) << numbers.body;
    const std::string content =
        stream ? read_stream(numbers.body).content
               : numbers.doc.at("choices").at(0).at("message").at("content").get<std::string>();
    EXPECT_EQ(content, result);
  }
  EXPECT_TRUE(upstream->wait_for_log("agent tools=calculator", 30s)) << upstream->err();
  host.process().signal(SIGTERM);
  EXPECT_EQ(host.process().wait_for_exit(30s), 0);
  expect_no_secret(host.process().err(), host.answers(), {key});
}

// A reload checks openai_compatible settings as start-up does, and applies a
// changed server.
TEST(OpenAIConfiguration, ReloadRefusesBadSettingsAndAppliesGoodOnes) {
  TempDir dir("vora_chat_host_openai_reload_");
  auto config = [](json model_kwargs) {
    return json{
        {"chatbots",
         {{"bot",
           {{"pipeline",
             {{"type", "openai_compatible"},
              {"config",
               {{"pipeline_preset_id", "bot-v1"},
                {"system_prompt", "Be brief."},
                {"supported_models",
                 {{"m", {{"model_id", "m"}, {"name", "echo"}, {"model_kwargs", model_kwargs}}}}}}},
              {"prompt_builder_catalogs", nullptr},
              {"lmrp_catalogs", nullptr}}}}}}},
        {"user_chatbots", json::object()},
        {"plugin_modules", host_modules()}};
  };
  write_json(dir / "config.json",
             config({{"base_url", "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1"}}));
  TestHost host(dir / "config.json", {});
  ASSERT_TRUE(host.started()) << host.process().err();
  EXPECT_EQ(
      host.request(http::verb::post, "/v1/chat/completions", chat_body("bot/m", "hi", false).dump())
          .status,
      502);

  write_json(dir / "config.json", config({{"base_url", "http://127.0.0.1:9/v1"}, {"retries", 1}}));
  const Reply refused = host.reload();
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(refused.doc.at("faults").at(0).at("field"), "model_kwargs.retries") << refused.body;

  auto upstream = start_upstream({}, "");
  const int port = upstream->wait_for_port(30s);
  ASSERT_NE(port, 0) << upstream->err();
  write_json(dir / "config.json",
             config({{"base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1/"}}));
  const Reply applied = host.reload();
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.doc.at("updated"), json::array({"bot"}));
  const Reply reply = host.request(http::verb::post, "/v1/chat/completions",
                                   chat_body("bot/m", "hi", false).dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.doc.at("choices").at(0).at("message").at("content"), "system:Be brief. | hi");
  host.process().signal(SIGTERM);
  EXPECT_EQ(host.process().wait_for_exit(30s), 0);
}

// Settings of openai_compatible models that the host refuses at start-up,
// each named by chatbot, model and field, without repeating a URL.
TEST(OpenAIConfiguration, RefusesBadModelSettingsAtStartUp) {
  struct Case {
    json model_kwargs;
    std::string field;
    std::string hidden;  // must not appear in the log
  };
  const Case cases[] = {
      {{{"base_url", "http://127.0.0.1:9/v1"}, {"temprature", 0.2}}, "model_kwargs.temprature", ""},
      {{{"base_url", "http://127.0.0.1:9/v1"}, {"base_url_env", "X"}}, "model_kwargs.base_url", ""},
      {json::object(), "model_kwargs.base_url", ""},
      {{{"base_url", "ftp://127.0.0.1/v1"}}, "model_kwargs.base_url", ""},
      {{{"base_url", "http://user:hunter2secret@127.0.0.1/v1"}},
       "model_kwargs.base_url",
       "hunter2secret"},
      {{{"base_url", "http://127.0.0.1:9/v1"}, {"max_retries", 9}}, "model_kwargs.max_retries", ""},
      {{{"base_url", "http://127.0.0.1:9/v1"}, {"read_timeout_ms", "fast"}},
       "model_kwargs.read_timeout_ms",
       ""},
      {{{"base_url", "http://127.0.0.1:9/v1"}, {"total_timeout_ms", 0}},
       "model_kwargs.total_timeout_ms",
       ""},
      {{{"base_url_env", "not a name"}}, "model_kwargs.base_url_env", ""},
  };
  TempDir dir("vora_chat_host_openai_config_");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_kwargs.dump());
    const json config = {
        {"chatbots",
         {{"bot",
           {{"pipeline",
             {{"type", "openai_compatible"},
              {"config",
               {{"pipeline_preset_id", "bot-v1"},
                {"supported_models",
                 {{"m", {{"model_id", "m"}, {"name", "m"}, {"model_kwargs", c.model_kwargs}}}}}}},
              {"prompt_builder_catalogs", nullptr},
              {"lmrp_catalogs", nullptr}}}}}}},
        {"user_chatbots", json::object()},
        {"plugin_modules", host_modules()}};
    write_json(dir / "config.json", config);
    HostProcess host({CHAT_HOST_BINARY, "--config", (dir / "config.json").string(), "--port", "0"},
                     child_environment({}));
    EXPECT_EQ(host.wait_for_exit(30s), 1);
    const std::string log = host.err();
    EXPECT_NE(log.find("Cannot start:"), std::string::npos) << log;
    EXPECT_NE(log.find("chatbot `bot` model `m`: " + c.field), std::string::npos) << log;
    if (!c.hidden.empty()) {
      EXPECT_EQ(log.find(c.hidden), std::string::npos) << log;
    }
  }
}

// A model's fallbacks must name other models of its chatbot, each once.
TEST(OpenAIConfiguration, RefusesFallbacksThatNameNoOtherModelAtStartUp) {
  struct Case {
    json fallbacks;
    std::string says;
  };
  const Case cases[] = {
      {"other", "fallbacks: must be a list of model ids of this chatbot (models: m, other)"},
      {{"gone"}, "fallbacks: names `gone`, not a model of this chatbot"},
      {{3}, "fallbacks: names int, not a model of this chatbot"},
      {{"m"}, "fallbacks: names the model itself"},
      {{"other", "other"}, "fallbacks: names `other` twice"},
  };
  TempDir dir("vora_chat_host_openai_config_");
  const json kwargs = {{"base_url", "http://127.0.0.1:9/v1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fallbacks.dump());
    const json config = {
        {"chatbots",
         {{"bot",
           {{"pipeline",
             {{"type", "openai_compatible"},
              {"config",
               {{"pipeline_preset_id", "bot-v1"},
                {"supported_models",
                 {{"m",
                   {{"model_id", "m"},
                    {"name", "m"},
                    {"model_kwargs", kwargs},
                    {"fallbacks", c.fallbacks}}},
                  {"other",
                   {{"model_id", "other"}, {"name", "other"}, {"model_kwargs", kwargs}}}}}}},
              {"prompt_builder_catalogs", nullptr},
              {"lmrp_catalogs", nullptr}}}}}}},
        {"user_chatbots", json::object()},
        {"plugin_modules", host_modules()}};
    write_json(dir / "config.json", config);
    HostProcess host({CHAT_HOST_BINARY, "--config", (dir / "config.json").string(), "--port", "0"},
                     child_environment({}));
    EXPECT_EQ(host.wait_for_exit(30s), 1);
    const std::string log = host.err();
    EXPECT_NE(log.find("chatbot `bot` model `m`: " + c.says), std::string::npos) << log;
  }
}

}  // namespace
