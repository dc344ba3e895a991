// End-to-end test of vora_chat_host: starts the built program on a free
// loopback port with a configuration in a temporary directory, talks to it
// over real HTTP, stops it with SIGTERM, and finally checks that no credential
// appeared in any log line or answer.
//
// The steps share one running host and run in the order they are written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

// A fixture shared by the whole suite starts one host process, learns its port from standard
// output and its readiness from standard error, and then sends HTTP requests to it. A reader
// thread gathers both output streams under a mutex, and waiting methods sleep on a condition
// variable until the text they want arrives or both streams end. Request helpers record each
// answer body, which the last test searches together with the logs. The tests change the host's
// state, its configuration file and its documents, so later ones rely on what earlier ones did:
// they need definition order, which is GoogleTest's default, and cannot be filtered or shuffled
// freely.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kTestData = CHAT_HOST_TEST_DATA;

// Each character takes a random number modulo 16 as an index into the digits, so 10 gives "a". The
// length counts hex digits, not bytes: 24 digits carry 96 bits.
std::string random_hex(std::size_t length) {
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += "0123456789abcdef"[device() % 16];
  return out;
}

// Overwriting is required because the tests replace config.json in place while the host keeps
// using the same path; without the option, copy_file reports an existing target as an error.
void copy_over(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void write_file(const fs::path& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so a request sent next finds the complete text on disk.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The host as a child process, with its standard output and error collected
// by a reader thread.
class HostProcess {
 public:
  // args[0] has to be a path to the program, since posix_spawn does not search PATH. env replaces
  // the child's environment entirely; nothing is inherited beyond what the caller lists.
  HostProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child runs these actions in the order they are added: first its output and error are
    // pointed at the pipes' write ends, then the read ends, which only the parent uses, are
    // closed.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

    std::vector<char*> argv;
    // The arrays hold pointers into the caller's strings, which stay alive until posix_spawn
    // returns. Both arrays must end in a null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write ends. While it held one, the reader would never see end
    // of file, closed_ would never reach 2, and joining the reader would hang.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc). The
    // destructor does not run when a constructor throws, so the read ends are closed here by hand.
    if (rc != 0) {
      close(out_pipe[0]);
      close(err_pipe[0]);
      throw std::runtime_error(std::string("cannot start the host: ") + std::strerror(rc));
    }
    reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_output(out, err); });
  }

  ~HostProcess() {
    // A child that was not yet reaped is killed and waited for, so no zombie is left. This comes
    // before the join because the reader ends only at end of file on both pipes, which a running
    // host would hold back.
    if (!exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The port of the "listening on 127.0.0.1:PORT" line, or 0 when none came in time.
  int wait_for_port(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    const std::string marker = "listening on 127.0.0.1:";
    int port = 0;
    changed_.wait_for(lock, timeout, [&] {
      const auto at = out_.find(marker);
      if (at != std::string::npos && out_.find('\n', at) != std::string::npos) {
        port = std::stoi(out_.substr(at + marker.size()));
        return true;
      }
      // Once both streams have ended no port can arrive any more, so a host that dies at start-up
      // ends the wait early, with port still 0.
      return closed_ == 2;
    });
    return port;
  }

  // True once the host's standard error holds `text`; false after `timeout`.
  // Standard output and error are two pipes, so a line on one says nothing
  // about how much of the other has been read.
  bool wait_for_log(const std::string& text, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // The wait also ends when both streams close, so its result alone does not prove that the text
    // came; the second search, still under the lock, decides.
    return changed_.wait_for(lock, timeout, [&] {
      return err_.find(text) != std::string::npos || closed_ == 2;
    }) && err_.find(text) != std::string::npos;
  }

  void signal(int number) { kill(pid_, number); }

  // The exit status, or -1 when the process is still running after `timeout`.
  int wait_for_exit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child is running and its pid once it has ended.
      // That successful call also reaps the child, so it can happen only once.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Records that the pid is reaped. The system may give the number to another process, which
        // the destructor must not kill.
        exited_ = true;
        // Joining here means that both streams have been read to their end, so after a result
        // other than -1, err() and out() are complete and need no further waiting.
        if (reader_.joinable()) reader_.join();
        // Death by a signal is reported the way a shell does it: SIGTERM is 15 and gives 143. It
        // can therefore not be mistaken for a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Returns a copy made under the lock, since the reader may append to err_, and move its storage,
  // at any moment.
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }

 private:
  // Runs on the reader thread and owns both read ends. One poll serves both pipes, so the host
  // cannot block on a full error pipe while the test waits for output, or the reverse.
  void read_output(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
      if (poll(fds, 2, 1000) < 0) break;
      for (auto& fd : fds) {
        // A hang-up counts as readable: the read then returns the remaining data first and 0 at
        // the end. When poll merely times out after a second, no events are set and the loop goes
        // round again.
        if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        // The read happens before the lock is taken, so tests that look at the collected text are
        // not held up by it.
        const ssize_t n = read(fd.fd, buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          close(fd.fd);
          // poll ignores entries with a negative descriptor, so the finished stream drops out
          // while the other one is still read.
          fd.fd = -1;
          --open;
          ++closed_;
        } else {
          (fd.fd == out ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        }
        // Waiters are woken for end of file as well as for new text, because their predicates also
        // give up when closed_ reaches 2.
        changed_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  // Number of streams that have ended, 0 to 2, guarded by mutex_ like the two texts.
  int closed_ = 0;
};

// The answer to one request. If the exchange failed, status stays 0, body is empty and doc is
// null, so a test that checks the status first reports the failure clearly.
struct Reply {
  int status = 0;
  std::string body;
  json doc;  // the body as JSON, null when it is not JSON
  std::string header(http::field field) const {
    return headers.count(field) ? headers.at(field) : "";
  }
  // Keyed by Beast's field enum, so a repeated field keeps its last value, and all names Beast
  // does not know share the single key "unknown".
  std::map<http::field, std::string> headers;
};

// A raw loopback connection, for steps that need control over what is sent when.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is kept as a result, not thrown, because the shutdown test expects one.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { close(fd_); }
  bool connected() const { return connected_; }
  void send_text(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
      // end the whole test program. send may take only part of the text, so the loop continues
      // from where it stopped.
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // What arrives first, waiting at most `timeout`.
  std::string read_some(std::chrono::milliseconds timeout) {
    // An empty result stands for a timeout, a closed connection and an error alike. One recv is
    // enough for a short reply, but nothing here joins a reply that arrives in pieces.
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Everything received until the peer closes, or until `timeout`; `closed`
  // tells which.
  std::string read_until_closed(std::chrono::milliseconds timeout, bool& closed) {
    std::string data;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{fd_, POLLIN, 0};
      // Polling in slices of 50 ms lets the loop check its deadline even when nothing arrives.
      if (poll(&fd, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // A reset counts as closed just like an orderly end, since recv returns -1 for the one and 0
      // for the other.
      if (n <= 0) {
        closed = true;
        break;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// GoogleTest makes a new fixture object for each test, so everything the steps share, from the
// process to the collected answers, is static.
class ChatHostEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The random suffix keeps runs at the same time apart, and the random secrets make sure that a
    // match in the final search can only stem from this run.
    dir_ = fs::temp_directory_path() / ("vora_chat_host_e2e_" + random_hex(12));
    fs::create_directories(dir_);
    env_secret_ = "env-secret-" + random_hex(24);
    file_secret_ = "file-secret-" + random_hex(24);
    copy_over(kTestData / "e2e_config.json", config_path());
    write_file(dir_ / "e2e.key", file_secret_ + "\n");

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // Variables with this prefix are dropped from the inherited environment, so
      // VORA_E2E_UNSET_VARIABLE is truly unset and VORA_E2E_SECRET appears once, with this run's
      // value.
      if (entry.rfind("VORA_E2E_", 0) != 0) env.push_back(entry);
    }
    env.push_back("VORA_E2E_SECRET=" + env_secret_);
    host_ = std::make_unique<HostProcess>(
        std::vector<std::string>{CHAT_HOST_BINARY, "--config", config_path().string(), "--port",
                                 "0"},
        env);
    // Port 0 on the command line lets the system choose, so the real number has to be read back
    // from the host. A result of 0 here means that it did not start, which SetUp turns into a
    // failure of each test.
    port_ = host_->wait_for_port(30s);
    // Everything the host logged during start-up comes before this line.
    if (!host_->wait_for_log("Serving HTTP on 127.0.0.1:", 30s)) port_ = 0;
  }

  static void TearDownTestSuite() {
    // The host is stopped before its directory is removed. The error_code overload keeps a failed
    // removal from throwing out of the teardown.
    host_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void SetUp() override {
    ASSERT_NE(port_, 0) << "the host did not start; its log:\n" << host_->err();
  }

  static fs::path config_path() { return dir_ / "config.json"; }

  // One request on a connection of its own; every answer is kept for the
  // final secret check.
  static Reply request(http::verb method, const std::string& target, const std::string& body = "") {
    asio::io_context io;
    Reply reply;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          beast::tcp_stream stream(io);
          // One deadline covers connecting, writing and reading together, because it is not set
          // again between the steps.
          stream.expires_after(20s);
          const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                                 static_cast<unsigned short>(port_));
          co_await stream.async_connect(endpoint, asio::use_awaitable);
          http::request<http::string_body> req{method, target, 11};
          req.set(http::field::host, "127.0.0.1");
          if (!body.empty()) req.set(http::field::content_type, "application/json");
          req.body() = body;
          // Asks the host to close after answering, so no connection from an earlier request
          // lingers into the shutdown test. prepare_payload then derives Content-Length from the
          // body, which must be set before it.
          req.keep_alive(false);
          req.prepare_payload();
          co_await http::async_write(stream, req, asio::use_awaitable);
          beast::flat_buffer buffer;
          http::response<http::string_body> res;
          co_await http::async_read(stream, buffer, res, asio::use_awaitable);
          reply.status = static_cast<int>(res.result_int());
          reply.body = res.body();
          for (const auto& field : res) reply.headers[field.name()] = std::string(field.value());
        },
        [](std::exception_ptr error) {
          // Rethrowing in the completion handler carries the coroutine's exception out of
          // io.run(), where it becomes a test failure. The run also blocks until the coroutine is
          // done, which keeps its references to the locals valid.
          if (error) std::rethrow_exception(error);
        });
    try {
      io.run();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "request " << target << " failed: " << e.what();
    }
    // With exceptions turned off, the parser returns a discarded value for text that is not JSON;
    // it is turned into null so that callers have one case to test.
    reply.doc = json::parse(reply.body, nullptr, false);
    if (reply.doc.is_discarded()) reply.doc = nullptr;
    answers_.push_back(reply.body);
    return reply;
  }

  static Reply chat(const std::string& chatbot, const std::string& model,
                    const std::string& message) {
    return request(http::verb::post, "/chatbots/" + chatbot + "/models/" + model + "/chat",
                   json{{"message", message}}.dump());
  }

  // {model id: cached} of one chatbot in GET /chatbots, empty when it is not listed.
  static std::map<std::string, bool> models_of(const json& listing, const std::string& chatbot) {
    std::map<std::string, bool> models;
    for (const auto& entry : listing.at("chatbots")) {
      if (entry.at("id") != chatbot) continue;
      for (const auto& model : entry.at("models")) models[model.at("id")] = model.at("cached");
    }
    return models;
  }
  // Returns null for a chatbot that is not listed. Calling at() on that throws, so a test that
  // expects an entry fails instead of passing quietly.
  static json entry_of(const json& listing, const std::string& chatbot) {
    for (const auto& entry : listing.at("chatbots")) {
      if (entry.at("id") == chatbot) return entry;
    }
    return nullptr;
  }

  // Waits until every line the host has logged so far has been read: a chat
  // with an unknown chatbot logs a line naming it, and the log is one pipe.
  static void sync_log() {
    static int round = 0;
    // A new model name for each call keeps a line from an earlier call from satisfying the wait.
    // The closing backtick in the search text also keeps "sync-1" from matching "sync-10".
    const std::string model = "sync-" + std::to_string(++round);
    chat("log-sync", model, "sync");
    ASSERT_TRUE(host_->wait_for_log("chatbot `log-sync` model `" + model + "`", 10s));
  }

  static std::string log_lines_with(const std::string& needle) {
    std::string out;
    const std::string log = host_->err();
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      // A last line without a newline is included too, ending at the end of the text.
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      if (line.find(needle) != std::string::npos) out += line + "\n";
      start = end + 1;
    }
    return out;
  }

  static inline fs::path dir_;
  static inline std::string env_secret_;
  static inline std::string file_secret_;
  static inline std::unique_ptr<HostProcess> host_;
  static inline int port_ = 0;
  static inline std::vector<std::string> answers_;
};

TEST_F(ChatHostEndToEnd, StartsWithWarningsForWhatIsMissing) {
  // No extra wait is needed: the set-up already waited for the "Serving HTTP" line, and these
  // warnings precede it in the same stream.
  const std::string log = host_->err();
  EXPECT_NE(log.find("Pipeline config not found for chatbot `nopipe`"), std::string::npos) << log;
  EXPECT_NE(log.find("Credential variable `VORA_E2E_UNSET_VARIABLE` is not set"), std::string::npos)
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
  EXPECT_TRUE(entry_of(listing, "nopipe").at("pipeline_type").is_null());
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
  // The pipeline finds the expression in the message, has the calculator evaluate 6 * (3 + 4) to
  // 42, and builds the text "6 * (3 + 4) = 42. ", which the answer shows ahead of the message.
  // Without an expression that text is empty, as in the "hello" chats below.
  const Reply reply = chat("helpdesk", "fast", "What is 6 * (3 + 4)?");
  ASSERT_EQ(reply.status, 200) << reply.body;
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
  sync_log();
  // Checking that a line is absent means something only after sync_log has made sure that
  // everything logged up to now was read.
  EXPECT_EQ(log_lines_with("Pipeline not found for chatbot `helpdesk`"), "");
  EXPECT_EQ(log_lines_with("Pipeline not found for chatbot `docs`"), "");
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
  const Reply wrong_method = request(http::verb::get, "/admin/reload");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header(http::field::allow), "POST");
}

TEST_F(ChatHostEndToEnd, MissRebuildsThePipelineOnceItCanBeBuilt) {
  // Configured, but its documents file is still missing: the rebuild fails.
  const Reply before = chat("kb", "kb-small", "When does Aurora ship?");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.doc.at("error"),
            "Pipeline for chatbot `kb` model `kb-small` not found and could not be rebuilt");

  // Supplying the file is the only change between the two chats; there is no reload, so the second
  // chat itself must trigger the rebuild.
  copy_over(kTestData / "e2e_kb_documents.json", dir_ / "kb_docs.json");
  const Reply after = chat("kb", "kb-small", "When does Aurora ship?");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.doc.at("answer"),
            "From \"Project Aurora\": Project Aurora ships the new billing engine in March.");
  EXPECT_TRUE(
      host_->wait_for_log("Successfully rebuilt pipeline for chatbot `kb` model `kb-small`", 10s));

  // Only the pipeline asked for was rebuilt.
  const Reply listing = request(http::verb::get, "/chatbots");
  EXPECT_EQ(models_of(listing.doc, "kb"),
            (std::map<std::string, bool>{{"kb-small", true}, {"kb-large", false}}));
}

TEST_F(ChatHostEndToEnd, RefusesMalformedAndOversizedBodies) {
  const std::string target = "/chatbots/helpdesk/models/fast/chat";
  // The closing brace is left out on purpose, which makes the JSON incomplete.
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

  const Reply oversized =
      request(http::verb::post, target, json{{"message", std::string(200 * 1024, 'x')}}.dump());
  EXPECT_EQ(oversized.status, 413);
  EXPECT_EQ(oversized.doc.at("error"), "the request body is larger than 65536 bytes");
}

// From here on "docs" and the model "careful" are gone and "helpdesk" answers as v2, so tests that
// need the first configuration must stand above this one.
TEST_F(ChatHostEndToEnd, ReloadCreatesUpdatesAndDeletesByDifference) {
  copy_over(kTestData / "e2e_config_reloaded.json", config_path());
  const Reply reload = request(http::verb::post, "/admin/reload");
  ASSERT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(reload.doc.at("created"), json::array({"newbot"}));
  EXPECT_EQ(reload.doc.at("updated"), json::array({"helpdesk"}));
  EXPECT_EQ(reload.doc.at("deleted"), json::array({"docs"}));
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

  EXPECT_EQ(chat("helpdesk", "fast", "hi").doc.at("answer"), "desk v2 [fast-1 t=0.1] re: hi");
  EXPECT_EQ(chat("helpdesk", "turbo", "hi").doc.at("details").at("credentials"), "configured");
  EXPECT_EQ(chat("helpdesk", "careful", "hi").status, 404);
  EXPECT_EQ(chat("docs", "top1", "vacation").status, 404);
  EXPECT_EQ(chat("newbot", "nb-2", "you").doc.at("answer"), "newbot [nb-2] says hello to: you");
}

// Tries two kinds of bad configuration: text that is not valid JSON, and valid JSON that lacks a
// required setting. The file on disk stays bad afterwards, so a later test that reloads has to
// write a good one first.
TEST_F(ChatHostEndToEnd, BrokenReloadChangesNothingAndSaysWhy) {
  const std::string before = request(http::verb::get, "/chatbots").body;

  write_file(config_path(), "{\n  \"chatbots\": {\n    \"helpdesk\": \n");
  const Reply invalid = request(http::verb::post, "/admin/reload");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_NE(invalid.doc.at("error").get<std::string>().find(
                "configuration not reloaded: " + config_path().string() + ": invalid JSON at line"),
            std::string::npos)
      << invalid.body;

  copy_over(kTestData / "e2e_config_missing_key.json", config_path());
  const Reply missing = request(http::verb::post, "/admin/reload");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.doc.at("error").get<std::string>().find(
                "chatbot `newbot`: pipeline.lmrp_catalogs must be present"),
            std::string::npos)
      << missing.body;

  // The whole listing is compared as text, so any change in chatbots, models or cached flags would
  // show.
  EXPECT_EQ(request(http::verb::get, "/chatbots").body, before);
}

TEST_F(ChatHostEndToEnd, SigtermStopsAcceptingFinishesRequestsAndCleansUp) {
  // This connection never sends a byte; it stands for a client that the host must disconnect by
  // itself when it shuts down.
  RawConnection idle(port_);
  ASSERT_TRUE(idle.connected());
  // A request in progress when the signal arrives: its header is sent, and the
  // host's "100 Continue" shows that it has read it; the body follows later.
  const std::string body = R"({"message": "What is 2 + 2?"})";
  RawConnection in_flight(port_);
  ASSERT_TRUE(in_flight.connected());
  in_flight.send_text(
      "POST /chatbots/helpdesk/models/fast/chat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // rfind with position 0 matches only at the start of the text, so the result is 0 for a match
  // and npos otherwise.
  ASSERT_EQ(in_flight.read_some(10s).rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);

  host_->signal(SIGTERM);

  bool closed = false;
  // Seeing the idle connection close shows that the host has acted on the signal. Without this
  // wait, the connection attempt below could get in before the signal was handled.
  idle.read_until_closed(10s, closed);
  EXPECT_TRUE(closed) << "the idle connection was not closed";
  EXPECT_FALSE(RawConnection(port_).connected()) << "still accepting after SIGTERM";

  // The body goes out only after the listener is closed, so the answer proves that a request
  // already begun is still carried through.
  in_flight.send_text(body);
  const std::string response = in_flight.read_until_closed(10s, closed);
  // This exchange bypasses request(), so its answer, headers included, is added by hand for the
  // final search.
  answers_.push_back(response);
  EXPECT_TRUE(closed);
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("Connection: close"), std::string::npos) << response;
  EXPECT_NE(response.find("2 + 2 = 4."), std::string::npos) << response;

  // An exit status of 0 means that the host caught the signal; being killed by it would give 143.
  // The log is complete after this call, so it can be searched directly.
  EXPECT_EQ(host_->wait_for_exit(30s), 0) << host_->err();
  const std::string log = host_->err();
  EXPECT_NE(log.find("Received SIGTERM"), std::string::npos) << log;
  EXPECT_NE(log.find("Template plugin cleaned up"), std::string::npos) << log;
  EXPECT_NE(log.find("Retrieval plugin cleaned up"), std::string::npos) << log;
  EXPECT_NE(log.find("Plugin cleanup ran; exiting"), std::string::npos) << log;
}

// Has to stay last, so that it covers the shutdown output and the answers of all tests above. The
// process is gone, but host_ still holds its collected text until the suite is torn down.
TEST_F(ChatHostEndToEnd, NoCredentialInAnyLogLineOrAnswer) {
  // Empty collections would let the searches below pass without checking anything.
  ASSERT_FALSE(answers_.empty());
  const std::string log = host_->err() + host_->out();
  ASSERT_FALSE(log.empty());
  if (std::getenv("CHAT_HOST_E2E_SHOW_LOG") != nullptr) std::cout << log;
  for (const std::string& secret : {env_secret_, file_secret_}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a log line holds a credential";
    for (const std::string& answer : answers_) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << "an answer holds a credential";
    }
  }
}

}  // namespace
