// The openai_compatible plugin in the test's process: its settings check on a
// table of model settings, and its pipelines, built by the handler from the
// real module, calling our scripted model server on loopback: what they send,
// what they answer whole and streamed, and how each failure of the server
// becomes the caller's error, never with the credential in it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "in_process_host.hpp"
#include "vora_chat_host/plugin_context.hpp"

namespace chat_host::testing {
namespace {

using namespace std::chrono_literals;
// The same path is used to load the module and to look up its classes in openai_check, so the two
// cannot drift apart.
const fs::path kModule = module_dir() / "openai_chat_plugin.so";
// Goes to both sides: the scripted server gets it as the key to expect, the host through
// VORA_UNIT_UPSTREAM_KEY. The failure tests then search error messages for this exact text, so it
// has to be a string that no message would hold by chance.
constexpr const char* kKey = "sk-upstream-unit-secret";

// Gives the settings check that the plugin registers for "openai_compatible", the same type name
// the chatbot configs below use. It is called directly, without a host or a server.
SettingsCheckFunction openai_check() {
  // Runs once, on the first call; later cases reuse the loaded module. The object is deliberately
  // left undeleted, so a check handed out here cannot outlive the PluginModules it came from, not
  // even during static destruction at exit.
  static PluginModules* modules = [] {
    auto* loaded = new PluginModules;
    loaded->load({kModule});
    return loaded;
  }();
  return settings_check_of(modules->plugin_classes({kModule}).at("openai_compatible"));
}

// One row of the table. Both lists are compared whole and in order with what the check reports, so
// a row must name every fault its settings cause; two empty lists mean the settings are accepted.
struct SettingsCase {
  const char* name;
  const char* model_kwargs;          // of the one model "m", named "n"
  std::vector<std::string> faults;   // each "field: reason"
  std::vector<std::string> missing;  // the same
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class OpenAISettings : public ::testing::TestWithParam<SettingsCase> {};

// Wraps the row's model_kwargs in a minimal config, runs the check on it and compares both lists
// as text. The environment is set before the check runs because base_url_env is resolved during
// it.
TEST_P(OpenAISettings, FaultOrListAsMissingEachModelSetting) {
  const SettingsCase& c = GetParam();
  ::unsetenv("VORA_UNIT_UNSET_URL");
  ::setenv("VORA_UNIT_BAD_URL", "not a url", 1);
  // The row's text is pasted in as JSON, so it must be a complete object. The three braces after
  // it close model "m", supported_models and the config itself.
  const std::string config = std::string(R"({"supported_models": {"m": {"model_id": "m",
      "name": "n", "model_kwargs": )") +
                             c.model_kwargs + "}}}";
  std::vector<ConfigFault> faults, missing;
  // The directory that a relative ca_file is resolved against: "absent.pem" comes back in the
  // reason as this path plus "/absent.pem".
  const ScratchDir dir("vora_unit_openai_");
  openai_check()(vp::parse_json(config).as_map(), {}, dir.path(), faults, missing);
  // Turns faults into "field: reason" strings that can be compared with the table.
  const auto texts = [&dir](const std::vector<ConfigFault>& list) {
    std::vector<std::string> out;
    for (const ConfigFault& fault : list) {
      // The text leaves the model out, so it is checked here; otherwise a fault blamed on the
      // wrong model would go unnoticed.
      EXPECT_EQ(fault.model, "m");
      std::string text = fault.field + ": " + fault.reason;
      // The scratch directory's path is not known when the table is written, so its first
      // occurrence becomes DIR: "ca_file <scratch>/absent.pem does not exist..." turns into
      // "ca_file DIR/absent.pem does not exist...".
      if (auto at = text.find(dir.path().string()); at != std::string::npos) {
        text.replace(at, dir.path().string().size(), "DIR");
      }
      out.push_back(text);
    }
    return out;
  };
  // Comparing whole vectors also catches a fault too many, or one filed in the wrong list.
  EXPECT_EQ(texts(faults), c.faults);
  EXPECT_EQ(texts(missing), c.missing);
  ::unsetenv("VORA_UNIT_BAD_URL");
}

// A setting that is wrong in itself is a fault; one that is well formed but points at something
// this machine lacks, an unset variable or an absent file, is listed as missing. The rows also
// probe the limits: 0 retries, a 1 ms connect timeout and temperature 2 pass, while 6 retries and
// temperature 2.5 do not.
INSTANTIATE_TEST_SUITE_P(
    OpenAI, OpenAISettings,
    ::testing::Values(
        SettingsCase{"plain_url", R"({"base_url": "http://127.0.0.1:9/v1"})", {}, {}},
        SettingsCase{"tls_url_and_limits",
                     R"({"base_url": "https://models.example/v1", "max_retries": 0,
                        "connect_timeout_ms": 1, "read_timeout_ms": 600000, "temperature": 2,
                        "max_tokens": 1})",
                     {},
                     {}},
        SettingsCase{"no_url",
                     R"({})",
                     {"model_kwargs.base_url: give base_url or base_url_env, exactly one"},
                     {}},
        SettingsCase{"both_urls",
                     R"({"base_url": "http://127.0.0.1:9/v1", "base_url_env": "X"})",
                     {"model_kwargs.base_url: give base_url or base_url_env, exactly one"},
                     {}},
        SettingsCase{
            "url_a_number", R"({"base_url": 5})", {"model_kwargs.base_url: must be a string"}, {}},
        SettingsCase{"url_env_unset",
                     R"({"base_url_env": "VORA_UNIT_UNSET_URL"})",
                     {},
                     {"model_kwargs.base_url_env: variable `VORA_UNIT_UNSET_URL` is not set"}},
        SettingsCase{"url_env_no_name",
                     R"({"base_url_env": "not-a-name"})",
                     {"model_kwargs.base_url_env: is not a valid environment variable name"},
                     {}},
        SettingsCase{"retries_too_many",
                     R"({"base_url": "http://127.0.0.1:9/v1", "max_retries": 6})",
                     {"model_kwargs.max_retries: must be an integer from 0 to 5"},
                     {}},
        SettingsCase{"temperature_too_high",
                     R"({"base_url": "http://127.0.0.1:9/v1", "temperature": 2.5})",
                     {"model_kwargs.temperature: must be a number from 0 to 2"},
                     {}},
        SettingsCase{"ca_file_not_there",
                     R"({"base_url": "https://models.example/v1", "ca_file": "absent.pem"})",
                     {},
                     {"model_kwargs.ca_file: ca_file DIR/absent.pem does not exist or cannot be "
                      "read"}},
        SettingsCase{
            "unknown_setting",
            R"({"base_url": "http://127.0.0.1:9/v1", "top_p": 1})",
            {"model_kwargs.top_p: is not a setting of openai_compatible models "
             "(settings: base_url, base_url_env, ca_file, connect_timeout_ms, "
             "read_timeout_ms, total_timeout_ms, retry_backoff_ms, max_retries, temperature, "
             "max_tokens)"},
            {}}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) {
      // Becomes the last part of the test's name, where GoogleTest takes only letters, digits and
      // underscores, and no name twice. New rows must be named accordingly.
      return std::string(info.param.name);
    });

// The scripted server, started once for the suite and ended by its id.
class OpenAIPipeline : public ::testing::Test {
 protected:
  // The order matters: the server must be up before its port is known, the port goes into every
  // base_url, and the credential's variable must be set before the host is built from a config
  // that refers to it. GoogleTest runs this once for each suite, so OpenAIFailures, which inherits
  // it, gets a server and a host of its own.
  static void SetUpTestSuite() {
    // Started through env so that python3 is found on the PATH. The server learns the expected key
    // from its environment and can tell a request with the wrong credential apart.
    upstream_ = new chat_host_e2e::HostProcess(
        {"/usr/bin/env", "python3", std::string(CHAT_HOST_TEST_DATA) + "/scripted_upstream.py"},
        chat_host_e2e::child_environment({std::string("UPSTREAM_EXPECTED_KEY=") + kKey}));
    // A port of 0 means the server did not report one in time. The assertion then leaves this
    // function early, with host_ still null; what the server wrote to stderr is shown as the
    // reason.
    const int port = upstream_->wait_for_port(30s);
    ASSERT_NE(port, 0) << upstream_->err();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    ::setenv("VORA_UNIT_UPSTREAM_KEY", kKey, 1);
    // Writes one model entry whose id and name are both `name`; the scripted server picks its
    // behaviour by that name. `extra` lands inside model_kwargs after another member, so it must
    // be empty or begin with a comma. A zero backoff keeps retries from slowing the tests, and the
    // credential is given by its variable's name, not its value.
    const auto model = [&url](const std::string& name, const std::string& extra = "") {
      return "\"" + name + R"(": {"model_id": ")" + name + R"(", "name": ")" + name +
             R"(", "model_kwargs": {"base_url": ")" + url +
             R"(", "retry_backoff_ms": 0, "read_timeout_ms": 20000)" + extra +
             R"(}, "model_env_kwargs": {"credentials_env": "VORA_UNIT_UPSTREAM_KEY"}})";
    };
    // One chatbot, "up", with a model for each behaviour under test. "refused" is written out by
    // hand because it must not use the server's URL: it points at port 1 of loopback, where no
    // server is expected, with no retries. The placeholders in system_prompt are filled for each
    // model, so "echo" is told "You are Scripted on echo."
    const std::string config =
        R"({
      "plugin_modules": ["@MODULES@/openai_chat_plugin.so"],
      "chatbots": {"up": {"pipeline": {"type": "openai_compatible", "config": {
        "pipeline_preset_id": "up-v1", "assistant_name": "Scripted",
        "system_prompt": "You are {assistant_name} on {model_name}.",
        "supported_models": {)" +
        model("echo") + ", " + model("params", R"(, "temperature": 0.25,
                                 "max_tokens": 99)") +
        ", " + model("transcript") + ", " + model("status-500") + ", " + model("status-401") +
        ", " + model("status-429") + ", " + model("status-400") + ", " + model("garbage") + ", " +
        model("error-object") + ", " + model("flaky-unit") + ", " + model("cut-mid") + ", " +
        R"("refused": {"model_id": "refused", "name": "echo",
                                 "model_kwargs": {"base_url": "http://127.0.0.1:1/v1",
                                                  "max_retries": 0}}
        }}, "prompt_builder_catalogs": null, "lmrp_catalogs": null}}},
      "user_chatbots": {}})";
    host_ = new InProcessHost(config);
  }
  // The host goes before the server its pipelines call. The pointers are reset because a derived
  // suite uses the same static members and sets them again.
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    delete upstream_;  // kills the server by its pid
    upstream_ = nullptr;
    ::unsetenv("VORA_UNIT_UPSTREAM_KEY");
  }

  // Finds a model's pipeline of chatbot "up" by running the lookup's coroutine to its end on the
  // host. It uses EXPECT because GoogleTest's ASSERT macros cannot be used in a function that
  // returns a value.
  static std::shared_ptr<ChatPipeline> pipeline(const std::string& model) {
    PipelineLookup found = host_->run(host_->service().find_pipeline("up", model));
    EXPECT_EQ(found.status, 200u) << found.error;
    return found.pipeline;
  }
  // A one-message conversation. `message` is copied before the parameter is moved into `messages`;
  // the other way round the first field would be left with a moved-from string.
  static ChatRequest turn(std::string message) {
    ChatRequest request;
    request.message = message;
    request.messages = {{"user", std::move(message)}};
    return request;
  }
  // The error the pipeline of `model` fails with, whole and streamed alike.
  static std::optional<PipelineError> failure(const std::string& model) {
    // The same turn is made twice, once through run() and once through stream(), and each error is
    // kept so that the two can be compared.
    std::optional<PipelineError> whole, streamed;
    try {
      host_->run(pipeline(model)->run(turn("hi")));
    } catch (const PipelineError& e) {
      whole = e;
    }
    // Drops the pieces, since only the error matters here.
    PieceSink sink = [](std::string) -> asio::awaitable<void> { co_return; };
    try {
      host_->run(pipeline(model)->stream(turn("hi"), sink));
    } catch (const PipelineError& e) {
      streamed = e;
    }
    // Catches a failure that shows in one form and not in the other. Status and code must agree as
    // well, though the messages may differ.
    EXPECT_EQ(whole.has_value(), streamed.has_value());
    if (whole && streamed) {
      EXPECT_EQ(whole->status(), streamed->status());
      EXPECT_EQ(whole->code(), streamed->code());
    }
    // The caller checks type and message on the whole turn's error. The result is empty when that
    // turn succeeded, which the caller has to test before using it.
    return whole;
  }

  // Static because SetUpTestSuite has no fixture object to store them in: GoogleTest makes a new
  // fixture for each test, while the server and the host are shared by the whole suite.
  static inline chat_host_e2e::HostProcess* upstream_ = nullptr;
  static inline InProcessHost* host_ = nullptr;
};

// The answer echoes the first message and the last user message, so one string shows that the
// system prompt was put ahead of the conversation and that the latest turn closed it.
TEST_F(OpenAIPipeline, SendsTheSystemPromptAndTheConversationWithTheCredential) {
  ChatRequest request = turn("how are you?");
  request.messages = {{"user", "first"}, {"assistant", "ok"}, {"user", "how are you?"}};
  const ChatReply reply = host_->run(pipeline("echo")->run(request));
  // The server answers "<role of the first message>:<its content> | <last user message>".
  EXPECT_EQ(reply.answer, "system:You are Scripted on echo. | how are you?");
  // The scripted server's own token counts, which have to reach the caller unchanged.
  EXPECT_EQ(reply.usage.prompt_tokens, 11);
  EXPECT_EQ(reply.usage.completion_tokens, 7);
  EXPECT_EQ(reply.finish_reason, "stop");
  // Every request carried the configured key: the server refuses any other.
  EXPECT_EQ(chat_host_e2e::lines_with(upstream_->err(), "auth=bad"), "");
}

// The model's temperature and max_tokens are defaults: a turn that sets its own replaces them, and
// one that does not still gets them.
TEST_F(OpenAIPipeline, SendsTheModelsDefaultsUnlessTheTurnSetsItsOwn) {
  // The "params" model answers with the request's parameters as JSON. Parsing both sides makes the
  // comparison independent of key order and spacing.
  const auto sent = [](const ChatRequest& request) {
    return json::parse(host_->run(pipeline("params")->run(request)).answer);
  };
  // 0.25 and 99 come from the model_kwargs in SetUpTestSuite. The nulls are the parameters that
  // neither the model nor the turn set.
  EXPECT_EQ(sent(turn("x")),
            json::parse(R"({"max_completion_tokens": null, "max_tokens": 99, "stop": null,
      "stream_options": null, "temperature": 0.25, "user": null})"));
  // 1.5 replaces 0.25 and 7 replaces 99, while stop and user have no default and come from the
  // turn alone.
  ChatRequest own = turn("x");
  own.temperature = 1.5;
  own.max_tokens = 7;
  own.stop = {"a", "b"};
  own.user = "u-1";
  EXPECT_EQ(sent(own),
            json::parse(R"({"max_completion_tokens": null, "max_tokens": 7, "stop": ["a", "b"],
      "stream_options": null, "temperature": 1.5, "user": "u-1"})"));
}

TEST_F(OpenAIPipeline, StreamsTheServersPiecesAsTheyCome) {
  std::vector<std::string> pieces;
  // A coroutine lambda reads its captures from the lambda object, not from a copy in its frame, so
  // `sink` and `pieces` must both live until run() returns; as locals of the test they do. The
  // other capturing sinks here rely on the same.
  PieceSink sink = [&pieces](std::string piece) -> asio::awaitable<void> {
    pieces.push_back(std::move(piece));
    co_return;
  };
  ChatRequest request = turn("hello");
  request.messages = {{"user", "hello"}, {"assistant", "hi"}, {"user", "bye"}};
  const ChatReply reply = host_->run(pipeline("transcript")->stream(request, sink));
  // The transcript model streams "<role>:<content>" of each message in pieces of 5 characters.
  EXPECT_EQ(reply.answer, "user:hello / assistant:hi / user:bye");
  std::string joined;
  // The answer is 36 characters long, so pieces of 5 end with one of a single character; hence at
  // most 5, not exactly 5.
  for (const std::string& piece : pieces) {
    EXPECT_LE(piece.size(), 5u);
    joined += piece;
  }
  // Equal text shows that no piece was lost, repeated or reordered; more than one piece shows that
  // the answer was not held back and passed on at once.
  EXPECT_EQ(joined, reply.answer);
  EXPECT_GT(pieces.size(), 1u);
}

TEST_F(OpenAIPipeline, RetriesAServerThatIsWarmingUp) {
  // flaky-TAG answers 503 twice, then as echo; two retries are the default.
  const ChatReply reply = host_->run(pipeline("flaky-unit")->run(turn("hi")));
  // The first request and its two retries make three attempts, just enough to get past two 503s.
  // The model entry sets no max_retries, so lowering the default would fail this test.
  EXPECT_EQ(reply.answer, "system:You are Scripted on flaky-unit. | hi");
}

// What the caller sees, not what the server answered: "status-500" arrives as status 502, for
// example. `model` selects the scripted failure and also names the test.
struct FailureCase {
  const char* model;
  unsigned status;
  const char* code;
  const char* type;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.model; }

// Reuses the fixture's helpers and adds the parameter through WithParamInterface, since
// TestWithParam would bring in a second ::testing::Test base.
class OpenAIFailures : public OpenAIPipeline, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenAIFailures, BecomeTheCallersErrorWithoutTheCredential) {
  const FailureCase& c = GetParam();
  // One call covers both forms of the turn: failure() has already compared the streamed error's
  // status and code with this one.
  const std::optional<PipelineError> failed = failure(c.model);
  // Stops here when nothing failed, because the lines below dereference the optional.
  ASSERT_TRUE(failed) << "no failure";
  EXPECT_EQ(failed->status(), c.status) << failed->what();
  EXPECT_EQ(failed->code(), c.code) << failed->what();
  EXPECT_EQ(failed->type(), c.type) << failed->what();
  // The scripted server quotes the key it was sent in its error messages.
  EXPECT_EQ(std::string(failed->what()).find(kKey), std::string::npos) << failed->what();
}

// A 429 or 400 keeps its status, with a type of its own, because the caller can act on it by
// waiting or by changing the request. The rest become 502, a fault behind this host, and the code
// tells them apart: a 401 from the model server concerns the host's credential, so the caller is
// not told that its own was refused.
INSTANTIATE_TEST_SUITE_P(
    OpenAI, OpenAIFailures,
    ::testing::Values(FailureCase{"status-500", 502, "upstream_server_error", "upstream_error"},
                      FailureCase{"status-401", 502, "upstream_auth_failed", "upstream_error"},
                      FailureCase{"status-429", 429, "upstream_rate_limited", "rate_limit_error"},
                      FailureCase{"status-400", 400, "upstream_rejected_request",
                                  "invalid_request_error"},
                      FailureCase{"garbage", 502, "upstream_bad_response", "upstream_error"},
                      FailureCase{"error-object", 502, "upstream_error", "upstream_error"},
                      FailureCase{"refused", 502, "upstream_unreachable", "upstream_error"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      std::string name = info.param.model;
      // GoogleTest allows no hyphen in a test name, so "status-500" becomes "status_500".
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

// Once a piece has gone to the sink it cannot be taken back, so the call must end in an error,
// neither starting over nor passing for a complete answer.
TEST_F(OpenAIPipeline, AStreamCutAfterItsFirstPieceFailsAfterPassingItOn) {
  std::vector<std::string> pieces;
  PieceSink sink = [&pieces](std::string piece) -> asio::awaitable<void> {
    pieces.push_back(std::move(piece));
    co_return;
  };
  try {
    host_->run(pipeline("cut-mid")->stream(turn("hi"), sink));
    // Records the failure without leaving the test, so the pieces are still checked below.
    ADD_FAILURE() << "a cut stream ended as if whole";
  } catch (const PipelineError& e) {
    EXPECT_EQ(e.status(), 502u) << e.what();
  }
  // Exactly one piece: a retry after the cut would have delivered "partial" a second time.
  EXPECT_EQ(pieces, (std::vector<std::string>{"partial"}));
}

// A chatbot whose model may call the host's calculator: the scripted `agent`
// model calls what its user message scripts, and answers with the results.
class OpenAIAgentTools : public ::testing::Test {
 protected:
  // Like OpenAIPipeline's set-up, but without a credential: the server is given no key to expect
  // and the models name none. The chatbots share one model and differ only in their tools and
  // limits.
  static void SetUpTestSuite() {
    upstream_ = new chat_host_e2e::HostProcess(
        {"/usr/bin/env", "python3", std::string(CHAT_HOST_TEST_DATA) + "/scripted_upstream.py"},
        chat_host_e2e::child_environment({}));
    const int port = upstream_->wait_for_port(30s);
    ASSERT_NE(port, 0) << upstream_->err();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    // Writes one chatbot entry. `extra` is placed between two members, so it must be empty or end
    // with a comma; `agents` is the JSON list of host tools the model may call.
    const auto chatbot = [&url](const std::string& id, const std::string& extra,
                                const std::string& agents = R"(["calculator"])") {
      return "\"" + id + R"(": {"pipeline": {"type": "openai_compatible", "config": {
        "pipeline_preset_id": ")" +
             id + R"(", "supported_agents": )" + agents + ", " + extra + R"(
        "supported_models": {"agent": {"model_id": "agent", "name": "agent",
          "model_kwargs": {"base_url": ")" +
             url + R"(", "retry_backoff_ms": 0, "read_timeout_ms": 20000}}}},
        "prompt_builder_catalogs": null, "lmrp_catalogs": null}})";
    };
    // "agents" keeps the default limits, "short" stops after 2 tool rounds, "patient" gives a tool
    // 200 ms, and "hurried" gives the turn's tools 500 ms. The tools come from plugin modules of
    // their own, which must be listed here for supported_agents to name them.
    const std::string config =
        R"({"plugin_modules": ["@MODULES@/openai_chat_plugin.so", "@MODULES@/calculator_tool.so",
                               "@MODULES@/e2e_tools.so"],
            "chatbots": {)" +
        chatbot("agents", "") + ", " + chatbot("short", R"("max_tool_rounds": 2,)") + ", " +
        chatbot("patient", R"("tool_timeout_ms": 200,)", R"(["calculator", "wait_for_file"])") +
        ", " + chatbot("hurried", R"("tool_deadline_ms": 500,)", R"(["wait_for_file"])") +
        R"(}, "user_chatbots": {}})";
    host_ = new InProcessHost(config);
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    delete upstream_;  // kills the server by its pid
    upstream_ = nullptr;
  }

  // Makes one whole turn with the "agent" model. `passed_on` holds request fields of the client's
  // such as its "tools". A PipelineError is not caught here, so tests that expect one wrap this
  // call.
  static ChatReply ask(const std::string& chatbot, const std::string& message,
                       vp::Map passed_on = vp::Map()) {
    PipelineLookup found = host_->run(host_->service().find_pipeline(chatbot, "agent"));
    EXPECT_EQ(found.status, 200u) << found.error;
    ChatRequest request;
    request.message = message;
    request.messages = {{"user", message}};
    request.passed_on = std::move(passed_on);
    return host_->run(found.pipeline->run(std::move(request)));
  }
  // Goes through JSON text to turn the plugin's value type into the one the tests index and
  // compare.
  static json details(const ChatReply& reply) { return json::parse(vp::dump_json(reply.details)); }

  // Separate from OpenAIPipeline's pointers of the same names: this fixture is not derived from
  // that one.
  static inline chat_host_e2e::HostProcess* upstream_ = nullptr;
  static inline InProcessHost* host_ = nullptr;
};

TEST_F(OpenAIAgentTools, RunsTheCalculatorAndAsksTheModelAgainWithItsResult) {
  const ChatReply reply =
      ask("agents", R"(call:[{"name": "calculator", "arguments": {"expression": "6*7"}}])");
  // After "done: " the model repeats the tool message it was sent, so this shows the exact JSON
  // that the calculator's result was turned into.
  EXPECT_EQ(reply.answer, R"(done: {"expression":"6*7","result":42})");
  EXPECT_EQ(reply.finish_reason, "stop");
  const json rounds = details(reply)["tool_rounds"];
  ASSERT_EQ(rounds.size(), 1u) << rounds;
  EXPECT_EQ(rounds[0]["tool"], "calculator");
  // Rounds are numbered from 1, although the list is indexed from 0.
  EXPECT_EQ(rounds[0]["round"], 1);
  EXPECT_EQ(rounds[0]["arguments"], json::parse(R"({"expression": "6*7"})"));
  // The length of the result as the model received it, 32 characters here, without the model's own
  // "done: ".
  EXPECT_EQ(rounds[0]["result_chars"], std::string(R"({"expression":"6*7","result":42})").size());
  EXPECT_TRUE(rounds[0].contains("duration_ms"));
  EXPECT_FALSE(rounds[0].contains("error"));
  // Both rounds' tokens: the scripted server counts 10 + 2 for each.
  EXPECT_EQ(reply.usage.prompt_tokens, 20);
  EXPECT_EQ(reply.usage.completion_tokens, 4);
  // The model was offered the calculator with its schema.
  EXPECT_TRUE(upstream_->wait_for_log("agent tools=calculator contents=", 10s)) << upstream_->err();
}

// `answer` is compared in full, so the wording of each tool error is fixed by this table. `name`
// becomes part of the test's name and may hold letters, digits and underscores.
struct ToolFaultCase {
  const char* name;
  const char* calls;   // the scripted calls
  const char* answer;  // what the model was told, as it answers it
};

class OpenAIAgentToolFaults : public OpenAIAgentTools,
                              public ::testing::WithParamInterface<ToolFaultCase> {};

// A call that cannot be carried out does not fail the turn. The model gets an error object in
// place of a result and answers as usual, and the round is still recorded, marked with "error".
TEST_P(OpenAIAgentToolFaults, GoBackToTheModelAsToolErrors) {
  const ChatReply reply = ask("agents", std::string("call:") + GetParam().calls);
  EXPECT_EQ(reply.answer, GetParam().answer);
  const json rounds = details(reply)["tool_rounds"];
  ASSERT_EQ(rounds.size(), 1u) << rounds;
  EXPECT_TRUE(rounds[0].contains("error")) << rounds;
}

// The rows follow a call through its stages: the tool's name, parsing the arguments, checking them
// against the schema for presence and then type, and the tool itself. "1/0" is a valid string
// argument, so it passes the checks and fails only when the calculator evaluates it.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenAIAgentToolFaults,
    ::testing::Values(
        ToolFaultCase{"NotListed", R"([{"name": "weather", "arguments": {"city": "Oslo"}}])",
                      R"(done: {"error":"there is no tool `weather`; the tools are calculator"})"},
        ToolFaultCase{"NotJson", R"([{"name": "calculator", "arguments": "{expression"}])",
                      R"(done: {"error":"the arguments are not JSON"})"},
        ToolFaultCase{"MissingArgument", R"([{"name": "calculator", "arguments": {"expr": "1"}}])",
                      R"(done: {"error":"invalid arguments: `expression` is required"})"},
        ToolFaultCase{"WrongType", R"([{"name": "calculator", "arguments": {"expression": 7}}])",
                      R"(done: {"error":"invalid arguments: `expression` must be a string"})"},
        ToolFaultCase{"ToolThrows",
                      R"([{"name": "calculator", "arguments": {"expression": "1/0"}}])",
                      R"(done: {"error":"the tool failed: division by zero"})"}),
    [](const ::testing::TestParamInfo<ToolFaultCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(OpenAIAgentTools, StopsAfterMaxToolRoundsAndAsksForAnAnswerWithoutTools) {
  const ChatReply reply =
      ask("short", R"(loop:[{"name": "calculator", "arguments": {"expression": "1+1"}}])");
  // The scripted model keeps calling for as long as it is offered tools. With max_tool_rounds at 2
  // both rounds are run, and the next request offers none, which forces this text.
  EXPECT_EQ(reply.answer, "no more tools after 2 results");
  const json rounds = details(reply)["tool_rounds"];
  ASSERT_EQ(rounds.size(), 2u) << rounds;
  EXPECT_EQ(rounds[1]["round"], 2);
}

// A call of wait_for_file (e2e_tools) for `file`, which the tool waits for.
std::string wait_call(const std::filesystem::path& file) {
  // Yields call:[{"name":"wait_for_file","arguments":{"path":...}}]. Building it with the JSON
  // library escapes whatever the path contains.
  return "call:" +
         json::array({{{"name", "wait_for_file"}, {"arguments", {{"path", file.string()}}}}})
             .dump();
}

// Lets a waiting wait_for_file end, and waits (bounded) until it has.
void release(const std::filesystem::path& file) {
  // An empty file is enough, as its existence is the signal. The tool removes it on seeing it, so
  // its disappearance tells that the wait is over.
  std::ofstream(file).close();
  // At most 3000 naps of 10 ms, about 30 seconds, so a tool that is stuck fails the test instead
  // of hanging it.
  for (int i = 0; i < 3000 && std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the tool never saw its file";
}

// A tool that outlasts tool_timeout_ms (it waits for a file that is not there)
// goes back to the model as a tool error while it still runs; the host goes on
// answering, with its tools.
TEST_F(OpenAIAgentTools, AToolPastItsTimeoutIsAToolErrorAndTheHostGoesOn) {
  // A fresh directory ensures that "go" does not exist yet; a leftover file would let the tool
  // finish before its timeout.
  const chat_host_e2e::TempDir dir("vora_tool_timeout_");
  const std::filesystem::path file = dir / "go";
  const ChatReply reply = ask("patient", wait_call(file));
  // The 200 ms is the tool_timeout_ms of "patient". The turn succeeds: the timeout reaches the
  // model like any other tool error.
  EXPECT_EQ(reply.answer, R"(done: {"error":"the tool did not finish within 200 ms"})");
  const json rounds = details(reply)["tool_rounds"];
  ASSERT_EQ(rounds.size(), 1u) << rounds;
  EXPECT_EQ(rounds[0]["tool"], "wait_for_file");
  EXPECT_TRUE(rounds[0].contains("error")) << rounds;
  // The tool is still waiting: the answer did not wait for it.
  const ChatReply next =
      ask("patient", R"(call:[{"name": "calculator", "arguments": {"expression": "6*7"}}])");
  EXPECT_EQ(next.answer, R"(done: {"expression":"6*7","result":42})");
  // Must come before `dir` goes out of scope, while the tool can still find its file, and before
  // later tests share the host with a tool that is still waiting.
  release(file);
}

// The turn's tool waits past tool_deadline_ms, however fast the machine: it is
// cut short there, and the turn fails for the deadline.
TEST_F(OpenAIAgentTools, ATurnPastItsDeadlineFailsWithTheSetting) {
  const chat_host_e2e::TempDir dir("vora_tool_deadline_");
  const std::filesystem::path file = dir / "go";
  try {
    // "hurried" sets a deadline for the turn's tools, not a timeout for one tool, so the wait ends
    // in an exception and not in a tool error that the model could answer.
    ask("hurried", wait_call(file));
    ADD_FAILURE() << "a turn past tool_deadline_ms answered";
  } catch (const PipelineError& e) {
    EXPECT_EQ(e.status(), 504u);
    EXPECT_EQ(e.code(), "tool_deadline");
    // The message names the setting and its value, so an operator can see which limit to raise.
    EXPECT_NE(std::string(e.what()).find("tool_deadline_ms (500 ms)"), std::string::npos)
        << e.what();
  }
  // Placed after the try block so that it runs whether or not the turn threw; the tool is still
  // waiting in either case.
  release(file);
}

// The model calls a host tool and a client tool in one round. The client has to run its own and
// come back with the result, so the turn ends there and the calculator is not run either.
TEST_F(OpenAIAgentTools, HandsTheClientsCallsToTheClientAndRunsNoneOfTheHosts) {
  const vp::Map passed_on{
      {"tools",
       vp::List{vp::Map{{"type", "function"},
                        {"function", vp::Map{{"name", "get_weather"},
                                             {"parameters", vp::Map{{"type", "object"}}}}}}}}};
  const ChatReply reply = ask("agents",
                              R"(call:[{"name": "calculator", "arguments": {"expression": "2"}},
                   {"name": "get_weather", "arguments": {"city": "Oslo"}}])",
                              passed_on);
  EXPECT_EQ(reply.finish_reason, "tool_calls");
  // sent_answer is the response in the chat completions shape, as the client would read it.
  const json message = json::parse(vp::dump_json(reply.sent_answer))["choices"][0]["message"];
  // The model made two calls; the calculator's is left out, since the client did not declare that
  // tool and could not answer for it.
  ASSERT_EQ(message["tool_calls"].size(), 1u) << message;
  EXPECT_EQ(message["tool_calls"][0]["function"]["name"], "get_weather");
  EXPECT_TRUE(details(reply)["tool_rounds"].empty());
  // The model was offered both sets of tools in one list, the client's ahead of the host's.
  EXPECT_TRUE(upstream_->wait_for_log("agent tools=get_weather,calculator", 10s))
      << upstream_->err();
}

// With two tools of one name, a call by the model could not be assigned to the client or to the
// host, so the request is refused with a 400. The message "hi" scripts no call: declaring the tool
// is enough.
TEST_F(OpenAIAgentTools, RefusesAClientToolOfTheSameNameAsAHostTool) {
  const vp::Map passed_on{
      {"tools",
       vp::List{vp::Map{{"type", "function"}, {"function", vp::Map{{"name", "calculator"}}}}}}};
  try {
    ask("agents", "hi", passed_on);
    ADD_FAILURE() << "a client tool named as the host's was taken";
  } catch (const PipelineError& e) {
    EXPECT_EQ(e.status(), 400u);
    EXPECT_EQ(std::string(e.what()),
              "tools: `calculator` is a tool this chatbot runs itself; give yours another name");
  }
}

// A streamed turn: the tool rounds show nothing, the final round's text goes on
// piece by piece as the server sends it, to the client's chunk sink (the role
// once, the finish reason last) or to the piece sink; the client's own calls
// come whole, indexed from 0, with finish_reason "tool_calls".
TEST_F(OpenAIAgentTools, StreamTheFinalRoundAsItComesAndHoldTheToolRounds) {
  // One pipeline serves the three turns below, one after the other, so nothing of a turn may
  // linger in it and show up in the next.
  PipelineLookup found = host_->run(host_->service().find_pipeline("agents", "agent"));
  const std::string calculate =
      R"(call:[{"name": "calculator", "arguments": {"expression": "2*3"}}])";
  const std::string answer = R"(done: {"expression":"2*3","result":6})";
  // Builds the request without sending it, unlike ask(), so that a chunk sink can be attached
  // first.
  const auto request_of = [](const std::string& message, vp::Map passed_on = vp::Map()) {
    ChatRequest request;
    request.message = message;
    request.messages = {{"user", message}};
    request.passed_on = std::move(passed_on);
    return request;
  };
  {
    SCOPED_TRACE("chunks");
    ChatRequest request = request_of(calculate);
    std::vector<json> chunks;
    request.chunk_sink = [&chunks](vp::Map chunk) -> asio::awaitable<void> {
      chunks.push_back(json::parse(vp::dump_json(chunk)));
      co_return;
    };
    // stream() takes a piece sink in any case. This one ignores what it gets, as the chunks are
    // what is examined.
    PieceSink sink = [](std::string) -> asio::awaitable<void> { co_return; };
    const ChatReply reply = host_->run(found.pipeline->stream(std::move(request), sink));
    EXPECT_EQ(reply.answer, answer);
    // Asserted because the loop below tells first, middle and last chunks apart, which says little
    // about a stream of one or two.
    ASSERT_GT(chunks.size(), 2u);
    std::string content;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const json& choice = chunks[i]["choices"][0];
      // The calculator round came first in this turn; its calls must not show in what the client
      // receives.
      EXPECT_FALSE(choice["delta"].contains("tool_calls")) << choice;
      EXPECT_EQ(choice["delta"].contains("role"), i == 0) << choice;
      // A default-constructed json is null: finish_reason stays null up to the last chunk, which
      // says "stop".
      EXPECT_EQ(choice["finish_reason"], i + 1 == chunks.size() ? json("stop") : json()) << choice;
      // The default covers a chunk whose delta carries no text.
      content += choice["delta"].value("content", "");
    }
    EXPECT_EQ(content, answer);
    EXPECT_EQ(details(reply)["tool_rounds"].size(), 1u);
  }
  {
    SCOPED_TRACE("pieces");
    std::vector<std::string> pieces;
    PieceSink sink = [&pieces](std::string piece) -> asio::awaitable<void> {
      pieces.push_back(std::move(piece));
      co_return;
    };
    // The same turn without a chunk sink: the final round's text now arrives at the piece sink as
    // plain strings.
    const ChatReply reply = host_->run(found.pipeline->stream(request_of(calculate), sink));
    EXPECT_EQ(reply.answer, answer);
    EXPECT_GT(pieces.size(), 1u);
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, answer);
  }
  {
    SCOPED_TRACE("the client's calls");
    const vp::Map passed_on{
        {"tools",
         vp::List{vp::Map{{"type", "function"},
                          {"function", vp::Map{{"name", "get_weather"},
                                               {"parameters", vp::Map{{"type", "object"}}}}}}}}};
    ChatRequest request =
        request_of(R"(call:[{"name": "calculator", "arguments": {"expression": "2"}},
                   {"name": "get_weather", "arguments": {"city": "Oslo"}}])",
                   passed_on);
    std::vector<json> chunks;
    request.chunk_sink = [&chunks](vp::Map chunk) -> asio::awaitable<void> {
      chunks.push_back(json::parse(vp::dump_json(chunk)));
      co_return;
    };
    PieceSink sink = [](std::string) -> asio::awaitable<void> { co_return; };
    const ChatReply reply = host_->run(found.pipeline->stream(std::move(request), sink));
    EXPECT_EQ(reply.finish_reason, "tool_calls");
    // One chunk with the client's call whole and one with the finish reason; nothing is sent for
    // the calculator's call.
    ASSERT_EQ(chunks.size(), 2u);
    const json& calls = chunks[0]["choices"][0]["delta"]["tool_calls"];
    ASSERT_EQ(calls.size(), 1u) << chunks[0];
    // The client's call was the second the model made, as the id ending in 1 still shows, but its
    // index is counted anew from 0 with the calculator's call left out. A client puts streamed
    // calls together by index, so a gap would look like a lost call.
    EXPECT_EQ(calls[0]["index"], 0);
    EXPECT_EQ(calls[0]["id"], "call_0_1");
    EXPECT_EQ(calls[0]["function"]["name"], "get_weather");
    // In this protocol the arguments are a string holding JSON, so they are parsed before
    // comparing and their spacing does not matter.
    EXPECT_EQ(json::parse(calls[0]["function"]["arguments"].get<std::string>()),
              json({{"city", "Oslo"}}));
    EXPECT_EQ(chunks[1]["choices"][0]["finish_reason"], "tool_calls");
  }
}

}  // namespace
}  // namespace chat_host::testing
