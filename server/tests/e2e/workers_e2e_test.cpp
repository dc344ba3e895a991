// End-to-end tests of --workers: several processes of the built host on one
// loopback port, told apart by the `worker` label of their metrics and by the
// supervisor's log lines that name each worker's pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace {

using namespace chat_host_e2e;

const std::string kChatTarget = "/chatbots/helpdesk/models/demo-fast/chat";
constexpr int kWorkers = 3;

// Whether `predicate` comes true within `timeout`, asked every 50 ms.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// True when no process `pid` runs any more; one that has ended but is not yet
// reaped by whoever adopted it counts as ended.
bool gone(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto state = text.rfind(')');
  return state != std::string::npos && text.size() > state + 2 && text[state + 2] == 'Z';
}

// Every "Worker k (pid p) started" line of the supervisor: (k, p), in order.
std::vector<std::pair<int, pid_t>> started_workers(const std::string& log) {
  static const std::regex line(R"(\[chat_host\.supervisor\] Worker (\d+) \(pid (\d+)\) started)");
  std::vector<std::pair<int, pid_t>> workers;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    workers.emplace_back(std::stoi((*it)[1]), static_cast<pid_t>(std::stol((*it)[2])));
  }
  return workers;
}

// The worker that answered a GET /metrics and the chatbots it has configured.
struct Scrape {
  std::string worker;
  int chatbots = -1;
};

Scrape scrape(int port) {
  static const std::regex gauge(R"re(\nvora_chatbots_configured\{worker="(\d+)"\} (\d+)\n)re");
  const Reply reply = http_request(port, http::verb::get, "/metrics");
  std::smatch found;
  Scrape result;
  if (reply.status == 200 && std::regex_search(reply.body, found, gauge)) {
    result.worker = found[1];
    result.chatbots = std::stoi(found[2]);
  }
  return result;
}

// Scrapes until every worker has answered with `chatbots` configured (any
// count when negative), at most `tries` times; the workers seen so.
std::set<std::string> workers_with(int port, int chatbots, int tries) {
  std::set<std::string> seen;
  for (int i = 0; i < tries && seen.size() < kWorkers; ++i) {
    const Scrape s = scrape(port);
    if (!s.worker.empty() && (chatbots < 0 || s.chatbots == chatbots)) seen.insert(s.worker);
  }
  return seen;
}

const std::set<std::string> kAll = {"1", "2", "3"};

// Three workers on the default configuration, in a file of their own.
class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    write_default_config(config());
    // A chatbot copied from helpdesk is new, and a reload refuses a new
    // chatbot whose credential is missing.
    host_ = std::make_unique<TestHost>(
        config(), std::vector<std::string>{"VORA_DEMO_API_KEY=demo-" + random_hex(16)},
        std::vector<std::string>{"--workers", "3"});
    ASSERT_TRUE(host_->started()) << log();
    ASSERT_TRUE(process().wait_for_log("All 3 workers are ready", 30s)) << log();
  }

  fs::path config() const { return dir_ / "config.json"; }
  HostProcess& process() { return host_->process(); }
  std::string log() { return process().err(); }
  int port() const { return host_->port(); }

  // The lines where a worker logged a SIGHUP reload that created `chatbot`,
  // by worker label.
  std::set<std::string> reloaded_by_signal(const std::string& chatbot) {
    static const std::regex label(R"(\[worker (\d+) pid \d+\])");
    std::set<std::string> workers;
    const std::string lines = lines_with(log(), "Reload on SIGHUP: 200");
    for (std::size_t start = 0, end; start < lines.size(); start = end + 1) {
      end = lines.find('\n', start);
      const std::string line = lines.substr(start, end - start);
      std::smatch found;
      if (line.find("\"created\":[\"" + chatbot + "\"]") != std::string::npos &&
          std::regex_search(line, found, label)) {
        workers.insert(found[1]);
      }
    }
    return workers;
  }

  void add_chatbot(const std::string& id) {
    json doc = read_json(config());
    doc["chatbots"][id] = doc["chatbots"]["helpdesk"];
    write_json(config(), doc);
  }

  TempDir dir_{"vora_chat_host_workers_"};
  std::unique_ptr<TestHost> host_;
};

TEST_F(Workers, ShareOnePortAndEachAnswersChats) {
  // One line on standard output, with the port the kernel picked, once.
  EXPECT_EQ(process().out(), "listening on 127.0.0.1:" + std::to_string(port()) + "\n");
  std::set<std::string> answered;
  for (int i = 0; i < 300 && answered.size() < kWorkers; ++i) {
    const Reply chat = host_->chat("helpdesk", "demo-fast", "What is 6 * (3 + 4)?");
    ASSERT_EQ(chat.status, 200) << chat.body;
    EXPECT_EQ(chat.doc.at("chatbot"), "helpdesk");
    // The chat counts in the metrics of the worker that answered it.
    const Reply metrics = http_request(port(), http::verb::get, "/metrics");
    std::smatch found;
    static const std::regex chats(
        R"re(\nhttp_requests_total\{worker="(\d+)",route="/chatbots/\{chatbot\}/models/\{model\}/chat",method="POST",status="200"\} \d+\n)re");
    for (auto it = std::sregex_iterator(metrics.body.begin(), metrics.body.end(), chats);
         it != std::sregex_iterator(); ++it) {
      answered.insert((*it)[1]);
    }
  }
  EXPECT_EQ(answered, kAll);
  EXPECT_EQ(http_request(port(), http::verb::get, "/readyz").status, 200);
}

TEST_F(Workers, SighupAndTheReloadRouteReachEveryWorker) {
  const int before = scrape(port()).chatbots;
  ASSERT_GT(before, 0);

  add_chatbot("hupbot");
  process().signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return reloaded_by_signal("hupbot") == kAll; }, 30s)) << log();
  EXPECT_EQ(workers_with(port(), before + 1, 300), kAll);

  // The route reloads the worker that answers; the supervisor has the others
  // reload through SIGHUP.
  add_chatbot("routebot");
  const Reply reload = host_->reload();
  ASSERT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(reload.doc.at("created"), json::array({"routebot"}));
  EXPECT_TRUE(
      eventually([&] { return reloaded_by_signal("routebot").size() == kWorkers - 1; }, 30s))
      << log();
  EXPECT_EQ(workers_with(port(), before + 2, 300), kAll);
}

TEST_F(Workers, AKilledWorkerIsReplacedAndSigtermStopsEveryOne) {
  const auto first = started_workers(log());
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kWorkers)) << log();
  const pid_t killed = first[1].second;
  ASSERT_EQ(first[1].first, 2);
  kill(killed, SIGKILL);

  pid_t replacement = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = started_workers(log());
        if (now.size() <= first.size() || now.back().first != 2) return false;
        replacement = now.back().second;
        return process().err().find("Worker 2 (pid " + std::to_string(replacement) +
                                    ") is ready") != std::string::npos;
      },
      30s))
      << log();
  EXPECT_NE(log().find("Worker 2 (pid " + std::to_string(killed) + ") was killed by signal 9"),
            std::string::npos)
      << log();
  EXPECT_NE(replacement, killed);
  EXPECT_EQ(workers_with(port(), -1, 300), kAll);

  process().signal(SIGTERM);
  EXPECT_EQ(process().wait_for_exit(60s), 0) << log();
  for (const auto& [index, pid] : started_workers(log())) {
    EXPECT_TRUE(gone(pid)) << "worker " << index << " (pid " << pid << ") is still running";
  }
  // Each of the three running then drained and cleaned up.
  const std::string cleanups = lines_with(log(), "Plugin cleanup ran; exiting");
  EXPECT_EQ(std::count(cleanups.begin(), cleanups.end(), '\n'), kWorkers) << log();
  EXPECT_NE(log().find("All workers stopped; exiting"), std::string::npos) << log();
}

TEST_F(Workers, NoWorkerOutlivesTheSupervisor) {
  const auto workers = started_workers(log());
  ASSERT_EQ(workers.size(), static_cast<std::size_t>(kWorkers)) << log();
  process().signal(SIGKILL);
  EXPECT_EQ(process().wait_for_exit(30s), 128 + SIGKILL);
  for (const auto& [index, pid] : workers) {
    EXPECT_TRUE(eventually([pid = pid] { return gone(pid); }, 30s))
        << "worker " << index << " (pid " << pid << ") outlived the supervisor";
  }
}

TEST(WorkersStartUp, APortInUseIsOneLineAndNoWorkerStarts) {
  struct PortCase {
    std::vector<std::string> first_args;
  };
  // Taken by a single host, and by another host's workers: SO_REUSEPORT must
  // not quietly join them.
  const std::vector<PortCase> cases = {{{}}, {{"--workers", "2"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_args.empty() ? "single host" : "workers");
    const TempDir dir("vora_chat_host_workers_port_");
    write_default_config(dir / "config.json");
    TestHost first(dir / "config.json", {}, c.first_args);
    ASSERT_TRUE(first.started()) << first.process().err();
    HostProcess second({CHAT_HOST_BINARY, "--port", std::to_string(first.port()), "--workers", "3"},
                       child_environment({}));
    EXPECT_EQ(second.wait_for_exit(30s), 1);
    EXPECT_NE(second.err().find("vora_chat_host: cannot listen on 127.0.0.1:" +
                                std::to_string(first.port()) + ": Address already in use\n"),
              std::string::npos)
        << second.err();
    EXPECT_TRUE(started_workers(second.err()).empty()) << second.err();
    EXPECT_EQ(second.out(), "");
    first.process().signal(SIGTERM);
    EXPECT_EQ(first.process().wait_for_exit(30s), 0);
  }
}

TEST(WorkersStartUp, AConfigurationThatCannotStartStopsTheHost) {
  const TempDir dir("vora_chat_host_workers_broken_");
  write_file(dir / "config.json", "{\"chatbots\": ");
  HostProcess host({CHAT_HOST_BINARY, "--port", "0", "--workers", "3", "--config",
                    (dir / "config.json").string()},
                   child_environment({}));
  EXPECT_EQ(host.wait_for_exit(60s), 1) << host.err();
  EXPECT_NE(host.err().find("Cannot start: "), std::string::npos) << host.err();
  EXPECT_NE(host.err().find("while the host was starting"), std::string::npos) << host.err();
  for (const auto& [index, pid] : started_workers(host.err())) {
    EXPECT_TRUE(gone(pid)) << "worker " << index << " (pid " << pid << ") is still running";
  }
}

}  // namespace
