// Requests whose handling fails the way foreign code fails when memory runs
// out: std::bad_alloc thrown in the answering coroutine, or in the completion
// handler of an operation it awaits (where nothing awaits the exception and it
// reaches the event loop). Each must be answered 500 and its connection freed,
// so that a host at --max-connections still serves afterwards.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace chat_host_e2e {
namespace {

json faulty_bot(const std::string& fault) {
  return {{"pipeline",
           {{"type", "faulty"},
            {"config",
             {{"pipeline_preset_id", "faulty"},
              {"fault", fault},
              {"supported_models", {{"small", {{"model_id", "small"}, {"name", "small"}}}}}}},
            {"prompt_builder_catalogs", nullptr},
            {"lmrp_catalogs", nullptr}}}};
}

struct RawReply {
  int status = 0;
  std::string head;  // the status line and header fields
  std::string body;
  bool closed = false;
};

// One request on a connection of its own that asks to be closed after it;
// waits for the answer and the close at most 20 s.
RawReply exchange(int port, const std::string& target, const std::string& body) {
  RawConnection connection(port);
  EXPECT_TRUE(connection.connected());
  connection.send_text("POST " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  RawReply reply;
  const std::string text = connection.read_until_closed(20'000ms, reply.closed);
  if (text.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(text.substr(9, 3));
  if (const auto at = text.find("\r\n\r\n"); at != std::string::npos) {
    reply.head = text.substr(0, at + 2);
    reply.body = text.substr(at + 4);
  }
  return reply;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    write_json(dir_ / "config.json", {{"chatbots",
                                       {{"fine", faulty_bot("")},
                                        {"handler", faulty_bot("bad_alloc_in_handler")},
                                        {"answering", faulty_bot("bad_alloc_while_answering")}}},
                                      {"user_chatbots", json::object()},
                                      {"plugin_modules", {"faulty_chat_plugin.so"}}});
    host_ = std::make_unique<TestHost>(dir_ / "config.json", std::vector<std::string>{},
                                       std::vector<std::string>{"--max-connections", "2"});
    ASSERT_TRUE(host_->started()) << host_->process().err();
  }

  TempDir dir_{"vora_faults_e2e_"};
  std::unique_ptr<TestHost> host_;
};

TEST_F(Faults, OutOfMemoryIsAnswered500AndFreesTheConnection) {
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    bool openai;
  };
  const std::vector<Case> cases = {
      {"in a handler, chat route", "/chatbots/handler/models/small/chat",
       json{{"message", "hi"}}.dump(), false},
      {"in a handler, OpenAI route", "/v1/chat/completions",
       json{{"model", "handler/small"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}
           .dump(),
       true},
      {"while answering, chat route", "/chatbots/answering/models/small/chat",
       json{{"message", "hi"}}.dump(), false},
  };
  // Each case more often than there are connections: a connection that kept
  // its slot would leave none for the later ones.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const RawReply reply = exchange(host_->port(), c.target, c.body);
      EXPECT_EQ(reply.status, 500) << reply.body;
      EXPECT_TRUE(reply.closed);
      // A well-formed head: every field on a line of its own.
      EXPECT_TRUE(std::regex_search(reply.head, std::regex("\r\nX-Request-Id: [0-9a-f]{16}\r\n")))
          << reply.head;
      EXPECT_NE(reply.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
          << reply.head;
      EXPECT_NE(
          reply.head.find("\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n"),
          std::string::npos)
          << reply.head;
      const json doc = json::parse(reply.body, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << reply.body;
      if (c.openai) {
        EXPECT_EQ(doc["error"]["type"], "server_error") << reply.body;
      } else {
        EXPECT_TRUE(doc["error"].is_string()) << reply.body;
      }
    }
  }

  // Both connections of the limit at once, each answered.
  RawConnection first(host_->port());
  RawConnection second(host_->port());
  for (RawConnection* connection : {&first, &second}) {
    connection->send_text("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  for (RawConnection* connection : {&first, &second}) {
    const std::string answer = connection->read_some(10'000ms);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  }
  const Reply fine = host_->chat("fine", "small", "still here");
  EXPECT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(fine.doc.value("answer", ""), "ok: still here");
  EXPECT_EQ(host_->process().wait_for_exit(0s), -1) << "the host ended";
  host_->sync_log();
  // Six of the nine failed where nothing awaited them.
  const std::string told = host_->log_lines_with("failed before it was answered: told 500");
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 6) << host_->process().err();
}

}  // namespace
}  // namespace chat_host_e2e
