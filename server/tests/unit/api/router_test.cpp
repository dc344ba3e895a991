// The Router in the test's process: requests in, answers out, no socket. A
// table of requests and their exact answers (status, body, the headers that
// matter, the route template named in metrics), then what changes them: the
// host still starting or draining, a faulted storage, issued user keys and
// which chatbots they reach, the admin token, and a reload.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "in_process_host.hpp"

namespace chat_host::testing {
namespace {

// Three chatbots, each here for a reason. `desk` has two models, one with a slash in its id, so
// paths and listings must cope with it. `other` has a model without a name, and no user is given
// it. `bare` has a null pipeline, so it is listed but has no models to chat with. The text is a
// pattern: a test that writes it to config.json itself has to replace @MODULES@ first.
constexpr const char* kConfig = R"({
  "plugin_modules": ["@MODULES@/template_chat_plugin.so"],
  "chatbots": {
    "desk": {"pipeline": {"type": "template", "config": {
      "pipeline_preset_id": "desk-v1",
      "assistant_name": "Desk",
      "prompt_template": {"system": "You are {assistant_name}.", "user": "{message}",
                          "answer": "{assistant_name} on {model_name}: {message}"},
      "supported_models": {"one": {"model_id": "m1", "name": "model-one"},
                           "two": {"model_id": "vendor/m2", "name": "model-two"}}},
      "prompt_builder_catalogs": null, "lmrp_catalogs": null}},
    "other": {"pipeline": {"type": "template", "config": {
      "pipeline_preset_id": "other-v1",
      "prompt_template": {"system": "", "user": "{message}", "answer": "other: {message}"},
      "supported_models": {"one": {"model_id": "o1"}}},
      "prompt_builder_catalogs": null, "lmrp_catalogs": null}},
    "bare": {"pipeline": null}
  },
  "user_chatbots": {"alice": ["desk"]}
})";

// Two table rows spell this token out again, one with a suffix and one after "Basic". Change them
// together with it, or they would still get 401 but no longer test a near miss.
constexpr const char* kToken = "router-test-admin-token";

// An aggregate filled by position. A row that needs just the last member still has to pass nullptr
// for allow and origin, as the wrong-token row does.
struct RouteCase {
  const char* name;
  http::verb method;
  const char* target;
  const char* body;
  unsigned status;
  const char* expected_body;  // exact, without the final newline; null: not compared
  // Fixed words stand in where no route matched: /nowhere gives "unmatched", /v1/nowhere gives
  // "/v1/{unmatched}", and a path that cannot be parsed gives "malformed", even under /v1.
  const char* route;
  // Null means that the answer must carry no Allow header, not that the header goes unchecked.
  const char* allow = nullptr;
  // Null sends no Origin header at all, as a client that is not a browser would.
  const char* origin = nullptr;
  const char* authorization = "";
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RouteCase. Without it a failing row would be printed as raw bytes, mostly pointers.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

// Serves both the TEST_P table and a plain TEST_F. GoogleTest counts these as two suites, so the
// host is built and torn down once for each. The TEST_F must not call GetParam(), as it has no
// row.
class Routes : public ::testing::TestWithParam<RouteCase> {
 protected:
  // One host serves all rows, so a row must not change its state. Issuing a key, for example,
  // would make the later chat rows answer 401; the admin rows here are ones that get refused.
  static void SetUpTestSuite() {
    host_ = new InProcessHost(kConfig, {kToken, {"https://allowed.example"}});
  }
  static void TearDownTestSuite() {
    delete host_;
    // The pointer is used again by the next suite of this fixture, so it does not stay dangling in
    // between.
    host_ = nullptr;
  }
  static InProcessHost* host_;
};
// A pointer rather than an object, so that the host is built in SetUpTestSuite and not during
// static initialization, before main.
InProcessHost* Routes::host_ = nullptr;

TEST_P(Routes, AnswerExactly) {
  const RouteCase& c = GetParam();
  // Kept apart from an empty string: an unset optional means no Origin header.
  std::optional<std::string> origin;
  if (c.origin) origin = c.origin;
  const Answered answer = host_->request(c.method, c.target, c.body, c.authorization, origin);
  EXPECT_EQ(answer.status, c.status) << answer;
  if (c.expected_body) {
    // The final newline is added here so that the rows can leave it out. The body is compared for
    // HEAD as well: at this level the router answers head_healthz with the same body as GET.
    EXPECT_EQ(answer.body, std::string(c.expected_body) + "\n");
  }
  // A refusal keeps the template of the route it matched: the 401, 403 and 405 rows expect the
  // route itself, not a word for failure.
  EXPECT_EQ(answer.route, c.route);
  if (c.allow) {
    EXPECT_EQ(answer.header(http::field::allow), std::optional<std::string>(c.allow));
  } else {
    // Checked on the rows without allow too, so that an Allow header on anything but the 405
    // answers fails the test.
    EXPECT_EQ(answer.header(http::field::allow), std::nullopt);
  }
}

using V = http::verb;
// A segment may hold 200 bytes, no more.
const std::string kLongestSegment = "/chatbots/" + std::string(200, 'x');
// One byte over the limit. The pair pins the edge: 200 bytes reach the chatbot lookup and get 404,
// 201 are refused as malformed with 400. The rows hold c_str() pointers into both strings, so
// these need static storage.
const std::string kLongSegment = "/chatbots/" + std::string(201, 'x');

INSTANTIATE_TEST_SUITE_P(
    Router, Routes,
    ::testing::Values(
        RouteCase{"healthz", V::get, "/healthz", "", 200, R"({"status":"ok"})", "/healthz"},
        RouteCase{"head_healthz", V::head, "/healthz", "", 200, R"({"status":"ok"})", "/healthz"},
        RouteCase{"readyz", V::get, "/readyz", "", 200, R"({"status":"ready"})", "/readyz"},
        RouteCase{"query_ignored", V::get, "/healthz?verbose=1", "", 200, R"({"status":"ok"})",
                  "/healthz"},
        RouteCase{"trailing_slash", V::get, "/healthz/", "", 200, R"({"status":"ok"})", "/healthz"},
        RouteCase{"unknown_path", V::get, "/nowhere", "", 404, R"({"error":"no such resource"})",
                  "unmatched"},
        RouteCase{"unknown_v1_path", V::get, "/v1/nowhere", "", 404,
                  R"({"error":{"message":"no such resource","type":"invalid_request_error",)"
                  R"("param":null,"code":null}})",
                  "/v1/{unmatched}"},
        RouteCase{"post_to_get_route", V::post, "/healthz", "", 405,
                  R"({"error":"use GET, HEAD here"})", "/healthz", "GET, HEAD"},
        RouteCase{"get_to_post_route", V::get, "/chatbots/desk/models/m1/chat", "", 405,
                  R"({"error":"use POST here"})", "/chatbots/{chatbot}/models/{model}/chat",
                  "POST"},
        RouteCase{"get_completions", V::get, "/v1/chat/completions", "", 405,
                  R"({"error":{"message":"use POST here","type":"invalid_request_error",)"
                  R"("param":null,"code":null}})",
                  "/v1/chat/completions", "POST"},
        RouteCase{"empty_inner_segment", V::get, "/chatbots//desk", "", 400,
                  R"({"error":"malformed request path"})", "malformed"},
        RouteCase{"bad_percent_escape", V::get, "/chatbots/%zz", "", 400,
                  R"({"error":"malformed request path"})", "malformed"},
        RouteCase{"cut_percent_escape", V::get, "/chatbots/%4", "", 400,
                  R"({"error":"malformed request path"})", "malformed"},
        RouteCase{"control_character", V::get, "/chatbots/a%0Ab", "", 400,
                  R"({"error":"malformed request path"})", "malformed"},
        RouteCase{"longest_segment", V::get, kLongestSegment.c_str(), "", 404, nullptr,
                  "/chatbots/{chatbot}"},
        RouteCase{"segment_too_long", V::get, kLongSegment.c_str(), "", 400,
                  R"({"error":"malformed request path"})", "malformed"},
        RouteCase{"malformed_v1_path", V::get, "/v1/models/%zz", "", 400,
                  R"({"error":{"message":"malformed request path","type":"invalid_request_error",)"
                  R"("param":null,"code":null}})",
                  "malformed"},
        RouteCase{"relative_target", V::get, "healthz", "", 400,
                  R"({"error":"malformed request path"})", "malformed"},
        RouteCase{"foreign_origin", V::get, "/chatbots", "", 403,
                  R"({"error":"cross-origin requests from this origin are not allowed"})",
                  "/chatbots", nullptr, "https://evil.example"},
        RouteCase{"foreign_origin_on_probe", V::get, "/healthz", "", 403,
                  R"({"error":"cross-origin requests from this origin are not allowed"})",
                  "/healthz", nullptr, "https://evil.example"},
        RouteCase{"allowed_origin", V::get, "/healthz", "", 200, R"({"status":"ok"})", "/healthz",
                  nullptr, "https://allowed.example"},
        // The requests of the host's own page carry its origin, as the Host header names it.
        RouteCase{"own_origin", V::get, "/healthz", "", 200, R"({"status":"ok"})", "/healthz",
                  nullptr, "http://127.0.0.1"},
        RouteCase{"own_origin_other_scheme", V::get, "/healthz", "", 403,
                  R"({"error":"cross-origin requests from this origin are not allowed"})",
                  "/healthz", nullptr, "https://127.0.0.1"},
        RouteCase{"chat_page", V::get, "/", "", 200, nullptr, "/"},
        RouteCase{"chat_page_unknown_asset", V::get, "/assets/app.js", "", 404,
                  R"({"error":"no such asset"})", "/assets/{asset}"},
        RouteCase{"chat_page_post", V::post, "/", "", 405, R"({"error":"use GET, HEAD here"})", "/",
                  "GET, HEAD"},
        RouteCase{"reload_without_token", V::post, "/admin/reload", "", 401,
                  R"({"error":"admin routes need Authorization: Bearer TOKEN"})", "/admin/reload"},
        RouteCase{"reload_with_wrong_token", V::post, "/admin/reload", "", 401,
                  R"({"error":"admin routes need Authorization: Bearer TOKEN"})", "/admin/reload",
                  nullptr, nullptr, "Bearer router-test-admin-token-not"},
        RouteCase{"keys_with_token_as_basic", V::post, "/admin/keys", R"({"user":"bob"})", 401,
                  R"({"error":"admin routes need Authorization: Bearer TOKEN"})", "/admin/keys",
                  nullptr, nullptr, "Basic router-test-admin-token"},
        RouteCase{"describe_unknown_chatbot", V::get, "/chatbots/ghost", "", 404, nullptr,
                  "/chatbots/{chatbot}"},
        RouteCase{"chat", V::post, "/chatbots/desk/models/m1/chat", R"({"message":"hello"})", 200,
                  nullptr, "/chatbots/{chatbot}/models/{model}/chat"},
        RouteCase{"chat_percent_decoded_ids", V::post, "/chatbots/d%65sk/models/m%31/chat",
                  R"({"message":"hello"})", 200, nullptr,
                  "/chatbots/{chatbot}/models/{model}/chat"},
        RouteCase{"chat_unknown_model", V::post, "/chatbots/desk/models/m9/chat",
                  R"({"message":"hello"})", 404, nullptr,
                  "/chatbots/{chatbot}/models/{model}/chat"},
        RouteCase{"chat_without_pipeline", V::post, "/chatbots/bare/models/m1/chat",
                  R"({"message":"hello"})", 404, nullptr,
                  "/chatbots/{chatbot}/models/{model}/chat"},
        RouteCase{"chat_malformed_json", V::post, "/chatbots/desk/models/m1/chat", "{", 400,
                  nullptr, "/chatbots/{chatbot}/models/{model}/chat"},
        RouteCase{"model_with_slash", V::get, "/v1/models/desk/vendor/m2", "", 200, nullptr,
                  "/v1/models/{model}"},
        RouteCase{"unknown_model", V::get, "/v1/models/desk/m9", "", 404,
                  R"({"error":{"message":"The model `desk/m9` does not exist or you do not have )"
                  R"(access to it.","type":"invalid_request_error","param":"model",)"
                  R"("code":"model_not_found"}})",
                  "/v1/models/{model}"},
        RouteCase{"conversation_subpath", V::get, "/v1/conversations/c1/other", "", 404,
                  R"({"error":{"message":"no such resource","type":"invalid_request_error",)"
                  R"("param":null,"code":null}})",
                  "/v1/{unmatched}"},
        RouteCase{"conversations_without_key", V::get, "/v1/conversations", "", 401, nullptr,
                  "/v1/conversations"}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// What the table leaves to a closer look: the bodies of the routes that
// answer from the handler.
TEST_F(Routes, ChatsAndListingsAnswerFromTheHandler) {
  // The model id vendor/m2 has to be sent as vendor%2Fm2 here. The path is split into segments
  // before the escapes are decoded, so the encoded slash does not start a new segment.
  const Answered chat =
      host_->post("/chatbots/desk/models/vendor%2Fm2/chat", R"({"message":"what time is it?"})");
  // Stops the test here on failure, since the at() calls below would throw on a body without these
  // members.
  ASSERT_EQ(chat.status, 200u) << chat;
  const json reply = chat.body_json();
  EXPECT_EQ(reply.at("chatbot"), "desk");
  EXPECT_EQ(reply.at("model"), "vendor/m2");
  // The prompt's answer text filled in: {assistant_name} is "Desk", and {model_name} is the
  // model's name, "model-two", not its id, which the `model` member above carries.
  EXPECT_EQ(reply.at("answer"), "Desk on model-two: what time is it?");

  const json listing = host_->get("/chatbots").body_json();
  std::vector<std::string> ids;
  for (const json& entry : listing.at("chatbots")) ids.push_back(entry.at("id"));
  // The order is that of the configuration, not alphabetical, and `bare` is listed although it has
  // no pipeline.
  EXPECT_EQ(ids, (std::vector<std::string>{"desk", "other", "bare"}));

  const json models = host_->get("/v1/models").body_json();
  std::vector<std::string> model_ids;
  for (const json& entry : models.at("data")) model_ids.push_back(entry.at("id"));
  // Ids here are chatbot/model, the form a completion request gives in its `model` member. `bare`
  // adds nothing, and a slash inside a model id is kept as it is.
  EXPECT_EQ(model_ids, (std::vector<std::string>{"desk/m1", "desk/vendor/m2", "other/o1"}));

  // HEAD is accepted wherever GET is, on a route the handler answers as well as on the probes.
  const Answered head = host_->request(http::verb::head, "/v1/models");
  EXPECT_EQ(head.status, 200u);
}

// Needs no host: refusal() builds an answer from a path, a status and a message alone, so it also
// works for a request that was never parsed as far as a route.
TEST(Router, RefusalsTakeTheShapeOfTheirApi) {
  Metrics metrics;
  const Router router(std::nullopt, {}, metrics);
  // The path picks the shape: under /v1 the error is an object with message, type, param and code,
  // elsewhere it is a plain string.
  const HttpResponse openai = router.refusal("/v1/chat/completions", 413, "too large");
  EXPECT_EQ(openai.status, 413u);
  EXPECT_EQ(openai.body,
            R"({"error":{"message":"too large","type":"invalid_request_error","param":null,)"
            R"("code":null}})"
            "\n");
  EXPECT_EQ(router.refusal("/chatbots", 431, "header too large").body,
            "{\"error\":\"header too large\"}\n");
  // With no path to go by, as after a bad request line, the plain shape is used.
  EXPECT_EQ(router.refusal("", 400, "bad request line").body, "{\"error\":\"bad request line\"}\n");
  // The type follows the status: 413 above gives invalid_request_error, 500 gives server_error.
  EXPECT_EQ(router.refusal("/v1/models", 500, "failed").body,
            R"({"error":{"message":"failed","type":"server_error","param":null,"code":null}})"
            "\n");
}

TEST(Router, WhileStartingOnlyProbesAndMetricsAnswer) {
  // The options are the admin token, the allowed origins and whether the host is ready. Here it
  // exists but has not finished starting.
  InProcessHost host(kConfig, {kToken, {}, /*ready=*/false});
  EXPECT_EQ(host.get("/healthz").status, 200u);
  // Liveness and readiness part here: /healthz already says 200, while /readyz says 503 so that a
  // balancer sends no traffic yet.
  const Answered ready = host.get("/readyz");
  EXPECT_EQ(ready.status, 503u);
  EXPECT_EQ(ready.body, "{\"status\":\"starting\"}\n");
  EXPECT_EQ(ready.header(http::field::retry_after), std::optional<std::string>("1"));
  EXPECT_EQ(host.get("/metrics").status, 200u);

  // A route that needs the handler is refused with a reason and a Retry-After, not with 404, so a
  // client knows to come back.
  const Answered listing = host.get("/chatbots");
  EXPECT_EQ(listing.status, 503u);
  EXPECT_EQ(listing.body, "{\"error\":\"the host is starting; try again shortly\"}\n");
  EXPECT_EQ(listing.header(http::field::retry_after), std::optional<std::string>("1"));

  // The same refusal in the /v1 shape. It also sets a code, host_starting, where the refusals
  // built by refusal() leave code null.
  const Answered models = host.get("/v1/models");
  EXPECT_EQ(models.status, 503u);
  EXPECT_EQ(
      models.body,
      R"({"error":{"message":"the host is starting; try again shortly","type":"server_error",)"
      R"("param":null,"code":"host_starting"}})"
      "\n");
  EXPECT_EQ(models.header(http::field::retry_after), std::optional<std::string>("1"));

  // The admin token is checked before the host says it is starting.
  EXPECT_EQ(host.post("/admin/reload", "").status, 401u);
  // The same request with the right token gets past the 401 and meets the 503. Together the two
  // lines fix the order of the checks, so a caller without the token learns nothing of the host's
  // state.
  EXPECT_EQ(host.post("/admin/reload", "", std::string("Bearer ") + kToken).status, 503u);
}

TEST(Router, ReadinessFollowsDrainingAndTheStorage) {
  InProcessHost host(kConfig);
  std::optional<std::string> fault;
  // The lambda refers to `fault`, so the assignment below changes what the router hears at the
  // next /readyz. An empty optional means that the storage is well.
  host.router().watch_storage([&fault] { return fault; });
  EXPECT_EQ(host.get("/readyz").body, "{\"status\":\"ready\"}\n");

  fault = "the database file was deleted";
  const Answered failed = host.get("/readyz");
  EXPECT_EQ(failed.status, 503u);
  // The body gives a fixed word; the text of the fault itself does not reach the client.
  EXPECT_EQ(failed.body, "{\"status\":\"storage_failed\"}\n");
  // Only readiness says so; other routes go on.
  EXPECT_EQ(host.get("/chatbots").status, 200u);

  // The storage fault is still set, so this also shows the precedence: a draining host reports
  // "stopping" even when its storage has failed.
  host.router().set_draining();
  const Answered draining = host.get("/readyz");
  EXPECT_EQ(draining.status, 503u);
  EXPECT_EQ(draining.body, "{\"status\":\"stopping\"}\n");
  EXPECT_EQ(draining.header(http::field::retry_after), std::optional<std::string>("1"));
  // Requests that still arrive are served.
  EXPECT_EQ(host.post("/chatbots/desk/models/m1/chat", R"({"message":"hi"})").status, 200u);
}

TEST(Router, AdminRoutesAreOffWithoutAToken) {
  InProcessHost host(kConfig);
  for (const char* target : {"/admin/reload", "/admin/config", "/admin/keys"}) {
    // The answer is 403 whatever the bearer says, not 401: with no token configured there is no
    // credential that could help.
    const Answered off = host.post(target, "{}", "Bearer anything");
    EXPECT_EQ(off.status, 403u) << target;
    EXPECT_EQ(off.body,
              "{\"error\":\"admin routes are off: start the host with VORA_ADMIN_TOKEN set or "
              "with --admin-token-file FILE to enable them\"}\n")
        << target;
  }
  // This host is a temporary that is gone at the end of the statement; just the answer is kept for
  // the check below.
  const Answered unauthorized =
      InProcessHost(kConfig, {kToken, {}, true}).post("/admin/reload", "");
  // The realm ends in "admin", unlike the one the chat routes send, so a client can tell which
  // credential is wanted.
  EXPECT_EQ(unauthorized.header(http::field::www_authenticate),
            std::optional<std::string>("Bearer realm=\"vora_chat_host admin\""));
}

// The steps build on each other and cannot be reordered: open access, then the first key, which
// closes it, then what that key reaches, then its revocation.
TEST(Router, IssuedKeysDecideWhoChatsWithWhichChatbot) {
  InProcessHost host(kConfig, {kToken, {}, true});
  const std::string admin = std::string("Bearer ") + kToken;
  const std::string chat = "/chatbots/desk/models/m1/chat";
  // Names the same chatbot and model as the path above, desk and m1, so that both chat routes are
  // held to the same rule.
  const std::string completion =
      R"({"model":"desk/m1","messages":[{"role":"user","content":"x"}]})";

  // Nobody needs a key while none was issued.
  EXPECT_EQ(host.post(chat, R"({"message":"hi"})").status, 200u);
  EXPECT_EQ(host.post("/v1/chat/completions", completion).status, 200u);

  const Answered issued = host.post("/admin/keys", R"({"user":"alice"})", admin);
  // Stops here on failure, because the key is read from this body next.
  ASSERT_EQ(issued.status, 201u) << issued;
  // The answer carries the key itself, so no cache may store it.
  EXPECT_EQ(issued.header(http::field::cache_control), std::optional<std::string>("no-store"));
  const std::string alice = "Bearer " + issued.body_json().at("key").get<std::string>();
  // A user that user_chatbots gives no chatbot gets no key.
  const Answered other_key = host.post("/admin/keys", R"({"user":"mallory"})", admin);
  // 422, not 401 or 403: the admin is allowed to ask, but the user named has no entry in
  // user_chatbots.
  EXPECT_EQ(other_key.status, 422u) << other_key;
  EXPECT_NE(other_key.body.find("user `mallory` has no chatbots in user_chatbots"),
            std::string::npos)
      << other_key;

  // From now on a key is needed, on both chat routes.
  const Answered without = host.post(chat, R"({"message":"hi"})");
  EXPECT_EQ(without.status, 401u) << without;
  EXPECT_EQ(without.header(http::field::www_authenticate),
            std::optional<std::string>("Bearer realm=\"vora_chat_host\""));
  const Answered openai_without = host.post("/v1/chat/completions", completion);
  EXPECT_EQ(openai_without.status, 401u);
  // In the /v1 shape the reason is also given as a code that client libraries can test.
  EXPECT_EQ(openai_without.body_json().at("error").at("code"), "invalid_api_key");
  // A key the host did not issue is 401, like none at all. 403 is kept for a genuine key that asks
  // for the wrong chatbot.
  EXPECT_EQ(host.post(chat, R"({"message":"hi"})", "Bearer vk_forged").status, 401u);

  // A key reaches the chatbots its user is given, and no other.
  EXPECT_EQ(host.post(chat, R"({"message":"hi"})", alice).status, 200u);
  EXPECT_EQ(host.post("/v1/chat/completions", completion, alice).status, 200u);
  const Answered not_listed =
      host.post("/chatbots/other/models/o1/chat", R"({"message":"hi"})", alice);
  EXPECT_EQ(not_listed.status, 403u);
  EXPECT_EQ(not_listed.body, "{\"error\":\"this key may not use chatbot `other`\"}\n");
  const Answered no_chatbots =
      host.post("/v1/chat/completions",
                R"({"model":"other/o1","messages":[{"role":"user","content":"x"}]})", alice);
  // The chatbot comes from the part of `model` before the slash, which is why the error below
  // names `model` as the parameter at fault.
  EXPECT_EQ(no_chatbots.status, 403u);
  EXPECT_EQ(
      no_chatbots.body,
      R"({"error":{"message":"this key may not use chatbot `other`","type":"permission_error",)"
      R"("param":"model","code":"chatbot_not_allowed"}})"
      "\n");

  // A revoked key is refused at once.
  const std::string key_id = issued.body_json().at("key_id");
  // The path takes the key's id, not the key, so the secret stays out of URLs.
  EXPECT_EQ(host.request(http::verb::delete_, "/admin/keys/" + key_id, "", admin).status, 200u);
  // This was the one key issued, yet the request does not fall back to the open access of the
  // start.
  EXPECT_EQ(host.post(chat, R"({"message":"hi"})", alice).status, 401u);
}

TEST(Router, ReloadTellsTheWorkersOnlyWhenItApplied) {
  InProcessHost host(kConfig, {kToken, {}, true});
  const std::string admin = std::string("Bearer ") + kToken;
  int told = 0;
  // Counts how often the router reports an applied reload.
  host.router().on_applied_reload([&told] { ++told; });

  EXPECT_EQ(host.post("/admin/reload", "", admin).status, 200u);
  // The file has not been touched since the start: a reload that is accepted counts as applied
  // even when it brings no change.
  EXPECT_EQ(told, 1);

  // A file that is no JSON changes nothing and tells nobody.
  host.dir().write("config.json", "{ not json");
  const Answered refused = host.post("/admin/reload", "", admin);
  EXPECT_EQ(refused.status, 400u) << refused;
  EXPECT_EQ(told, 1);
  // The old configuration is still in force after the refusal, so chats go on as before.
  EXPECT_EQ(host.post("/chatbots/desk/models/m1/chat", R"({"message":"still"})").status, 200u);
}

// A reload of one changed chatbot keeps serving the others from the very
// definitions they were served from, so that the configuration just read is
// not kept beside the one the handler holds parts of.
TEST(Router, AReloadKeepsTheDefinitionsOfUnchangedChatbots) {
  InProcessHost host(kConfig, {kToken, {}, true});
  const std::string admin = std::string("Bearer ") + kToken;
  // Asks the host for its handler at each call, so that the same lambda gives the old definition
  // before the reload and the current one after it.
  const auto definition = [&host](const char* chatbot) {
    return host.handler().app_config->chatbots.map.at(chatbot).as_map();
  };
  // Both are taken before the reload, to compare against afterwards.
  const vora_plugin::Map desk = definition("desk");
  const vora_plugin::Map other = definition("other");

  std::string changed = kConfig;
  const std::string answer = "\"other: {message}\"";
  // The quoted text occurs once, in `other`, so `desk` stays byte for byte the same. If kConfig is
  // reworded and the text is not found, replace() throws std::out_of_range.
  changed.replace(changed.find(answer), answer.size(), "\"changed: {message}\"");
  // Searches from the start until no marker is left; 9 is the length of @MODULES@. It is needed
  // because this text goes straight to the file the reload reads.
  for (std::size_t at; (at = changed.find("@MODULES@")) != std::string::npos;) {
    changed.replace(at, 9, module_dir().string());
  }
  host.dir().write("config.json", changed);
  const Answered reloaded = host.post("/admin/reload", "", admin);
  ASSERT_EQ(reloaded.status, 200u) << reloaded;
  // The closing bracket matters: it shows that `other` is the one chatbot updated and `desk` is
  // not in the list.
  EXPECT_NE(reloaded.body.find(R"("updated":["other"])"), std::string::npos) << reloaded;

  // Equal content would not be enough here: the test wants the same definition object as before,
  // not a fresh copy of it.
  EXPECT_TRUE(definition("desk").same_as(desk));
  EXPECT_FALSE(definition("other").same_as(other));
  // The new text is also what gets served: message "x" now answers "changed: x".
  EXPECT_NE(
      host.post("/chatbots/other/models/o1/chat", R"({"message":"x"})").body.find("changed: x"),
      std::string::npos);
}

}  // namespace
}  // namespace chat_host::testing
