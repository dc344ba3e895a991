// End-to-end test of what a reload answers: the built host on a free loopback
// port, its configuration file changed between requests.
//
// - A reload the host can tell is wrong before changing anything is refused
//   with 422 naming the chatbot and field, and the old pipelines keep
//   answering as before.
// - A reload whose builds fail while it applies them says so per model, with
//   500, and the next reload applies those chatbots again.
// - Only a reload that built every model it had to answers 200.
// - Start-up refuses what a reload refuses, and runs without a credential that
//   is missing.
// No credential, and no value pasted by mistake where a credential's name
// belongs, appears in any answer or log line.
//
// The steps of ReloadEndToEnd share one running host and run in order.
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <tuple>

#include "e2e_support.hpp"

namespace {

using namespace chat_host_e2e;

const fs::path kTestData = CHAT_HOST_TEST_DATA;

// The configuration every step starts from. "nokey" names a variable that is
// never set.
json base_config() {
  // Parsed afresh on each call, so a caller may change its copy without touching another's. The
  // tests depend on these values: name `env-1` and temperature 0.1 fill the answer text as `desk
  // v1 [env-1 t=0.1] re: ...`, and the three helpdesk models plus one docs model give the 4 models
  // that --check-config counts. `reload.key` and `docs.json` are relative names, so each test
  // writes those files beside its configuration.
  return json::parse(R"({
    "plugin_modules": ["template_chat_plugin.so", "retrieval_chat_plugin.so", "calculator_tool.so"],
    "prompt_catalogs": {
      "desk_prompts": {
        "desk": {"system": "Desk on {model_name}.", "user": "{message}",
                 "answer": "desk v1 [{model_name} t={model.temperature}] re: {message}"}
      }
    },
    "chatbots": {
      "helpdesk": {"pipeline": {
        "type": "template",
        "config": {
          "pipeline_preset_id": "desk-v1",
          "prompt_name": "desk",
          "supported_agents": ["calculator"],
          "supported_models": {
            "env": {"model_id": "env", "name": "env-1", "model_kwargs": {"temperature": 0.1},
                    "model_env_kwargs": {"credentials_env": "VORA_RELOAD_KEY"}},
            "file": {"model_id": "file", "name": "file-1", "model_kwargs": {"temperature": 0.2},
                     "model_env_kwargs": {"credentials_file": "reload.key"}},
            "nokey": {"model_id": "nokey", "model_kwargs": {"temperature": 0.3},
                      "model_env_kwargs": {"credentials_env": "VORA_RELOAD_NEVER_SET"}}
          }
        },
        "prompt_builder_catalogs": {"main": "desk_prompts"},
        "lmrp_catalogs": null}},
      "docs": {"pipeline": {
        "type": "retrieval",
        "config": {
          "pipeline_preset_id": "docs-v1",
          "documents_file": "docs.json",
          "top_k": 1,
          "supported_models": {"one": {"model_id": "one"}}
        },
        "prompt_builder_catalogs": null,
        "lmrp_catalogs": null}}
    },
    "user_chatbots": {"tester": ["helpdesk", "docs"]}
  })");
}

// Returns a reference into the caller's document, which must outlive it. On a non-const json,
// operator[] inserts a missing key instead of failing. The cases use that to add misspelt
// settings, but a wrong key in this path would also pass silently.
json& helpdesk_config(json& config) { return config["chatbots"]["helpdesk"]["pipeline"]["config"]; }
// A model that is not there yet is created as null, which is how the `fresh` case adds one.
json& helpdesk_model(json& config, const std::string& model) {
  return helpdesk_config(config)["supported_models"][model];
}
json& docs_config(json& config) { return config["chatbots"]["docs"]["pipeline"]["config"]; }

// A new retrieval chatbot `extra` with one model `x` reading `documents_file`.
void add_extra_chatbot(json& config, const std::string& documents_file) {
  // In these nested braces a list becomes an object only if each element is a pair starting with a
  // string: {{"model_id", "x"}} is the object {"model_id": "x"}, while {"model_id", "x"} would be
  // an array of two strings. Dropping one brace level therefore changes the shape of the
  // configuration without a compile error.
  config["chatbots"]["extra"] = {{"pipeline",
                                  {{"type", "retrieval"},
                                   {"config",
                                    {{"pipeline_preset_id", "extra-v1"},
                                     {"documents_file", documents_file},
                                     {"supported_models", {{"x", {{"model_id", "x"}}}}}}},
                                   {"prompt_builder_catalogs", nullptr},
                                   {"lmrp_catalogs", nullptr}}}};
}

// Strings that must never show: the credentials and what is pasted by mistake
// where a credential's name belongs.
struct Secrets {
  // Random for every instance, so a match in a log or answer cannot be chance, and the prefix
  // tells which of the strings got out.
  std::string env = "env-secret-" + random_hex(24);
  std::string file = "file-secret-" + random_hex(24);
  std::string rotated = "rotated-secret-" + random_hex(24);
  // The hyphens make this an invalid environment variable name, which is the fault the pasted
  // credentials_env cases expect to see reported.
  std::string pasted_env = "sk-live-" + random_hex(32);
  // Used as a file name that exists nowhere in the test directory, so the host reports it as a
  // file it cannot read.
  std::string pasted_file = "pasted" + random_hex(32);
  // The final leak checks search for exactly this list, so a string added to the struct must be
  // added here too or it goes unchecked.
  std::vector<std::string> all() const { return {env, file, rotated, pasted_env, pasted_file}; }
};

// All state is static and carried from step to step. The first test fills baseline_ and listing_,
// the second compares with them, the third leaves chatbot `extra` behind, the fourth expects to
// delete it, and the last stops the host. Running a later step alone or shuffling them makes the
// comparisons fail.
class ReloadEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("vora_chat_host_reload_");
    // The configuration, key file and documents have to be on disk before the host is constructed,
    // because it reads them while starting.
    write_json(config_path(), base_config());
    write_file(*dir_ / "reload.key", secrets_.file + "\n");
    copy_over(kTestData / "e2e_kb_documents.json", *dir_ / "docs.json");
    host_ = std::make_unique<TestHost>(config_path(),
                                       std::vector<std::string>{"VORA_RELOAD_KEY=" + secrets_.env});
  }

  static void TearDownTestSuite() {
    // The host goes before the directory that holds its configuration, key and documents, so no
    // running process is left with its files deleted.
    host_.reset();
    dir_.reset();
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a host that did not start
    // shows up as its log instead of a row of failed requests.
    ASSERT_TRUE(host_->started()) << "the host did not start; its log:\n" << host_->process().err();
  }

  // Dereferences dir_, so it may be called only between SetUpTestSuite and TearDownTestSuite.
  static fs::path config_path() { return *dir_ / "config.json"; }

  // What `--check-config` prints about the configuration file as it is now,
  // and its exit status.
  static std::pair<int, std::string> check_config() {
    // A second process, given the same credential variable as the running host. Without it the
    // check would also report `env` as lacking its credential and differ from the reload.
    HostProcess check(
        {CHAT_HOST_BINARY, "--check-config", config_path().string(), "--log-level", "warning"},
        child_environment({"VORA_RELOAD_KEY=" + secrets_.env}));
    const int status = check.wait_for_exit(60s);
    return {status, check.out() + check.err()};
  }

  // The written file stays in place after a refusal. That lets check_config() judge the same file
  // afterwards, and it means each step has to write a complete configuration of its own.
  static Reply reload_with(const json& config) {
    write_json(config_path(), config);
    return host_->reload();
  }

  // The whole answers of every model of the base configuration, in order.
  static std::vector<json> answers_now() {
    // The order is a contract: index 0 is `env`, 1 is `file`, 2 is `nokey` and 3 is the docs
    // model, and the tests pick answers by these numbers. New entries belong at the end, together
    // with the size check in the first test.
    std::vector<json> answers;
    for (const auto& [chatbot, model, message] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"helpdesk", "env", "What is 6 * 7?"},
             {"helpdesk", "file", "hi"},
             {"helpdesk", "nokey", "hi"},
             {"docs", "one", "When does Aurora ship?"}}) {
      const Reply reply = host_->chat(chatbot, model, message);
      // The status is kept beside the body so that a model which starts failing differs from the
      // baseline even if its body looks alike.
      answers.push_back(json{{"status", reply.status}, {"body", reply.doc}});
    }
    return answers;
  }

  static inline std::unique_ptr<TempDir> dir_;
  // Static, which lets the lambdas in the case tables read it without capturing anything.
  static inline Secrets secrets_;
  static inline std::unique_ptr<TestHost> host_;
  // What the host answered right after starting.
  static inline std::vector<json> baseline_;
  // Kept as raw text, so later comparisons also notice a change in order or formatting.
  static inline std::string listing_;
};

TEST_F(ReloadEndToEnd, StartsWithEveryModelBuiltAndOneWithoutItsCredential) {
  // A missing credential does not stop a start: the host logs a warning and builds the model
  // anyway.
  EXPECT_NE(host_->process().err().find(
                "chatbot `helpdesk` model `nokey`: model_env_kwargs.credentials_env: variable "
                "`VORA_RELOAD_NEVER_SET` is not set; the model runs without credentials"),
            std::string::npos)
      << host_->process().err();

  // Taken before any reload. Later steps compare whole answers with this copy, and the explicit
  // values checked below make sure the copy itself is right.
  baseline_ = answers_now();
  const Reply listing = host_->request(http::verb::get, "/chatbots");
  listing_ = listing.body;
  EXPECT_EQ(models_of(listing.doc, "helpdesk"),
            (std::map<std::string, bool>{{"env", true}, {"file", true}, {"nokey", true}}));
  EXPECT_EQ(models_of(listing.doc, "docs"), (std::map<std::string, bool>{{"one", true}}));

  ASSERT_EQ(baseline_.size(), 4u);
  EXPECT_EQ(baseline_[0]["body"]["answer"], "desk v1 [env-1 t=0.1] re: What is 6 * 7?");
  EXPECT_EQ(baseline_[0]["body"]["details"]["credentials"], "configured");
  EXPECT_EQ(baseline_[1]["body"]["details"]["credentials"], "configured");
  // `nokey` answers like the others; only this detail shows that it has no credential.
  EXPECT_EQ(baseline_[2]["body"]["details"]["credentials"], "not configured");
  EXPECT_EQ(baseline_[3]["body"]["answer"],
            "From \"Project Aurora\": Project Aurora ships the new billing engine in March.");
}

// A reload the host can tell is wrong: what to change in the base
// configuration (and on disk, undone afterwards), what the answer must name,
// and what it must not show.
struct RefusedReload {
  std::string name;
  std::function<void(json&)> change;
  // Every string must occur in the answer. A message is split in two where a varying part sits in
  // between, as with the full path between "documents file " and "gone.json".
  std::vector<std::string> named;
  // Empty means that the case has nothing to hide, and the searches for it are skipped. Searching
  // for an empty string would match any text and fail.
  std::string hidden = "";
  // Runs after the configuration is altered but before the reload; `after` runs once both the
  // reload and the offline check are done, so both see the changed disk.
  std::function<void()> before = [] {};
  std::function<void()> after = [] {};
};

TEST_F(ReloadEndToEnd, RefusedReloadsNameTheFaultAndChangeNothing) {
  // The lambdas in the table capture these two paths by reference, so they are declared before it
  // and live as long as it does.
  const fs::path key = *dir_ / "reload.key";
  const fs::path moved = *dir_ / "reload.key.old";
  const std::vector<RefusedReload> cases = {
      {"a type no plugin serves",
       [](json& c) { c["chatbots"]["helpdesk"]["pipeline"]["type"] = "templat"; },
       {"chatbot `helpdesk`: pipeline.type: no plugin serves pipeline type `templat`"}},
      {"a prompt its catalogs do not hold",
       [](json& c) { helpdesk_config(c)["prompt_name"] = "desk-v2"; },
       {"chatbot `helpdesk`: pipeline.config.prompt_name: no prompt template `desk-v2`"}},
      {"a prompt template without an answer",
       [](json& c) {
         // The catalog holds only `desk`, so under the name `own` the template given inline is the
         // one that gets examined, and it has a user text but no answer.
         helpdesk_config(c)["prompt_name"] = "own";
         helpdesk_config(c)["prompt_template"] = {{"user", "{message}"}};
       },
       {"chatbot `helpdesk`: pipeline.config.prompt_template: the prompt template has no "
        "\"answer\" text"}},
      {"a documents file that does not exist",
       [](json& c) { docs_config(c)["documents_file"] = "gone.json"; },
       {"chatbot `docs`: pipeline.config.documents_file: documents file ", "gone.json"}},
      {"a document set that is not bundled",
       [](json& c) {
         // The file setting is removed first so that the document set alone says where the
         // documents come from, leaving one fault to report.
         docs_config(c).erase("documents_file");
         docs_config(c)["document_set"] = "manuals";
       },
       {"chatbot `docs`: pipeline.config.document_set: unknown document set `manuals`"}},
      {"a preset field of the wrong type",
       [](json& c) { docs_config(c)["top_k"] = "many"; },
       {"chatbot `docs`: pipeline.config.top_k: "}},
      {"a model's top_k out of range",
       [](json& c) { docs_config(c)["supported_models"]["one"]["model_kwargs"]["top_k"] = 50; },
       {"chatbot `docs` model `one`: model_kwargs.top_k: top_k should be between 1 and 10"}},
      {"a misspelt preset key",
       [](json& c) { helpdesk_config(c)["temprature"] = 0.3; },
       {"chatbot `helpdesk`: pipeline.config.temprature: is not a setting of pipeline type "
        "`template`"}},
      {"a misspelt template model setting",
       [](json& c) { helpdesk_model(c, "env")["model_kwargs"]["temprature"] = 0.3; },
       {"chatbot `helpdesk` model `env`: model_kwargs.temprature: is not used: a template "
        "model's settings fill the prompt's {model.KEY} placeholders, and this chatbot's prompt "
        "has {model.temperature}"}},
      {"a template model setting of a prompt that names none",
       [](json& c) {
         // This answer text has no {model.KEY} placeholder at all, so the temperature that the
         // base configuration gives `env` has nothing to fill and is reported as unused.
         helpdesk_config(c)["prompt_name"] = "own";
         helpdesk_config(c)["prompt_template"] = {{"answer", "{message}"}};
       },
       {"chatbot `helpdesk` model `env`: model_kwargs.temperature: is not used: ",
        "this chatbot's prompt has none"}},
      {"a retrieval model setting it does not take",
       [](json& c) { docs_config(c)["supported_models"]["one"]["model_kwargs"]["top_n"] = 2; },
       {"chatbot `docs` model `one`: model_kwargs.top_n: is not a setting of retrieval models "
        "(their one setting: top_k)"}},
      {"a misspelt model key",
       [](json& c) { helpdesk_model(c, "env")["model_kwrags"] = json::object(); },
       {"chatbot `helpdesk` model `env`: model_kwrags: is not a model setting"}},
      {"a misspelt credential key",
       [](json& c) {
         // Replaces the whole object, so the correct credentials_env key is gone and the misspelt
         // one stands alone.
         helpdesk_model(c, "env")["model_env_kwargs"] = {{"credential_env", "VORA_RELOAD_KEY"}};
       },
       {"chatbot `helpdesk` model `env`: model_env_kwargs.credential_env: is not a credential "
        "setting"}},
      {"faults in two chatbots at once",
       [](json& c) {
         // One fault in each chatbot. Both must be named in a single answer, which fails if
         // checking stops at the first one.
         helpdesk_config(c)["temprature"] = 0.3;
         docs_config(c)["document_set"] = 7;
       },
       {"chatbot `helpdesk`: pipeline.config.temprature: ",
        "chatbot `docs`: pipeline.config.document_set: "}},
      {"a credential variable that is not set",
       [](json& c) {
         // `env` had a credential when the host started, so a reload that would take it away is
         // refused. `nokey` never had one, and the same kind of gap there is accepted.
         helpdesk_model(c, "env")["model_env_kwargs"]["credentials_env"] = "VORA_RELOAD_UNSET";
       },
       {"chatbot `helpdesk` model `env`: model_env_kwargs.credentials_env: variable "
        "`VORA_RELOAD_UNSET` is not set"}},
      {"a new model whose credential variable is not set",
       [](json& c) {
         // The variable is the one `nokey` names, yet here it is a reason to refuse, because
         // `fresh` is a new model and not one already running without a credential.
         helpdesk_model(c, "fresh") = {
             {"model_id", "fresh"},
             {"model_env_kwargs", {{"credentials_env", "VORA_RELOAD_NEVER_SET"}}}};
       },
       {"chatbot `helpdesk` model `fresh`: model_env_kwargs.credentials_env: variable "
        "`VORA_RELOAD_NEVER_SET` is not set"}},
      {"a credential file moved away while it is rotated",
       [](json&) {},
       {"chatbot `helpdesk` model `file`: model_env_kwargs.credentials_file: the file it names "
        "does not exist or cannot be read"},
       "reload.key",
       [&] { fs::rename(key, moved); },
       [&] { fs::rename(moved, key); }},
      {"a credential file emptied while it is rotated",
       [](json&) {},
       {"chatbot `helpdesk` model `file`: model_env_kwargs.credentials_file: the file it names "
        "is empty"},
       "reload.key",
       [&] {
         fs::rename(key, moved);
         // A file holding just a newline has to count as empty; otherwise a blank credential would
         // replace a working one.
         write_file(key, "\n");
       },
       [&] { fs::rename(moved, key); }},
      {"a secret pasted as credentials_env",
       [](json& c) {
         helpdesk_model(c, "env")["model_env_kwargs"]["credentials_env"] = secrets_.pasted_env;
       },
       {"chatbot `helpdesk` model `env`: model_env_kwargs.credentials_env: credentials_env is "
        "not a valid environment variable name"},
       secrets_.pasted_env},
      {"a secret pasted as credentials_file",
       [](json& c) {
         // A secret in this place looks like an ordinary file name, so the message says "the file
         // it names" and does not quote it.
         helpdesk_model(c, "file")["model_env_kwargs"]["credentials_file"] = secrets_.pasted_file;
       },
       {"chatbot `helpdesk` model `file`: model_env_kwargs.credentials_file: the file it names "
        "does not exist or cannot be read"},
       secrets_.pasted_file},
  };

  for (const RefusedReload& refused : cases) {
    SCOPED_TRACE(refused.name);
    json config = base_config();
    refused.change(config);
    // The disk fault has to last through both the reload and the offline check, which is why
    // `after` is not called until both have returned.
    refused.before();
    const Reply reply = reload_with(config);
    // The offline check finds what the reload found, in its words.
    const auto [check_status, checked] = check_config();
    // Undone before the expectations, so the next case finds the key file intact whatever this one
    // reports.
    refused.after();
    // Status 1 stands for a fault and 2 for nothing worse than a missing credential. `nokey` alone
    // already gives 2, so the status proves little here; it is the texts searched for below that
    // show the case's own fault was found.
    EXPECT_TRUE(check_status == 1 || check_status == 2) << check_status << ": " << checked;
    for (const std::string& text : refused.named) {
      EXPECT_NE(checked.find(text), std::string::npos) << checked;
    }
    if (!refused.hidden.empty()) {
      EXPECT_EQ(checked.find(refused.hidden), std::string::npos);
    }

    EXPECT_EQ(reply.status, 422) << reply.body;
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with this text.
    EXPECT_EQ(reply.error().rfind("configuration not reloaded: " + config_path().string(), 0), 0u)
        << reply.body;
    for (const std::string& text : refused.named) {
      EXPECT_NE(reply.error().find(text), std::string::npos) << reply.body;
    }
    EXPECT_TRUE(reply.doc.contains("faults") && !reply.doc.at("faults").empty()) << reply.body;
    if (!refused.hidden.empty()) {
      EXPECT_EQ(reply.body.find(refused.hidden), std::string::npos) << reply.body;
      // The log has to be caught up first: not finding the string in a log that lags behind would
      // prove nothing.
      host_->sync_log();
      EXPECT_EQ(host_->log_lines_with(refused.hidden), "");
    }
    // Compared after every single case, so a refusal that did change something is pinned to the
    // case that caused it.
    EXPECT_EQ(answers_now(), baseline_);
    EXPECT_EQ(host_->request(http::verb::get, "/chatbots").body, listing_);
  }
}

TEST_F(ReloadEndToEnd, ABuildThatFailsWhileApplyingIsReportedPerModel) {
  // Both faults show only to the plugin that builds: which agents it was
  // given, and what the documents file holds.
  write_file(*dir_ / "extra.json", "[{\"title\": \"Broken\"");
  json config = base_config();
  // The agent list belongs to the preset and is shared by all three helpdesk models, so the one
  // unknown agent makes each of their builds fail.
  helpdesk_config(config)["supported_agents"] = {"calculator", "weather"};
  add_extra_chatbot(config, "extra.json");

  const Reply partial = reload_with(config);
  EXPECT_EQ(partial.status, 500) << partial.body;
  EXPECT_EQ(partial.doc.at("status"), "partial");
  // `created` and `updated` tell which chatbots the reload worked on, not which succeeded: `extra`
  // is listed although its only model failed.
  EXPECT_EQ(partial.doc.at("created"), json::array({"extra"}));
  EXPECT_EQ(partial.doc.at("updated"), json::array({"helpdesk"}));
  const json& failed = partial.doc.at("failed");
  // One failure for `extra` and three for helpdesk. Fatal, because the lines below index into the
  // array.
  ASSERT_EQ(failed.size(), 4u) << partial.body;
  EXPECT_EQ(failed[0].at("chatbot"), "extra");
  EXPECT_EQ(failed[0].at("model"), "x");
  EXPECT_EQ(failed[0].at("serving"), "nothing");
  EXPECT_NE(failed[0].at("error").get<std::string>().find("extra.json"), std::string::npos)
      << partial.body;
  const std::vector<std::string> helpdesk_models = {"env", "file", "nokey"};
  for (std::size_t i = 0; i < helpdesk_models.size(); ++i) {
    SCOPED_TRACE(helpdesk_models[i]);
    // Entry 0 belongs to `extra`, hence i + 1. Comparing the whole object also rules out
    // additional fields.
    EXPECT_EQ(failed[i + 1], (json{{"chatbot", "helpdesk"},
                                   {"model", helpdesk_models[i]},
                                   {"error", "agent `weather` is not offered by this host"},
                                   {"serving", "previous settings"}}));
  }
  EXPECT_NE(partial.error().find(
                "chatbot `helpdesk` model `env`: agent `weather` is not offered by this host"),
            std::string::npos)
      << partial.body;
  // The host log still has the builder's lines, passed on after the reload.
  host_->sync_log();
  EXPECT_NE(host_->log_lines_with(
                "Error building pipeline for chatbot `helpdesk` model `file`: agent `weather`"),
            "");

  // The old pipelines answer as before; the new chatbot has none.
  EXPECT_EQ(answers_now(), baseline_);
  // The chatbot is known after the partial reload but its model has no pipeline behind it, so the
  // request gets 503.
  EXPECT_EQ(host_->chat("extra", "x", "Aurora").status, 503);

  // Once the faults are gone, the same chatbots are applied again, although
  // helpdesk is as it was before the partial reload.
  copy_over(kTestData / "e2e_kb_documents.json", *dir_ / "extra.json");
  config = base_config();
  add_extra_chatbot(config, "extra.json");
  const Reply retried = reload_with(config);
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.doc.at("status"), "reloaded");
  // `extra` counts as updated this time, not created, because the partial reload had already added
  // it.
  EXPECT_EQ(retried.doc.at("updated"), json::array({"extra", "helpdesk"}));
  EXPECT_FALSE(retried.doc.contains("failed")) << retried.body;
  EXPECT_EQ(host_->chat("extra", "x", "When does Aurora ship?").status, 200);
  EXPECT_EQ(answers_now(), baseline_);
}

TEST_F(ReloadEndToEnd, AReloadThatBuiltEveryModelAnswers200WithTheNewSettings) {
  // A rotated credential changes the chatbot: its pipelines are built again.
  write_file(*dir_ / "reload.key", secrets_.rotated + "\n");
  // The configuration text for helpdesk is the same as before; only the content of reload.key
  // differs. That has to be enough to rebuild helpdesk, and docs, which does not use the key,
  // stays out of the list.
  const Reply rotated = reload_with(base_config());
  EXPECT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(rotated.doc.at("status"), "reloaded");
  EXPECT_EQ(rotated.doc.at("updated"), json::array({"helpdesk"}));
  // The previous step left `extra` running, and base_config() does not contain it, so this reload
  // removes it.
  EXPECT_EQ(rotated.doc.at("deleted"), json::array({"extra"}));
  // The model whose variable was never set is no reason to refuse.
  host_->sync_log();
  EXPECT_NE(host_->log_lines_with("chatbot `helpdesk` model `nokey`: model_env_kwargs."
                                  "credentials_env: variable `VORA_RELOAD_NEVER_SET` is not "
                                  "set; the model still runs without credentials"),
            "");
  // Answers say only whether a credential is configured, so a rotated one leaves them equal to the
  // baseline.
  EXPECT_EQ(answers_now(), baseline_);

  json config = base_config();
  // The new value must reach the prompt placeholder: the answer changes from `t=0.1` to `t=0.5`.
  helpdesk_model(config, "env")["model_kwargs"]["temperature"] = 0.5;
  docs_config(config)["top_k"] = 2;
  const Reply changed = reload_with(config);
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.doc.at("updated"), json::array({"docs", "helpdesk"}));
  const std::vector<json> answers = answers_now();
  EXPECT_EQ(answers[0]["body"]["answer"], "desk v1 [env-1 t=0.5] re: What is 6 * 7?");
  EXPECT_EQ(answers[0]["body"]["details"]["credentials"], "configured");
  EXPECT_EQ(answers[1]["body"]["details"]["credentials"], "configured");
  EXPECT_EQ(answers[3]["body"]["details"]["top_k"], 2);
}

TEST_F(ReloadEndToEnd, StopsCleanlyWithNoCredentialInAnyLogLineOrAnswer) {
  // Under the sanitizers a leak or a fault makes the exit status non-zero.
  host_->process().signal(SIGTERM);
  // Waiting for the exit also lets the log include what the host writes while shutting down.
  EXPECT_EQ(host_->process().wait_for_exit(30s), 0) << host_->process().err();

  // With no answers or an empty log, the search for secrets below would pass without having looked
  // at anything.
  ASSERT_FALSE(host_->answers().empty());
  const std::string log = host_->process().err() + host_->process().out();
  ASSERT_FALSE(log.empty());
  // Set this variable to see the complete host log when working on the test.
  if (std::getenv("CHAT_HOST_E2E_SHOW_LOG") != nullptr) std::cout << log;
  std::vector<std::string> secrets = secrets_.all();
  // The admin token is not part of Secrets but must stay out of logs and answers just the same.
  secrets.push_back(host_->admin_token());
  expect_no_secret(log, host_->answers(), secrets);
}

// Start-up reads the same file as a reload and refuses what a reload refuses,
// with a message naming chatbot and field, and never the value at fault.
struct RefusedStart {
  std::string name;
  std::function<void(json&)> change;
  std::string named;
  // Empty when the value at fault is harmless and may be quoted, as with `retreival`.
  std::string hidden;
};

TEST(ReloadStartUp, RefusesWhatAReloadRefuses) {
  const Secrets secrets;
  const std::vector<RefusedStart> cases = {
      {"a type no plugin serves",
       [](json& c) { c["chatbots"]["docs"]["pipeline"]["type"] = "retreival"; },
       "chatbot `docs`: pipeline.type: no plugin serves pipeline type `retreival`", ""},
      {"a module that is not there",
       [](json& c) { c["plugin_modules"].push_back("missing_module.so"); },
       "missing_module.so`: no such file", ""},
      {"a file that is no module", [](json& c) { c["plugin_modules"].push_back("docs.json"); },
       "docs.json`: not a loadable shared object", ""},
      {"a misspelt preset key", [](json& c) { docs_config(c)["topk"] = 3; },
       "chatbot `docs`: pipeline.config.topk: is not a setting of pipeline type `retrieval`", ""},
      {"a prompt its catalogs do not hold",
       [](json& c) { helpdesk_config(c)["prompt_name"] = "desk-v2"; },
       "chatbot `helpdesk`: pipeline.config.prompt_name: no prompt template `desk-v2`", ""},
      {"a secret pasted as credentials_env",
       [&](json& c) {
         helpdesk_model(c, "env")["model_env_kwargs"]["credentials_env"] = secrets.pasted_env;
       },
       "chatbot `helpdesk` model `env`: model_env_kwargs.credentials_env: credentials_env is not "
       "a valid environment variable name",
       secrets.pasted_env},
  };
  for (const RefusedStart& refused : cases) {
    SCOPED_TRACE(refused.name);
    const TempDir dir("vora_chat_host_start_");
    json config = base_config();
    refused.change(config);
    write_json(dir / "config.json", config);
    write_file(dir / "reload.key", secrets.file + "\n");
    // Also serves the case that lists docs.json as a module: the file exists, so the complaint has
    // to be about its kind and not its absence.
    copy_over(kTestData / "e2e_kb_documents.json", dir / "docs.json");

    TestHost host(dir / "config.json", {"VORA_RELOAD_KEY=" + secrets.env});
    if (host.started()) {
      // Moves on to the next case at once, since waiting for the exit of a host that is running
      // would only use up the timeout.
      ADD_FAILURE() << "the host started";
      continue;
    }
    const int status = host.process().wait_for_exit(30s);
    EXPECT_NE(status, 0);
    // A host that is still running gives -1, which would satisfy the check for a non-zero status
    // above.
    EXPECT_NE(status, -1) << "still running";
    const std::string log = host.process().err() + host.process().out();
    EXPECT_NE(log.find(refused.named), std::string::npos) << log;
    if (!refused.hidden.empty()) {
      EXPECT_EQ(log.find(refused.hidden), std::string::npos) << log;
    }
    // The host never served a request, so there are no answers to search.
    expect_no_secret(log, {}, secrets.all());
  }
}

// --check-config loads the modules and checks the file, and does nothing a
// host does: it listens nowhere and opens no storage.
TEST(ReloadStartUp, CheckConfigChecksWithoutStartingAHost) {
  const Secrets secrets;
  const TempDir dir("vora_chat_host_check_");
  write_file(dir / "reload.key", secrets.file + "\n");
  copy_over(kTestData / "e2e_kb_documents.json", dir / "docs.json");
  // Not created here. The check is told to use it as its data directory, so if it exists
  // afterwards the storage was opened.
  const fs::path data = dir / "data";
  struct CheckCase {
    const char* name;
    std::function<void(json&)> change;
    // Expected exactly: 0 for no fault, 2 when only a credential is missing, 1 for a fault. In the
    // last case both apply, since `nokey` is still there, and 1 has to win.
    int status;
    std::vector<std::string> said;
  };
  const std::vector<CheckCase> cases = {
      {"a model whose credential variable is not set",
       [](json&) {},
       2,
       {"config.json: chatbot `helpdesk` model `nokey`: model_env_kwargs.credentials_env: "
        "variable `VORA_RELOAD_NEVER_SET` is not set",
        "config.json: 2 chatbots and 4 models checked; a start runs without what is missing"}},
      {"nothing wrong",
       [](json& c) { helpdesk_config(c)["supported_models"].erase("nokey"); },
       0,
       {"config.json: 2 chatbots and 3 models checked, no fault found"}},
      {"a fault, which the missing variable does not hide",
       [](json& c) { docs_config(c)["topk"] = 3; },
       1,
       {"chatbot `docs`: pipeline.config.topk: is not a setting of pipeline type `retrieval`"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    json config = base_config();
    c.change(config);
    write_json(dir / "config.json", config);
    HostProcess check({CHAT_HOST_BINARY, "--check-config", (dir / "config.json").string()},
                      child_environment({"VORA_RELOAD_KEY=" + secrets.env,
                                         "VORA_DATA_DIR=" + data.string(), "VORA_PORT=0"}));
    EXPECT_EQ(check.wait_for_exit(60s), c.status);
    // The verdict must be on standard output by itself; the log on standard error is examined
    // separately.
    const std::string said = check.out();
    for (const std::string& text : c.said) EXPECT_NE(said.find(text), std::string::npos) << said;
    EXPECT_EQ(said.find("listening"), std::string::npos) << said;
    EXPECT_EQ(check.err().find("Serving HTTP"), std::string::npos) << check.err();
    EXPECT_FALSE(fs::exists(data)) << "the check opened the storage";
    expect_no_secret(said + check.err(), {}, secrets.all());
  }
}

// The largest configuration read is a setting: a start, a check and a
// reload all keep to it, and say which setting to raise.
TEST(ReloadStartUp, KeepsToTheConfigurationSizeLimit) {
  const TempDir dir("vora_chat_host_size_");
  // The limits below rely on the size of this file: over 1 KiB, so that the check and the first
  // start refuse it, and within 5 KiB, so that the last host starts.
  write_default_config(dir / "config.json");
  // The check prints this text and the failed start prints the same after "Cannot start: ", so the
  // two cannot drift apart in wording.
  const std::string refused = (dir / "config.json").string() +
                              ": larger than 1 KiB; --max-config-size (VORA_MAX_CONFIG_SIZE) sets "
                              "the limit";
  {
    HostProcess check({CHAT_HOST_BINARY, "--check-config", (dir / "config.json").string(),
                       "--max-config-size", "1KiB"},
                      child_environment({}));
    EXPECT_EQ(check.wait_for_exit(60s), 1);
    EXPECT_NE(check.out().find(refused), std::string::npos) << check.out();
  }
  {
    // Here the limit comes from the environment variable, while the check before and the host
    // after take it from the command line, so both ways are covered.
    TestHost host(dir / "config.json", {"VORA_MAX_CONFIG_SIZE=1KiB"});
    EXPECT_FALSE(host.started());
    EXPECT_EQ(host.process().wait_for_exit(30s), 1);
    EXPECT_NE(host.process().err().find("Cannot start: " + refused), std::string::npos)
        << host.process().err();
  }
  TestHost host(dir / "config.json", {}, {"--max-config-size", "5KiB"});
  ASSERT_TRUE(host.started()) << host.process().err();
  // A reload reads the grown file under the same limit and changes nothing.
  std::ifstream in(dir / "config.json");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Inserted before the last closing brace, the padding becomes one more top-level member and the
  // text stays well-formed JSON. Its 6000 characters alone exceed the limit of 5 KiB, which is
  // 5120 bytes.
  text.insert(text.rfind('}'), std::string(", \"padding\": \"") + std::string(6000, 'x') + "\"");
  write_file(dir / "config.json", text);
  const Reply reload = host.reload();
  // An oversized file gets 400, unlike the 422 for faults found in a configuration that was read.
  EXPECT_EQ(reload.status, 400) << reload.body;
  EXPECT_NE(reload.error().find(": larger than 5 KiB; --max-config-size"), std::string::npos)
      << reload.body;
  EXPECT_EQ(host.chat("helpdesk", "demo-fast", "hi").status, 200);
  host.process().signal(SIGTERM);
  EXPECT_EQ(host.process().wait_for_exit(30s), 0);
}

// The same setting makes a reload answer 422. At start-up there is no earlier credential to lose,
// so the host only warns and runs the model without one.
TEST(ReloadStartUp, RunsWithoutACredentialFileThatIsMissingAndDoesNotNameIt) {
  const Secrets secrets;
  const TempDir dir("vora_chat_host_start_");
  json config = base_config();
  helpdesk_model(config, "file")["model_env_kwargs"]["credentials_file"] = secrets.pasted_file;
  write_json(dir / "config.json", config);
  copy_over(kTestData / "e2e_kb_documents.json", dir / "docs.json");

  TestHost host(dir / "config.json", {"VORA_RELOAD_KEY=" + secrets.env});
  ASSERT_TRUE(host.started()) << host.process().err();
  EXPECT_EQ(host.chat("helpdesk", "file", "hi").doc.at("details").at("credentials"),
            "not configured");
  // The other model keeps its credential: the missing file affects only the model that names it.
  EXPECT_EQ(host.chat("helpdesk", "env", "hi").doc.at("details").at("credentials"), "configured");
  host.process().signal(SIGTERM);
  EXPECT_EQ(host.process().wait_for_exit(30s), 0);

  const std::string log = host.process().err() + host.process().out();
  EXPECT_NE(log.find("chatbot `helpdesk` model `file`: model_env_kwargs.credentials_file: the "
                     "file it names does not exist or cannot be read; the model runs without "
                     "credentials"),
            std::string::npos)
      << log;
  expect_no_secret(log, host.answers(), secrets.all());
}

// Modules: a reload may add one (here by a path relative to the
// configuration), whose chatbots it creates at once; one that cannot be
// loaded, or dropping or changing one in use, is refused with nothing changed.
TEST(ReloadModules, AddsAModuleAndRefusesToDropOrChangeOne) {
  const TempDir dir("vora_chat_host_modules_");
  const fs::path config_file = dir / "config.json";
  json config = json::parse(R"({
    "plugin_modules": ["template_chat_plugin.so"],
    "chatbots": {"desk": {"pipeline": {
      "type": "template",
      "config": {"pipeline_preset_id": "desk-v1", "prompt_template": {"answer": "desk: {message}"},
                 "supported_models": {"m": {"name": "m"}}},
      "prompt_builder_catalogs": null, "lmrp_catalogs": null}}},
    "user_chatbots": {}
  })");
  write_json(config_file, config);
  TestHost host(config_file, {});
  ASSERT_TRUE(host.started()) << host.process().err();

  fs::create_directory(dir / "modules");
  const fs::path copy = dir / "modules" / "retrieval_chat_plugin.so";
  // A private copy, because the last case replaces this file and must not touch the module that
  // was built.
  fs::copy_file(fs::path(CHAT_HOST_MODULE_DIR) / "retrieval_chat_plugin.so", copy);
  // Relative to the configuration's directory; the refusals below name it by its full path, which
  // is `copy`.
  config["plugin_modules"].push_back("modules/retrieval_chat_plugin.so");
  config["chatbots"]["docs"] = json::parse(R"({"pipeline": {
      "type": "retrieval",
      "config": {"pipeline_preset_id": "docs-v1", "document_set": "handbook",
                 "supported_models": {"one": {"name": "one"}}},
      "prompt_builder_catalogs": null, "lmrp_catalogs": null}})");
  write_json(config_file, config);
  const Reply added = host.reload();
  // Fatal, since everything after this needs the docs chatbot and its module in use.
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.doc.at("created"), json::array({"docs"}));
  const Reply docs = host.chat("docs", "one", "How many vacation days do I get?");
  ASSERT_EQ(docs.status, 200) << docs.body;
  EXPECT_EQ(docs.doc.at("details").at("pipeline"), "retrieval");
  // The listing and both answers are recorded with the added module in place; this is the state
  // that each refusal has to preserve.
  const std::string listing = host.request(http::verb::get, "/chatbots").body;
  const json desk_answer = host.chat("desk", "m", "hi").doc;

  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string named;
    std::function<void()> before = [] {};
  };
  const std::vector<Case> cases = {
      {"a module that is not there",
       [](json& c) { c["plugin_modules"].push_back("missing_module.so"); },
       "cannot load module `" + (dir / "missing_module.so").string() + "`: no such file"},
      {"a file that is no module", [](json& c) { c["plugin_modules"].push_back("config.json"); },
       "cannot load module `" + config_file.string() + "`: not a loadable shared object"},
      {"a module in use no longer listed",
       [](json& c) {
         c["plugin_modules"] = json::array({"template_chat_plugin.so"});
         // The docs chatbot goes too. If it stayed, its pipeline type would lose its plugin, and
         // the reload could be refused for that instead.
         c["chatbots"].erase("docs");
       },
       "removing a plugin module takes a restart: `" + copy.string() +
           "` is in use and no longer listed in plugin_modules"},
      // Last: the file stays replaced. A rename, as an install does: the
      // loaded file's pages stay mapped.
      {"a module in use whose file was replaced", [](json&) {},
       "changing a plugin module takes a restart: `" + copy.string() + "`",
       [&] {
         // The replacement holds the same bytes as the loaded module, so the refusal does not
         // depend on the content being different.
         fs::copy_file(copy, dir / "replacement.so");
         fs::rename(dir / "replacement.so", copy);
       }},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.name);
    json changed = config;
    refused.change(changed);
    // A valid change rides along with each fault. If a refused reload applied any of it, desk
    // would answer `v2: hi` instead of `desk: hi`, and the comparison with desk_answer would fail.
    changed["chatbots"]["desk"]["pipeline"]["config"]["prompt_template"]["answer"] =
        "v2: {message}";
    write_json(config_file, changed);
    refused.before();
    const Reply reply = host.reload();
    EXPECT_EQ(reply.status, 422) << reply.body;
    EXPECT_EQ(reply.error().rfind("configuration not reloaded: " + config_file.string() + ": ", 0),
              0u)
        << reply.body;
    EXPECT_NE(reply.error().find(refused.named), std::string::npos) << reply.body;
    EXPECT_EQ(host.request(http::verb::get, "/chatbots").body, listing);
    EXPECT_EQ(host.chat("desk", "m", "hi").doc, desk_answer);
    // Asking docs after the file was replaced shows that the module already loaded goes on
    // working.
    EXPECT_EQ(host.chat("docs", "one", "How many vacation days do I get?").doc, docs.doc);
  }
  host.process().signal(SIGTERM);
  EXPECT_EQ(host.process().wait_for_exit(30s), 0);
}

}  // namespace
