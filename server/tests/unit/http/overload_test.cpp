// The HTTP server's overload policy in the test's process: a server on a
// loopback port with a handler of the test's own, whose /hold requests wait
// until the test lets them go. At its connection limit the server closes the
// connection that has waited longest for a request, an idle one before one
// that is sending its header; only when every connection is in the middle of
// a request is a newcomer told 503; near the limit, waiting connections get
// the short pressure timeout.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/command_line.hpp"
#include "common/metrics.hpp"
#include "http/access_log.hpp"
#include "http/http_server.hpp"
#include "vora_plugin/pipeline/pipeline_handler.hpp"

namespace chat_host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers /hold once the test releases it, anything else at once.
class HoldingHandler final : public RequestHandler {
 public:
  explicit HoldingHandler(asio::any_io_executor executor) : gate_(executor) {
    gate_.expires_at(asio::steady_timer::time_point::max());
  }

  Routed route(HttpRequest request) override {
    if (request.target != "/hold")
      return to_response(HttpAnswer(200, vora_plugin::Map{{"held", false}}));
    return hold();
  }
  HttpResponse refusal(std::string_view, unsigned status, std::string message) const override {
    return to_response(error_answer(status, message));
  }

  // Lets every held request answer; on the loop's thread.
  void release() {
    released_ = true;
    gate_.cancel();
  }
  int held = 0;  // requests waiting now; the loop's thread only

 private:
  asio::awaitable<HttpResponse> hold() {
    ++held;
    while (!released_) {
      auto [ec] = co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    --held;
    co_return to_response(HttpAnswer(200, vora_plugin::Map{{"held", true}}));
  }
  asio::steady_timer gate_;
  bool released_ = false;
};

// A blocking client socket with bounded reads.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& text) {
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // What arrives until the server closes the connection or `bound` passes
  // (a failure bound, not a measurement); `closed` says which.
  std::string read_until_closed(std::chrono::milliseconds bound, bool& closed) {
    std::string text;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (int turn = 0; turn < 100'000; ++turn) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // One whole answer to a request of `target` on this connection.
  std::string exchange(const std::string& target) {
    send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    return read_until_closed(20s, closed);
  }

 private:
  int fd_;
};

// The server on a loop thread of its own.
class OverloadTest : public ::testing::Test {
 protected:
  void start(HttpLimits limits) {
    handler_ = std::make_unique<HoldingHandler>(loop_.get_executor());
    server_ = std::make_unique<HttpServer>(loop_.get_executor(), *handler_, metrics_, access_log_,
                                           limits);
    ASSERT_FALSE(server_->listen("127.0.0.1", 0));
    port_ = server_->local_endpoint().port();
    asio::co_spawn(loop_, server_->serve(), asio::detached);
    thread_ = std::thread([this] {
      loop_.run();
      ended_.set_value();
    });
  }
  // Runs `f` on the loop's thread and returns what it returned.
  template <class F>
  auto on_loop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(loop_, [&task] { task(); });
    EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
    return result.get();
  }
  // Waits (boundedly) until `held` requests are held by the handler.
  void wait_for_held(int held) {
    for (int turn = 0; turn < 2000 && on_loop([this] { return handler_->held; }) != held; ++turn) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(on_loop([this] { return handler_->held; }), held);
  }
  // Waits (boundedly) until the server has taken `open` connections.
  void wait_for_open(std::size_t open) {
    const std::string line = "http_connections_open " + std::to_string(open) + "\n";
    for (int turn = 0; turn < 2000 && metrics_text().find(line) == std::string::npos; ++turn) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(metrics_text().find(line), std::string::npos) << metrics_text();
  }
  std::string metrics_text() {
    return on_loop([this] { return metrics_.render(vora_plugin::PipelineHandler::stats()); });
  }

  // Stops the server and lets the loop run out of work, so that every
  // session ends before the server goes.
  void TearDown() override {
    if (!thread_.joinable()) return;
    on_loop([this] {
      handler_->release();
      server_->stop();
      return 0;
    });
    if (ended_.get_future().wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the server did not stop";
      loop_.stop();
    }
    thread_.join();
  }

  asio::io_context loop_{1};
  Metrics metrics_;
  const AccessLog access_log_{LogFormat::text};
  std::unique_ptr<HoldingHandler> handler_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::promise<void> ended_;
  unsigned short port_ = 0;
};

HttpLimits limits(std::size_t max_connections) {
  HttpLimits limits;
  limits.max_connections = max_connections;
  // Far beyond any bound below, so that only the policy closes a connection.
  limits.idle_timeout = 10min;
  limits.pressure_timeout = 10min;
  limits.refusal_log_interval = 10min;
  return limits;
}

TEST_F(OverloadTest, AtTheLimitTheLongestWaitingIdleConnectionMakesRoom) {
  start(limits(2));
  Client oldest(port_);
  wait_for_open(1);
  Client newer(port_);
  wait_for_open(2);

  Client newcomer(port_);
  bool closed = false;
  EXPECT_EQ(oldest.read_until_closed(20s, closed), "");
  EXPECT_TRUE(closed) << "the connection that waited longest was not closed";
  EXPECT_NE(newcomer.exchange("/fast").find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(newer.exchange("/fast").find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(metrics_text().find("http_connections_evicted_total 1\n"), std::string::npos)
      << metrics_text();
}

TEST_F(OverloadTest, AnIdleConnectionGoesBeforeOneSendingItsHeader) {
  start(limits(2));
  Client sending(port_);
  sending.send("GET /fast HTTP/1.1\r\nHost: x\r\n");  // waited longer, but has begun
  wait_for_open(1);
  Client idle(port_);
  wait_for_open(2);

  Client newcomer(port_);
  bool closed = false;
  EXPECT_EQ(idle.read_until_closed(20s, closed), "");
  EXPECT_TRUE(closed);
  sending.send("Connection: close\r\n\r\n");
  EXPECT_NE(sending.read_until_closed(20s, closed).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(newcomer.exchange("/fast").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(OverloadTest, WhenEveryConnectionServesARequestANewcomerIsToldToComeBack) {
  start(limits(2));
  Client first(port_);
  Client second(port_);
  first.send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  second.send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  wait_for_held(2);

  Client newcomer(port_);
  newcomer.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  const std::string refused = newcomer.read_until_closed(20s, closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(refused,
            "HTTP/1.1 503 Service Unavailable\r\nServer: vora_chat_host\r\nRetry-After: 1\r\n"
            "Content-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "Content-Length: 48\r\n\r\n{\"error\":\"the host is busy; try again shortly\"}\n");

  // The requests in progress are not the ones that pay.
  on_loop([this] {
    handler_->release();
    return 0;
  });
  EXPECT_NE(first.read_until_closed(20s, closed).find("{\"held\":true}"), std::string::npos);
  EXPECT_NE(second.read_until_closed(20s, closed).find("{\"held\":true}"), std::string::npos);
  EXPECT_NE(metrics_text().find("http_connections_refused_total 1\n"), std::string::npos)
      << metrics_text();
}

TEST_F(OverloadTest, NearTheLimitWaitingConnectionsGetThePressureTimeout) {
  HttpLimits near = limits(4);  // pressure from 3 open connections on
  near.pressure_timeout = 200ms;
  start(near);
  Client busy(port_);
  busy.send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  wait_for_held(1);
  Client waiting(port_);
  Client also_waiting(port_);

  // The idle timeout is ten minutes: only the pressure closes them in time.
  bool closed = false;
  EXPECT_EQ(waiting.read_until_closed(60s, closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(also_waiting.read_until_closed(60s, closed), "");
  EXPECT_TRUE(closed);
  // A request in progress is no waiting connection.
  on_loop([this] {
    handler_->release();
    return 0;
  });
  EXPECT_NE(busy.read_until_closed(20s, closed).find("{\"held\":true}"), std::string::npos);
}

}  // namespace
}  // namespace chat_host
