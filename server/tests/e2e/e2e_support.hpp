// What the end-to-end tests of vora_chat_host share: the built host as a child
// process on a free loopback port, an HTTP client for it, temporary files, and
// the check that no credential ever shows up in a log line or an answer.
//
// Each test binary includes this once; everything here is inline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace chat_host_e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string random_hex(std::size_t length) {
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += "0123456789abcdef"[device() % 16];
  return out;
}

inline void copy_over(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return json::parse(in);
}

inline void write_json(const fs::path& path, const json& doc) { write_file(path, doc.dump(2)); }

// The lines of `text` that hold `needle`, each followed by a newline.
inline std::string lines_with(const std::string& text, const std::string& needle) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out += line + "\n";
    start = end + 1;
  }
  return out;
}

// The "plugin_modules" of a configuration that uses all of the host's own
// modules. Relative entries not found beside the configuration are looked up
// beside the host's executable, where these are built.
// A template chatbot's pipeline that answers "Local answer to MESSAGE" with
// one model, `small`: for tests that need a chatbot calling no model.
inline json local_template_pipeline() {
  return {{"type", "template"},
          {"config",
           {{"pipeline_preset_id", "local-v1"},
            {"assistant_name", "Local"},
            {"prompt_template",
             {{"system", "-"}, {"user", "{message}"}, {"answer", "Local answer to {message}"}}},
            {"supported_models", {{"small", {{"model_id", "small"}, {"name", "local-small"}}}}}}},
          {"prompt_builder_catalogs", nullptr},
          {"lmrp_catalogs", nullptr}};
}

inline json host_modules() {
  return json::array({"template_chat_plugin.so", "retrieval_chat_plugin.so",
                      "openai_chat_plugin.so", "calculator_tool.so"});
}

// A fresh directory under the system's temporary directory, this user's
// alone as a data directory should be, removed with everything in it when the
// object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix)
      : path_(fs::temp_directory_path() / (prefix + random_hex(12))) {
    fs::create_directories(path_);
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Where hosts of this test process keep conversations unless a test says
// otherwise: a directory of its own, removed at exit, never the user's.
inline const fs::path& scratch_data_dir() {
  static const TempDir dir("vora_e2e_data_");
  return dir.path();
}

// This process's environment without any VORA_ variable, so what a developer
// has set in the shell does not change what the host under test does, plus
// VORA_DATA_DIR (the scratch directory) and `assignments` ("NAME=value").
inline std::vector<std::string> child_environment(const std::vector<std::string>& assignments) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("VORA_", 0) != 0) env.push_back(entry);
  }
  env.push_back("VORA_DATA_DIR=" + scratch_data_dir().string());
  env.insert(env.end(), assignments.begin(), assignments.end());
  return env;
}

// The host as a child process, with its standard output and error collected
// by a reader thread. Killed by its pid when the object goes and it has not
// exited yet.
class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    if (pipe(err_pipe) != 0) {
      close(out_pipe[0]);
      close(out_pipe[1]);
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
      close(out_pipe[0]);
      close(err_pipe[0]);
      throw std::runtime_error(std::string("cannot start the host: ") + std::strerror(rc));
    }
    reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_output(out, err); });
  }

  ~HostProcess() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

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
      return closed_ == 2;
    });
    return port;
  }

  // True once the host's standard error holds `text`; false after `timeout`.
  // Standard output and error are two pipes, so a line on one says nothing
  // about how much of the other has been read.
  bool wait_for_log(const std::string& text, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return err_.find(text) != std::string::npos || closed_ == 2;
    }) && err_.find(text) != std::string::npos;
  }

  void signal(int number) { kill(pid_, number); }

  // The exit status, or -1 when the process is still running after `timeout`.
  int wait_for_exit(std::chrono::seconds timeout) {
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        if (reader_.joinable()) reader_.join();
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }

 private:
  void read_output(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
      if (poll(fds, 2, 1000) < 0) break;
      for (auto& fd : fds) {
        if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(fd.fd, buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          close(fd.fd);
          fd.fd = -1;
          --open;
          ++closed_;
        } else {
          (fd.fd == out ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int closed_ = 0;
};

struct Reply {
  int status = 0;
  std::string body;
  json doc;  // the body as JSON, null when it is not JSON
  std::map<http::field, std::string> headers;
  std::map<std::string, std::string> named;  // every header by its name in lower case

  std::string header(std::string name) const {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return named.count(name) ? named.at(name) : "";
  }

  std::string header(http::field field) const {
    return headers.count(field) ? headers.at(field) : "";
  }
  // The "error" member of a JSON body, empty when there is none.
  std::string error() const {
    return doc.is_object() && doc.contains("error") && doc.at("error").is_string()
               ? doc.at("error").get<std::string>()
               : std::string();
  }
};

using Headers = std::vector<std::pair<http::field, std::string>>;

// The header that admin routes require.
inline Headers bearer(const std::string& token) {
  return {{http::field::authorization, "Bearer " + token}};
}

// One request to 127.0.0.1:`port` on a connection of its own. A transport
// failure is a test failure and gives a Reply with status 0.
inline Reply http_request(int port, http::verb method, const std::string& target,
                          const std::string& body = "", const Headers& headers = {}) {
  asio::io_context io;
  Reply reply;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        beast::tcp_stream stream(io);
        stream.expires_after(20s);
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                               static_cast<unsigned short>(port));
        co_await stream.async_connect(endpoint, asio::use_awaitable);
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "127.0.0.1");
        for (const auto& [field, value] : headers) req.set(field, value);
        if (!body.empty()) req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.keep_alive(false);
        req.prepare_payload();
        co_await http::async_write(stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, asio::use_awaitable);
        reply.status = static_cast<int>(res.result_int());
        reply.body = res.body();
        for (const auto& field : res) {
          reply.headers[field.name()] = std::string(field.value());
          std::string name(field.name_string());
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          reply.named[name] = std::string(field.value());
        }
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  try {
    io.run();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "request " << target << " failed: " << e.what();
  }
  reply.doc = json::parse(reply.body, nullptr, false);
  if (reply.doc.is_discarded()) reply.doc = nullptr;
  return reply;
}

// A raw loopback connection, for steps that need control over what is sent when.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void send_text(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // What arrives first, waiting at most `timeout`.
  std::string read_some(std::chrono::milliseconds timeout) {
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
      if (poll(&fd, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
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

// The embedded default configuration, written to `path`.
inline void write_default_config(const fs::path& path) {
  HostProcess printer({CHAT_HOST_BINARY, "--print-default-config"}, child_environment({}));
  ASSERT_EQ(printer.wait_for_exit(30s), 0);
  write_file(path, printer.out());
}

// A running host with its own admin token, started on `--port 0` with the
// given configuration. Every answer it gives through this object is kept, for
// the final check that no credential appeared in one.
class TestHost {
 public:
  // `env` holds "NAME=value" assignments added to the inherited environment
  // (without its VORA_ variables); VORA_ADMIN_TOKEN is set here.
  TestHost(const fs::path& config, const std::vector<std::string>& env,
           const std::vector<std::string>& extra_args = {})
      : admin_token_("admin-" + random_hex(32)) {
    std::vector<std::string> args{CHAT_HOST_BINARY, "--config", config.string(), "--port", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> assignments = env;
    assignments.push_back("VORA_ADMIN_TOKEN=" + admin_token_);
    process_ = std::make_unique<HostProcess>(args, child_environment(assignments));
    port_ = process_->wait_for_port(30s);
    // Everything the host logged during start-up comes before this line.
    if (port_ != 0 && !process_->wait_for_log("Serving HTTP on 127.0.0.1:", 30s)) port_ = 0;
  }

  bool started() const { return port_ != 0; }
  int port() const { return port_; }
  HostProcess& process() { return *process_; }
  const std::string& admin_token() const { return admin_token_; }
  const std::vector<std::string>& answers() const { return answers_; }
  void keep_answer(std::string text) { answers_.push_back(std::move(text)); }

  Reply request(http::verb method, const std::string& target, const std::string& body = "",
                const Headers& headers = {}) {
    Reply reply = http_request(port_, method, target, body, headers);
    answers_.push_back(reply.body);
    return reply;
  }
  // A request that carries the admin token.
  Reply admin(http::verb method, const std::string& target, const std::string& body = "") {
    return request(method, target, body, bearer(admin_token_));
  }
  Reply reload() { return admin(http::verb::post, "/admin/reload"); }
  Reply chat(const std::string& chatbot, const std::string& model, const std::string& message) {
    return request(http::verb::post, "/chatbots/" + chatbot + "/models/" + model + "/chat",
                   json{{"message", message}}.dump());
  }

  // Waits until every line the host has logged so far has been read: a chat
  // with an unknown chatbot logs a line naming it, and the log is one pipe.
  void sync_log() {
    const std::string model = "sync-" + std::to_string(++sync_round_);
    chat("log-sync", model, "sync");
    ASSERT_TRUE(process_->wait_for_log("chatbot `log-sync` model `" + model + "`", 10s));
  }
  std::string log_lines_with(const std::string& needle) const {
    return lines_with(process_->err(), needle);
  }

 private:
  std::unique_ptr<HostProcess> process_;
  std::string admin_token_;
  int port_ = 0;
  int sync_round_ = 0;
  std::vector<std::string> answers_;
};

// No secret in `log` or in any of `answers`.
inline void expect_no_secret(const std::string& log, const std::vector<std::string>& answers,
                             const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a log line holds a credential";
    for (const std::string& answer : answers) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << "an answer holds a credential";
    }
  }
}

// {model id: cached} of one chatbot in GET /chatbots, empty when it is not listed.
inline std::map<std::string, bool> models_of(const json& listing, const std::string& chatbot) {
  std::map<std::string, bool> models;
  for (const auto& entry : listing.at("chatbots")) {
    if (entry.at("id") != chatbot) continue;
    for (const auto& model : entry.at("models")) models[model.at("id")] = model.at("cached");
  }
  return models;
}

// One chatbot's entry in GET /chatbots, null when it is not listed.
inline json entry_of(const json& listing, const std::string& chatbot) {
  for (const auto& entry : listing.at("chatbots")) {
    if (entry.at("id") == chatbot) return entry;
  }
  return nullptr;
}

}  // namespace chat_host_e2e
