// The OpenAI-compatible request reader and answer writer, in the test's
// process. The reader: a table of chat completion bodies and the exact error
// each gets (status, message, param), or the turn the pipeline is handed. The
// writer: a pipeline of the test's own answering whole and streamed, with the
// exact chunks, usage and [DONE], and failing before or after its first piece.
#include "api/openai_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "in_process_host.hpp"

namespace chat_host::testing {
namespace {

// Answers with what `answer` makes of the turn it is handed, which it also
// keeps; streams its pieces as `pieces` gives them; fails as `failure` says.
class ScriptedPipeline final : public ChatPipeline {
 public:
  VORA_CLASS(ScriptedPipeline, "chat_host.unit_tests", ChatPipeline)

  std::vector<std::string> pieces = {"Hello", " there"};
  // Thrown by run, or by stream after `fail_after` pieces.
  std::function<void()> failure;
  // Counts the pieces already sent when stream throws. The default 0 throws before the first
  // piece. With 1 and the pieces above, "Hello" goes out and the throw comes in place of " there".
  // It has no effect in run.
  std::size_t fail_after = 0;
  std::optional<ChatRequest> received;
  TokenUsage usage{7, 2};
  std::string finish_reason = "stop";

  boost::asio::awaitable<ChatReply> run(ChatRequest request) override {
    // Kept before the failure can throw, so a test can look at the turn even when the answer
    // fails.
    received = request;
    if (failure) failure();
    co_return reply();
  }

  boost::asio::awaitable<ChatReply> stream(ChatRequest request, PieceSink sink) override {
    received = request;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Checked before the piece is sent, so exactly `fail_after` pieces have gone through the
      // sink when the failure is thrown.
      if (failure && i == fail_after) failure();
      co_await sink(pieces[i]);
    }
    // The loop never reaches `fail_after` when it is the number of pieces or more, for instance 0
    // with no pieces, or 2 with two. The failure is then thrown here, after the last piece but
    // before the reply, so a scripted failure is never lost.
    if (failure && fail_after >= pieces.size()) failure();
    co_return reply();
  }

 private:
  // Joins the same pieces that stream sends one by one, so a whole and a streamed answer carry the
  // same text. The usage is the fixed field above and is not counted from the pieces.
  ChatReply reply() const {
    ChatReply reply;
    for (const std::string& piece : pieces) reply.answer += piece;
    reply.usage = usage;
    reply.finish_reason = finish_reason;
    return reply;
  }
};

// ---------------------------------------------------------------------------
// The reader, through POST /v1/chat/completions of a host whose one chatbot
// answers with the turn's message.

constexpr const char* kConfig = R"({
  "plugin_modules": ["@MODULES@/template_chat_plugin.so"],
  "chatbots": {
    "bot": {"pipeline": {"type": "template", "config": {
      "pipeline_preset_id": "bot-v1",
      "prompt_template": {"system": "", "user": "{message}", "answer": "{message}"},
      "supported_models": {"m": {"model_id": "m"}, "deep": {"model_id": "a/b"}}},
      "prompt_builder_catalogs": null, "lmrp_catalogs": null}}
  },
  "user_chatbots": {}
})";

// One row of the table. Rows are filled in by position, so the order of the fields matters. `code`
// comes last with a default, so the rows that expect a JSON null there can leave it out.
struct ReadCase {
  const char* name;
  const char* body;
  unsigned status;
  const char* message;  // the error's message; null: not compared
  const char* param;    // null: JSON null
  const char* code = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

// One host serves a whole suite, since the tests only post to it. The fixture is used by TEST_P
// and by TEST_F, which GoogleTest runs as two suites, "OpenAI/Reader" and "Reader", so the host is
// built and deleted once for each. A TEST_F test here must not call GetParam, as it has no
// parameter.
class Reader : public ::testing::TestWithParam<ReadCase> {
 protected:
  static void SetUpTestSuite() { host_ = new InProcessHost(kConfig); }
  static void TearDownTestSuite() {
    delete host_;
    // Cleared because the set-up can run again for the other suite that shares this pointer.
    host_ = nullptr;
  }
  static InProcessHost* host_;
};
InProcessHost* Reader::host_ = nullptr;

TEST_P(Reader, RefusesWhatIsNoChatRequestNamingTheParameter) {
  const ReadCase& c = GetParam();
  const Answered answer = host_->post("/v1/chat/completions", c.body);
  // Fatal on purpose: a body of another status may hold no "error", and the lookups below would
  // then throw instead of showing the answer.
  ASSERT_EQ(answer.status, c.status) << answer;
  const json error = answer.body_json().at("error");
  // Only the row with broken JSON leaves the message out. The test for malformed JSON below checks
  // the fixed start of that message instead.
  if (c.message) {
    EXPECT_EQ(error.at("message"), c.message);
  }
  // Both branches are made json values so that a missing expectation compares as JSON null. at()
  // throws on an absent key, so the field has to be present in the error even when it is null.
  EXPECT_EQ(error.at("param"), c.param ? json(c.param) : json(nullptr));
  EXPECT_EQ(error.at("code"), c.code ? json(c.code) : json(nullptr));
  // The same type is expected for the 400 rows and for the 404 rows of unknown models.
  EXPECT_EQ(error.at("type"), "invalid_request_error");
}

// A macro and not a constant, because the rows join it to the literals around it at compile time.
// It holds one bare member without braces or commas, so each row adds its own: "{" USER_MESSAGE
// "}" is a body with no model.
#define USER_MESSAGE R"("messages":[{"role":"user","content":"hi"}])"

// Number limits are tried just outside their range: 0 and 1000001 for max_tokens, which takes 1 to
// 1000000, and five strings for stop, which takes four. Places in `param` count from zero, so a
// fault in the second message is messages[1]. A model that is missing, empty or no string gets
// 400, while a non-empty one that names nothing, even "bot" without a slash, gets 404. Row names
// become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    OpenAI, Reader,
    ::testing::Values(
        ReadCase{"not_json", "{", 400, nullptr, nullptr},
        ReadCase{"not_an_object", "[1]", 400, "the body must be a JSON object, got list", nullptr},
        ReadCase{"no_model", "{" USER_MESSAGE "}", 400,
                 "\"model\" must be a non-empty string (\"chatbot/model\", see GET /v1/models)",
                 "model"},
        ReadCase{"empty_model", R"({"model":"",)" USER_MESSAGE "}", 400,
                 "\"model\" must be a non-empty string (\"chatbot/model\", see GET /v1/models)",
                 "model"},
        ReadCase{"model_not_a_string", R"({"model":7,)" USER_MESSAGE "}", 400,
                 "\"model\" must be a non-empty string (\"chatbot/model\", see GET /v1/models)",
                 "model"},
        ReadCase{"no_messages", R"({"model":"bot/m"})", 400,
                 "\"messages\" must be a non-empty list of messages", "messages"},
        ReadCase{"empty_messages", R"({"model":"bot/m","messages":[]})", 400,
                 "\"messages\" must be a non-empty list of messages", "messages"},
        ReadCase{"message_not_an_object", R"({"model":"bot/m","messages":["hi"]})", 400,
                 "messages[0] must be an object", "messages[0]"},
        ReadCase{"tool_without_call_id",
                 R"({"model":"bot/m","messages":[{"role":"user","content":"a"},)"
                 R"({"role":"tool","content":"b"}]})",
                 400, "messages[1].tool_call_id must name the tool call this message answers",
                 "messages[1].tool_call_id"},
        ReadCase{"no_content", R"({"model":"bot/m","messages":[{"role":"user"}]})", 400,
                 "messages[0] has no content", "messages[0].content"},
        ReadCase{"content_a_number",
                 R"({"model":"bot/m","messages":[{"role":"user","content":1}]})", 400,
                 "messages[0].content must be a string or a list of content parts, got int",
                 "messages[0].content"},
        ReadCase{
            "image_part",
            R"({"model":"bot/m","messages":[{"role":"user","content":[{"type":"image_url"}]}]})",
            400,
            "messages[0].content[0]: the `template` pipeline of chatbot `bot` answers by itself, "
            "calls no model and cannot read parts of type \"image_url\", only of type \"text\"; "
            "use a chatbot of type `openai_compatible` for that",
            "messages[0].content[0]"},
        ReadCase{"part_without_text",
                 R"({"model":"bot/m","messages":[{"role":"user","content":[{"type":"text"}]}]})",
                 400, "messages[0].content[0].text must be a string",
                 "messages[0].content[0].text"},
        ReadCase{"no_user_message",
                 R"({"model":"bot/m","messages":[{"role":"system","content":"be brief"}]})", 400,
                 "\"messages\" needs a user message with some text", "messages"},
        ReadCase{"empty_user_message",
                 R"({"model":"bot/m","messages":[{"role":"user","content":""}]})", 400,
                 "\"messages\" needs a user message with some text", "messages"},
        ReadCase{"stream_a_string", R"({"model":"bot/m",)" USER_MESSAGE R"(,"stream":"yes"})", 400,
                 "\"stream\" must be true or false", "stream"},
        ReadCase{"stream_options_a_list",
                 R"({"model":"bot/m",)" USER_MESSAGE R"(,"stream_options":[]})", 400,
                 "\"stream_options\" must be an object with a boolean \"include_usage\"",
                 "stream_options"},
        ReadCase{"include_usage_a_string",
                 R"({"model":"bot/m",)" USER_MESSAGE R"(,"stream_options":{"include_usage":1}})",
                 400, "\"stream_options\" must be an object with a boolean \"include_usage\"",
                 "stream_options"},
        ReadCase{"max_tokens_zero", R"({"model":"bot/m",)" USER_MESSAGE R"(,"max_tokens":0})", 400,
                 "\"max_tokens\" must be an integer from 1 to 1000000", "max_tokens"},
        ReadCase{"max_tokens_too_many",
                 R"({"model":"bot/m",)" USER_MESSAGE R"(,"max_tokens":1000001})", 400,
                 "\"max_tokens\" must be an integer from 1 to 1000000", "max_tokens"},
        ReadCase{"max_tokens_a_float", R"({"model":"bot/m",)" USER_MESSAGE R"(,"max_tokens":2.5})",
                 400, "\"max_tokens\" must be an integer from 1 to 1000000", "max_tokens"},
        ReadCase{"max_completion_tokens_negative",
                 R"({"model":"bot/m",)" USER_MESSAGE R"(,"max_completion_tokens":-1})", 400,
                 "\"max_completion_tokens\" must be an integer from 1 to 1000000",
                 "max_completion_tokens"},
        ReadCase{"temperature_too_high",
                 R"({"model":"bot/m",)" USER_MESSAGE R"(,"temperature":2.5})", 400,
                 "\"temperature\" must be a number from 0 to 2", "temperature"},
        ReadCase{"temperature_a_string",
                 R"({"model":"bot/m",)" USER_MESSAGE R"(,"temperature":"hot"})", 400,
                 "\"temperature\" must be a number from 0 to 2", "temperature"},
        ReadCase{"stop_a_number", R"({"model":"bot/m",)" USER_MESSAGE R"(,"stop":3})", 400,
                 "\"stop\" must be a string or a list of at most 4 strings", "stop"},
        ReadCase{"stop_five",
                 R"({"model":"bot/m",)" USER_MESSAGE R"(,"stop":["a","b","c","d","e"]})", 400,
                 "\"stop\" must be a string or a list of at most 4 strings", "stop"},
        ReadCase{"stop_holds_a_number", R"({"model":"bot/m",)" USER_MESSAGE R"(,"stop":["a",1]})",
                 400, "\"stop\" must hold strings only", "stop"},
        ReadCase{"user_a_number", R"({"model":"bot/m",)" USER_MESSAGE R"(,"user":5})", 400,
                 "\"user\" must be a string", "user"},
        ReadCase{"two_choices", R"({"model":"bot/m",)" USER_MESSAGE R"(,"n":2})", 400,
                 "\"n\": the `template` pipeline of chatbot `bot` answers by itself, calls no "
                 "model and cannot give more than one choice",
                 "n"},
        ReadCase{"model_without_slash", R"({"model":"bot",)" USER_MESSAGE "}", 404,
                 "The model `bot` does not exist or you do not have access to it.", "model",
                 "model_not_found"},
        ReadCase{"model_ending_in_slash", R"({"model":"bot/",)" USER_MESSAGE "}", 404,
                 "The model `bot/` does not exist or you do not have access to it.", "model",
                 "model_not_found"},
        ReadCase{"unknown_chatbot", R"({"model":"ghost/m",)" USER_MESSAGE "}", 404,
                 "The model `ghost/m` does not exist or you do not have access to it.", "model",
                 "model_not_found"},
        ReadCase{"unknown_model", R"({"model":"bot/x",)" USER_MESSAGE "}", 404,
                 "The model `bot/x` does not exist or you do not have access to it.", "model",
                 "model_not_found"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The body lacks the colon after its second key. The message may say where parsing stopped but
// must not echo what the client sent, so the key's text is searched for and must be absent.
TEST_F(Reader, MalformedJsonIsNamedByPlaceNotByText) {
  const Answered answer =
      host_->post("/v1/chat/completions", R"({"model":"bot/m","secret-words" 1})");
  ASSERT_EQ(answer.status, 400u);
  const std::string message = answer.body_json().at("error").at("message");
  EXPECT_TRUE(message.starts_with("malformed JSON body: ")) << message;
  EXPECT_EQ(message.find("secret-words"), std::string::npos) << message;
}

TEST_F(Reader, HandsThePipelineTheLastUserMessageAndTheWholeConversation) {
  // The model id has two slashes. It has to be split at the first, into chatbot "bot" and model
  // "a/b", which the config lists as the model_id of "deep". The last message is the assistant's,
  // so taking simply the last one would give "prefilled". A null "stream" counts as not given, and
  // the answer comes whole.
  const Answered answer = host_->post(
      "/v1/chat/completions",
      R"({"model":"bot/a/b","messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":[{"type":"text","text":"first "},{"type":"text","text":"part"}]},)"
      R"({"role":"assistant","content":"ok"},{"role":"user","content":"second"},)"
      R"({"role":"assistant","content":"prefilled"}],"stream":null})");
  ASSERT_EQ(answer.status, 200u) << answer;
  const json reply = answer.body_json();
  EXPECT_EQ(reply.at("model"), "bot/a/b");
  // The template of the config answers with "{message}", so the content shows which text the
  // reader chose as the turn's message.
  EXPECT_EQ(reply.at("choices").at(0).at("message").at("content"), "second");
}

// ---------------------------------------------------------------------------
// The options reader on its own: what a conversation's chat hands on.

TEST(ChatOptions, AreReadIntoTheTurnAndTheAnswer) {
  // Several fields change shape on the way: max_completion_tokens lands in max_tokens, the integer
  // temperature 1 becomes 1.0, and the single stop string becomes a list of one. "n" may be given
  // as long as it is 1.
  const vp::Value fields = vp::parse_json(
      R"({"stream":true,"stream_options":{"include_usage":true},"max_completion_tokens":9,)"
      R"("temperature":1,"stop":"END","user":"u-1","n":1})");
  ChatRequest turn;
  CompletionAnswer answer;
  // The result is the refusal to send back, so nullopt means that the options were accepted and
  // written into the two objects.
  EXPECT_EQ(read_chat_options(fields.as_map(), turn, answer), std::nullopt);
  EXPECT_TRUE(answer.stream);
  EXPECT_TRUE(answer.include_usage);
  EXPECT_EQ(turn.max_tokens, std::optional<std::int64_t>(9));
  EXPECT_EQ(turn.temperature, std::optional<double>(1.0));
  EXPECT_EQ(turn.stop, (std::vector<std::string>{"END"}));
  EXPECT_EQ(turn.user, "u-1");

  ChatRequest empty_turn;
  CompletionAnswer plain;
  // With no fields at all nothing is refused, and the numbers stay unset instead of getting a
  // default, so a pipeline can tell "not given" from a value.
  EXPECT_EQ(read_chat_options(vp::Map(), empty_turn, plain), std::nullopt);
  EXPECT_FALSE(plain.stream);
  EXPECT_EQ(empty_turn.max_tokens, std::nullopt);
  EXPECT_EQ(empty_turn.temperature, std::nullopt);

  // Below the lower bound of 0; the table above tries 2.5, over the upper one.
  const vp::Value wrong = vp::parse_json(R"({"temperature":-0.5})");
  const std::optional<HttpResponse> refused = read_chat_options(wrong.as_map(), turn, answer);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  // Compared as text, which also fixes the order of the keys, the compact form and the final
  // newline.
  EXPECT_EQ(refused->body, R"({"error":{"message":"\"temperature\" must be a number from 0 to 2",)"
                           R"("type":"invalid_request_error","param":"temperature","code":null}})"
                           "\n");
}

// ---------------------------------------------------------------------------
// The writer.

class Writer : public ::testing::Test {
 protected:
  // Runs answer_chat to its end and flattens both kinds of answer into one Answered. A response
  // with a `stream` has not produced its body yet, so that function is run here too, with a writer
  // that collects what it sends. `streamed` tells the tests which way the answer really went.
  Answered answer(CompletionAnswer options, ChatRequest turn = {}) {
    // Gives the tests that don't care about the turn a message; one set by the test is kept.
    if (turn.message.empty()) turn.message = "hi";
    HttpResponse response = run_on(loop_, answer_chat(pipeline_, std::move(turn), options));
    Answered out;
    if (response.stream) {
      out.streamed = true;
      std::string body;
      // Held in a named variable because a coroutine lambda keeps its captures in the closure, not
      // in the coroutine's frame; the closure must outlive each call. The data is copied into
      // `body` at once, so the view need not stay valid afterwards.
      BodyWriter write = [&body](std::string_view data) -> boost::asio::awaitable<void> {
        body += data;
        co_return;
      };
      // A stream may hand back a response in place of streaming, as it does when the pipeline
      // fails before its first piece. That response then replaces status, headers and body, and
      // the answer counts as not streamed. Otherwise the collected text becomes the body under the
      // first response's status.
      if (std::optional<HttpResponse> instead = run_on(loop_, response.stream(write))) {
        response = std::move(*instead);
        out.streamed = false;
      } else {
        response.body = body;
      }
    }
    out.status = response.status;
    out.content_type = std::string(response.content_type);
    out.body = response.body;
    out.headers = response.headers;
    return out;
  }

  // The JSON of each "data: " event but [DONE], which must end the stream.
  static std::vector<json> events(const std::string& body) {
    std::vector<json> out;
    std::size_t at = 0;
    // The guard bounds the loop at 1000 events, far more than these tests produce.
    for (int guard = 0; guard < 1000 && at < body.size(); ++guard) {
      EXPECT_EQ(body.compare(at, 6, "data: "), 0) << body.substr(at);
      const std::size_t end = body.find("\n\n", at);
      if (end == std::string::npos) {
        // ASSERT macros need a function that returns void, so the failure is recorded here and the
        // loop left by hand.
        ADD_FAILURE() << "an event without its blank line: " << body.substr(at);
        break;
      }
      // Skips the six characters of "data: " and stops before the blank line. For "data: {}\n\n"
      // at 0, `end` is 8, the data is the two characters from 6, and the next event starts at 10.
      const std::string data = body.substr(at + 6, end - at - 6);
      at = end + 2;
      // Tested before parsing, since [DONE] is not JSON and json::parse would throw on it. `at`
      // already points past this event, so it equals the body's size only when nothing follows.
      if (data == "[DONE]") {
        EXPECT_EQ(at, body.size()) << "events after [DONE]";
        return out;
      }
      out.push_back(json::parse(data));
    }
    return out;
  }

  static CompletionAnswer options(bool stream, bool include_usage = false) {
    CompletionAnswer answer;
    answer.model = "bot/m";
    answer.stream = stream;
    answer.include_usage = include_usage;
    answer.where = "Pipeline of the test failed: ";
    return answer;
  }

  boost::asio::io_context loop_;
  // Shared with the writer, so a test can script the pipeline before the answer and read what it
  // received afterwards.
  std::shared_ptr<ScriptedPipeline> pipeline_ = std::make_shared<ScriptedPipeline>();
};

TEST_F(Writer, WritesAWholeCompletion) {
  // Differs from the default "stop", which shows that the pipeline's own reason is passed on.
  pipeline_->finish_reason = "length";
  const Answered whole = answer(options(false));
  ASSERT_EQ(whole.status, 200u) << whole;
  EXPECT_FALSE(whole.streamed);
  EXPECT_EQ(whole.content_type, "application/json");
  const json reply = whole.body_json();
  EXPECT_TRUE(reply.at("id").get<std::string>().starts_with("chatcmpl-"));
  // The prefix "chatcmpl-" has 9 characters, and 24 more make the id unique to look at, 33 in all.
  EXPECT_EQ(reply.at("id").get<std::string>().size(), 9u + 24u);
  EXPECT_EQ(reply.at("object"), "chat.completion");
  EXPECT_TRUE(reply.at("created").is_number_integer());
  EXPECT_EQ(reply.at("model"), "bot/m");
  EXPECT_EQ(reply.at("choices"),
            json::parse(R"([{"index":0,"message":{"role":"assistant",)"
                        R"("content":"Hello there"},"finish_reason":"length"}])"));
  // The pipeline gives only 7 and 2; the total of 9 is their sum.
  EXPECT_EQ(reply.at("usage"),
            json::parse(R"({"prompt_tokens":7,"completion_tokens":2,"total_tokens":9})"));
}

TEST_F(Writer, StreamsTheRoleThenEachPieceThenTheFinishAndDone) {
  const Answered streamed = answer(options(true));
  ASSERT_TRUE(streamed.streamed);
  EXPECT_EQ(streamed.content_type, "text/event-stream");
  const std::vector<json> chunks = events(streamed.body);
  // One chunk for the role, one for each of the two pieces and one for the finish. Usage was not
  // asked for, so it adds no fifth.
  ASSERT_EQ(chunks.size(), 4u) << streamed.body;
  std::vector<json> deltas;
  std::vector<json> finishes;
  for (const json& chunk : chunks) {
    EXPECT_EQ(chunk.at("object"), "chat.completion.chunk");
    EXPECT_EQ(chunk.at("model"), "bot/m");
    EXPECT_EQ(chunk.at("id"), chunks[0].at("id")) << "one id for every chunk";
    deltas.push_back(chunk.at("choices").at(0).at("delta"));
    finishes.push_back(chunk.at("choices").at(0).at("finish_reason"));
  }
  EXPECT_EQ(deltas[0], json::parse(R"({"role":"assistant","content":""})"));
  EXPECT_EQ(deltas[1], json::parse(R"({"content":"Hello"})"));
  EXPECT_EQ(deltas[2], json::parse(R"({"content":" there"})"));
  EXPECT_EQ(deltas[3], json::object());
  // The reason stays null until the closing chunk, whose delta is empty.
  EXPECT_EQ(finishes, (std::vector<json>{nullptr, nullptr, nullptr, "stop"}));
}

// A content chunk's text is the same, byte for byte, whatever its piece
// holds: the compact form every chunk of the stream shares, its piece escaped.
TEST_F(Writer, StreamsEachContentChunkInTheCompactFormOfEveryChunk) {
  // The second piece mixes characters that JSON must escape (quotes, a newline, a backslash) with
  // an accented letter, which is expected to go out unescaped.
  pipeline_->pieces = {"Hello", " \"quoted\"\n\u00e9\\"};
  const Answered streamed = answer(options(true));
  const std::vector<json> chunks = events(streamed.body);
  ASSERT_EQ(chunks.size(), 4u) << streamed.body;
  // The id and the time differ from run to run, so they are taken from the first chunk. The rest
  // is spelled out, because comparing parsed JSON would not notice a change in key order or
  // spacing.
  const std::string head = "data: {\"id\":\"" + chunks[0].at("id").get<std::string>() +
                           "\",\"object\":\"chat.completion.chunk\",\"created\":" +
                           std::to_string(chunks[0].at("created").get<std::int64_t>()) +
                           ",\"model\":\"bot/m\",\"choices\":[{\"index\":0,\"delta\":{";
  const std::string tail = "},\"finish_reason\":null}]}\n\n";
  EXPECT_NE(streamed.body.find(head + R"("content":"Hello")" + tail), std::string::npos)
      << streamed.body;
  EXPECT_NE(streamed.body.find(head +
                               R"("content":" \"quoted\"\n)"
                               "\u00e9"
                               R"(\\")" +
                               tail),
            std::string::npos)
      << streamed.body;
}

TEST_F(Writer, StreamsTheUsageLastWhenAskedFor) {
  const std::vector<json> chunks = events(answer(options(true, true)).body);
  // The four chunks of a plain stream and then one for usage, whose "choices" is an empty list.
  // Code that reads choices[0] of every chunk would fail on it.
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks.back().at("choices"), json::array());
  EXPECT_EQ(chunks.back().at("usage"),
            json::parse(R"({"prompt_tokens":7,"completion_tokens":2,"total_tokens":9})"));
}

TEST_F(Writer, AnswersWithNoPieceStillOpenWithTheRole) {
  // Only the role and the finish are left, so a client still sees a well-formed message with empty
  // content.
  pipeline_->pieces.clear();
  const std::vector<json> chunks = events(answer(options(true)).body);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].at("choices").at(0).at("delta").at("role"), "assistant");
  EXPECT_EQ(chunks[1].at("choices").at(0).at("finish_reason"), "stop");
}

struct FailureCase {
  const char* name;
  // A function and not an exception object, so each case throws its own type: the writer treats a
  // PipelineError differently from other exceptions.
  std::function<void()> failure;
  unsigned status;
  const char* body;  // the whole answer's body, without its final newline
  bool retry_after;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Writer already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class WriterFailures : public Writer, public ::testing::WithParamInterface<FailureCase> {};

// A failure before anything was sent is the answer, whole or streamed.
TEST_P(WriterFailures, BeforeTheFirstPieceAreTheAnswer) {
  const FailureCase& c = GetParam();
  // `fail_after` stays 0, so the streamed round also fails before anything reaches the sink.
  pipeline_->failure = c.failure;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const Answered failed = answer(options(stream));
    // Even when a stream was asked for, the client gets an ordinary response with the failure's
    // status, which is possible only while nothing has been sent.
    EXPECT_FALSE(failed.streamed);
    EXPECT_EQ(failed.status, c.status);
    EXPECT_EQ(failed.body, std::string(c.body) + "\n");
    EXPECT_EQ(failed.header(http::field::retry_after),
              c.retry_after ? std::optional<std::string>("1") : std::nullopt);
  }
}

// An empty code, as in "rate_limited", is written as null. Retry-After goes with 429 and 503 but
// not with 502 or 500. An exception that is no PipelineError becomes a 500 with a fixed message,
// so its own text stays out of the answer.
INSTANTIATE_TEST_SUITE_P(
    OpenAI, WriterFailures,
    ::testing::Values(
        FailureCase{"unreachable",
                    [] {
                      throw PipelineError(502, "upstream_error", "upstream_unreachable",
                                          "the model server cannot be reached");
                    },
                    502,
                    R"({"error":{"message":"the model server cannot be reached",)"
                    R"("type":"upstream_error","param":null,"code":"upstream_unreachable"}})",
                    false},
        FailureCase{"rate_limited",
                    [] { throw PipelineError(429, "rate_limit_error", "", "slow down"); }, 429,
                    R"({"error":{"message":"slow down","type":"rate_limit_error","param":null,)"
                    R"("code":null}})",
                    true},
        FailureCase{"unavailable",
                    [] { throw PipelineError(503, "server_error", "busy", "try later"); }, 503,
                    R"({"error":{"message":"try later","type":"server_error","param":null,)"
                    R"("code":"busy"}})",
                    true},
        FailureCase{"any_other_error",
                    [] { throw std::runtime_error("internal detail the client must not see"); },
                    500,
                    R"({"error":{"message":"the pipeline failed to answer","type":"server_error",)"
                    R"("param":null,"code":null}})",
                    false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Writer, AFailureAfterTheFirstPieceEndsTheStreamWithAnErrorEvent) {
  pipeline_->failure = [] {
    throw PipelineError(504, "upstream_error", "upstream_timeout", "the model server timed out");
  };
  // "Hello" has been sent by the time of the throw, so the status is already 200 and the error can
  // only travel as a last event. No [DONE] follows, which lets a client tell a cut answer from a
  // finished one.
  pipeline_->fail_after = 1;
  const Answered cut = answer(options(true));
  ASSERT_TRUE(cut.streamed);
  EXPECT_EQ(cut.status, 200u);
  const std::string expected_end =
      "data: {\"error\":{\"message\":\"the model server timed out\",\"type\":\"upstream_error\","
      "\"param\":null,\"code\":\"upstream_timeout\"}}\n\n";
  ASSERT_TRUE(cut.body.ends_with(expected_end)) << cut.body;
  EXPECT_EQ(cut.body.find("[DONE]"), std::string::npos);
  EXPECT_NE(cut.body.find("\"content\":\"Hello\""), std::string::npos);

  // `fail_after` is still 1, so this also fails in mid-stream, and the exception's text must be
  // hidden there too.
  pipeline_->failure = [] { throw std::runtime_error("secret internals"); };
  const Answered broken = answer(options(true));
  EXPECT_TRUE(broken.body.ends_with(
      "data: {\"error\":{\"message\":\"the pipeline failed to answer\",\"type\":\"server_error\","
      "\"param\":null,\"code\":null}}\n\n"))
      << broken.body;
  EXPECT_EQ(broken.body.find("secret internals"), std::string::npos);
}

TEST_F(Writer, TheShownTextReplacesThePipelinesAndOnReplyHearsThePipelinesOwn) {
  std::vector<std::string> seen;
  std::string replied;
  CompletionAnswer shown = options(true);
  // Called for each piece with `end` false, then once more with an empty piece and `end` true,
  // which lets a filter release text it held back. What it returns is sent in the piece's place:
  // "<Hello>", "< there>" and at last "!".
  shown.shown = [&seen](std::string_view piece, bool end) {
    seen.push_back(std::string(piece) + (end ? "|end" : ""));
    return end ? std::string("!") : "<" + std::string(piece) + ">";
  };
  shown.on_reply = [&replied](const ChatReply& reply,
                              const std::string&) -> boost::asio::awaitable<void> {
    replied = reply.answer;
    co_return;
  };
  const std::vector<json> chunks = events(answer(shown).body);
  std::string content;
  for (const json& chunk : chunks) {
    const json& delta = chunk.at("choices").at(0).at("delta");
    // The closing chunk has an empty delta, so "content" is looked for before it is read.
    if (delta.contains("content")) content += delta.at("content").get<std::string>();
  }
  EXPECT_EQ(content, "<Hello>< there>!");
  EXPECT_EQ(seen, (std::vector<std::string>{"Hello", " there", "|end"}));
  // The reply handed to on_reply is the pipeline's text, without the marks that `shown` added.
  EXPECT_EQ(replied, "Hello there");

  CompletionAnswer whole = options(false);
  // A whole answer goes through `shown` in one call with `end` true; a call for each piece would
  // leave "piece:" in the text.
  whole.shown = [](std::string_view piece, bool end) {
    return std::string(end ? "whole:" : "piece:") + std::string(piece);
  };
  EXPECT_EQ(answer(whole).body_json().at("choices").at(0).at("message").at("content"),
            "whole:Hello there");
}

TEST_F(Writer, AnOnReplyThatRefusesIsAnsweredAsThePipelinesOwnFailure) {
  CompletionAnswer refusing = options(false);
  refusing.on_reply = [](const ChatReply&, const std::string&) -> boost::asio::awaitable<void> {
    throw PipelineError(503, "server_error", "storage_unavailable", "cannot store the answer");
    // Never reached, but it makes the lambda a coroutine. Without it the lambda would be a plain
    // function that throws when called, not when its result is awaited.
    co_return;
  };
  const Answered whole = answer(refusing);
  EXPECT_EQ(whole.status, 503u);
  EXPECT_EQ(whole.body_json().at("error").at("code"), "storage_unavailable");

  // on_reply needs the finished reply, so in a stream its refusal comes after the pieces were sent
  // and ends the stream as an error event instead of setting the status.
  refusing.stream = true;
  const Answered streamed = answer(refusing);
  ASSERT_TRUE(streamed.streamed);
  EXPECT_TRUE(streamed.body.ends_with(
      "data: {\"error\":{\"message\":\"cannot store the answer\",\"type\":\"server_error\","
      "\"param\":null,\"code\":\"storage_unavailable\"}}\n\n"))
      << streamed.body;
}

TEST_F(Writer, TheTurnReachesThePipelineAsRead) {
  ChatRequest turn;
  turn.message = "the question";
  turn.messages = {{"system", "s"}, {"user", "the question"}};
  turn.max_tokens = 5;
  turn.stop = {"x"};
  answer(options(false), turn);
  ASSERT_TRUE(pipeline_->received);
  EXPECT_EQ(pipeline_->received->message, "the question");
  EXPECT_EQ(pipeline_->received->messages.size(), 2u);
  EXPECT_EQ(pipeline_->received->max_tokens, std::optional<std::int64_t>(5));
  EXPECT_EQ(pipeline_->received->stop, (std::vector<std::string>{"x"}));
}

TEST(OpenAIError, NullsWhatIsNotGivenAndTypesByStatus) {
  struct Case {
    unsigned status;
    const char* type;
  };
  // The type follows from the status when none is given: 404 shares the type of 400, and 500 and
  // 503 are both server errors.
  for (const Case& c :
       {Case{400, "invalid_request_error"}, Case{401, "authentication_error"},
        Case{403, "permission_error"}, Case{404, "invalid_request_error"},
        Case{429, "rate_limit_error"}, Case{500, "server_error"}, Case{503, "server_error"}}) {
    const HttpResponse response = openai_error(c.status, "m");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, std::string(R"({"error":{"message":"m","type":")") + c.type +
                                 R"(","param":null,"code":null}})" + "\n");
  }
  // A type given by the caller wins over the one that status 400 would choose.
  EXPECT_EQ(openai_error(400, "m", "p", "c", "custom").body,
            R"({"error":{"message":"m","type":"custom","param":"p","code":"c"}})"
            "\n");
}

}  // namespace
}  // namespace chat_host::testing
