// End-to-end tests of the host's HTTP hardening and operations: what a
// hostile or careless client can do to it, how it starts, stops and reloads,
// and what an operator sees (probes, metrics, access log). Each test drives
// the built program over real loopback sockets; malformed requests are
// written byte by byte over raw TCP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace {

using namespace chat_host_e2e;

// The raw requests below paste this path straight into a request line, so it has to remain a plain
// path without spaces or characters that need escaping.
const std::string kChatTarget = "/chatbots/helpdesk/models/demo-fast/chat";

// The search resumes one character after the start of the last match, so overlapping matches count
// as well: "aa" occurs twice in "aaa". The tests pass "\n" to turn a block of log lines into a
// line count.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The value of header `name` in the first response of `raw`, empty when absent.
std::string raw_header(const std::string& raw, const std::string& name) {
  // Cutting at the first blank line keeps a body, or a second response behind it, from supplying
  // the header. Without a blank line find() returns npos and the whole text is searched.
  const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  // The leading CRLF ties `name` to the start of a field, so "Allow" does not match inside
  // "Access-Control-Allow-Origin". `name` goes into the pattern unescaped, which suits names made
  // of letters and hyphens. The value runs up to the next carriage return.
  const std::regex pattern("\r\n" + name + ": ([^\r]*)", std::regex::icase);
  std::smatch found;
  return std::regex_search(head, found, pattern) ? found[1].str() : std::string();
}

// How many responses `raw` holds.
std::size_t status_lines(const std::string& raw) {
  // A status line counts at the start of the text or right after a line feed, so the same words in
  // the middle of a line do not. The blank line that ends a HEAD answer supplies the line feed for
  // the response behind it.
  const std::regex status_line("(^|\n)HTTP/1\\.[01] [0-9]{3} ");
  // The distance between the first match and the end iterator is the number of matches; it is a
  // signed type, hence the cast.
  return static_cast<std::size_t>(std::distance(
      std::sregex_iterator(raw.begin(), raw.end(), status_line), std::sregex_iterator()));
}

// What one raw connection received: `text` may hold several responses back to back, and `closed`
// tells an end by the host from a wait that ran out.
struct RawReply {
  std::string text;
  bool closed = false;
};

// Sends `text` on a connection of its own and reads until the host closes it.
RawReply raw_exchange(int port, const std::string& text) {
  // The function returns a value, so it cannot use ASSERT_TRUE, which returns void from its
  // caller; a failed connect is recorded and the exchange goes on. A request that leaves the
  // connection open costs the full ten seconds of the read, which is why requests expected to
  // succeed carry "Connection: close" in their last header block.
  RawConnection connection(port);
  EXPECT_TRUE(connection.connected());
  connection.send_text(text);
  RawReply reply;
  reply.text = connection.read_until_closed(10s, reply.closed);
  return reply;
}

// A host on the default configuration, started with `args`.
class DefaultHost {
 public:
  // The parameters come as arguments, then environment, because tests mostly set flags; TestHost
  // takes them the other way round. Both are string lists, so swapping them compiles without a
  // complaint.
  explicit DefaultHost(const std::vector<std::string>& args = {},
                       const std::vector<std::string>& env = {})
      : dir_("vora_http_hardening_") {
    // The configuration file has to exist before the host process starts, so TestHost is created
    // here in the body and not in the initializer list.
    write_default_config(config());
    host_ = std::make_unique<TestHost>(config(), env, args);
  }
  fs::path config() const { return dir_ / "config.json"; }
  TestHost& host() { return *host_; }
  int port() const { return host_->port(); }
  bool started() const { return host_->started(); }
  // The host's standard error as collected so far. Tests that count lines or prove that something
  // is missing call stop() first, so that nothing can be added afterwards.
  std::string log() { return host_->process().err(); }
  // Stops the host with SIGTERM; its exit status.
  int stop() {
    host_->process().signal(SIGTERM);
    // A result of 0 means an orderly exit within 30 seconds. Tests compare it with 0 at their end,
    // so a host that hangs or dies while shutting down fails them too.
    return host_->process().wait_for_exit(30s);
  }

 private:
  // Members are destroyed in reverse order, so the host goes before the directory that holds its
  // configuration. Swapping these two declarations would remove the directory under a running
  // host.
  TempDir dir_;
  std::unique_ptr<TestHost> host_;
};

// ---------------------------------------------------------------------------
// Malformed, oversized and ambiguous requests, on one shared host.

class HttpInput : public ::testing::Test {
 protected:
  // One process serves the whole suite, so a test here must leave it serving and must not change
  // its configuration. Tests that need other flags or read the log after a shutdown create a
  // DefaultHost of their own.
  static void SetUpTestSuite() { host_ = std::make_unique<DefaultHost>(); }
  static void TearDownTestSuite() { host_.reset(); }
  // The start is checked here because a failed assertion in SetUp skips the body of the test,
  // which would otherwise talk to a host that is not there.
  void SetUp() override { ASSERT_TRUE(host_->started()) << host_->log(); }
  // GoogleTest creates a new fixture object for each test, so the shared host has to be static;
  // `inline` lets it be defined inside the class.
  static inline std::unique_ptr<DefaultHost> host_;
};

// One row of the table below: the exact bytes to send and what the single answer must look like.
struct BadInputCase {
  const char* name;
  std::string request;
  int status;
  const char* error;  // a fragment of the answer's error message
};

// Appends `chunks` untouched after the header block. The caller writes the size lines, the CRLFs
// and the final zero chunk itself, and can leave any of them out to make a broken or unfinished
// body.
std::string chunked_post(const std::string& chunks) {
  return "POST " + kChatTarget +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// Bytes that a lenient reader would take for a second request.
const std::string kSmuggled = "0\r\n\r\nPOST /admin/reload HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Each row goes out on a connection of its own and must bring one refusal with the right status,
// followed by a close. The close matters as much as the status: after a framing fault the host
// cannot know where the next request would begin.
TEST_F(HttpInput, EveryLimitAndFramingFaultIsAnsweredOnceAndClosesTheConnection) {
  // Ends after the Host field without the blank line, so that a row can add its own framing fields
  // and then close the header block.
  const std::string post = "POST " + kChatTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The sizes are chosen around the limits. Each of the two extensions is 603 characters, below
  // 1024, but together they make 1206, so the sum over chunks is what counts. The chunk size 20000
  // is hexadecimal, 131072 bytes, and only 70000 follow: the host must refuse before the chunk is
  // complete. "Content-Length over the limit" sends no body, so its answer rests on the header
  // alone. In the kSmuggled rows "0\r\n\r\n" would end a chunked body and expose the reload
  // request behind it.
  const std::vector<BadInputCase> cases = {
      {"long chunk extension", chunked_post("1;e=" + std::string(200'000, 'a') + "\r\nx\r\n"), 413,
       "chunk header or the trailer is too large"},
      {"many chunk extensions",
       chunked_post("1;e=" + std::string(600, 'a') + "\r\nx\r\n1;e=" + std::string(600, 'a') +
                    "\r\ny\r\n0\r\n\r\n"),
       413, "chunk extensions are larger than 1024 bytes"},
      {"long trailer", chunked_post("1\r\nx\r\n0\r\nX-Trailer: " + std::string(200'000, 'a')), 413,
       "chunk header or the trailer is too large"},
      {"chunked body over the limit", chunked_post("20000\r\n" + std::string(70'000, 'x')), 413,
       "the request body is larger than 65536 bytes"},
      {"Content-Length over the limit", post + "Content-Length: 100000\r\n\r\n", 413,
       "the request body is larger than 65536 bytes"},
      {"long header",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20'000, 'a') +
           "\r\n\r\n",
       431, "headers are too large"},
      {"endless header", "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(200'000, 'a'), 431,
       "headers are too large"},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + kSmuggled, 501,
       "only Transfer-Encoding: chunked"},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + kSmuggled, 501,
       "only Transfer-Encoding: chunked"},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + kSmuggled, 501,
       "only Transfer-Encoding: chunked"},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + kSmuggled, 501,
       "only Transfer-Encoding: chunked"},
      {"two Transfer-Encoding fields",
       post + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + kSmuggled, 501,
       "only Transfer-Encoding: chunked"},
      {"Transfer-Encoding then Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + kSmuggled, 400, ""},
      {"Content-Length then Transfer-Encoding",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + kSmuggled, 400, ""},
      {"differing Content-Length", post + "Content-Length: 3\r\nContent-Length: 40\r\n\r\nabc", 400,
       ""},
      {"repeated Content-Length", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400,
       "Content-Length must be sent once"},
      {"Content-Length list", post + "Content-Length: 2, 2\r\n\r\n{}", 400,
       "Content-Length must be one decimal number"},
      {"chunked over HTTP/1.0",
       "POST " + kChatTarget + " HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + kSmuggled, 400,
       "Transfer-Encoding needs HTTP/1.1"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400, "malformed HTTP request"},
  };
  // The loop body uses EXPECT, so a failing row does not hide the rows after it; the trace names
  // the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply = raw_exchange(host_->port(), c.request);
    EXPECT_TRUE(reply.closed) << "the connection stayed open";
    // Either version is accepted in the status line, because one row speaks HTTP/1.0 and the
    // garbage row names no version at all.
    EXPECT_TRUE(std::regex_search(reply.text,
                                  std::regex("^HTTP/1\\.[01] " + std::to_string(c.status) + " ")))
        << reply.text;
    EXPECT_NE(reply.text.find(c.error), std::string::npos) << reply.text;
    // HTTP/1.0 closes by default; HTTP/1.1 must say so.
    if (reply.text.rfind("HTTP/1.1", 0) == 0) {
      // Looked up in the header block only, so a message in the body that mentions the field
      // cannot satisfy the check.
      EXPECT_EQ(raw_header(reply.text, "Connection"), "close") << reply.text;
    }
    // The bytes after the refused request were not read as a request.
    EXPECT_EQ(status_lines(reply.text), 1u) << reply.text;
  }
  // After the whole table the shared host must still answer an ordinary request, which shows that
  // no row took it down.
  EXPECT_EQ(http_request(host_->port(), http::verb::get, "/healthz").status, 200);
}

// The counterpart of the table above: the same features, chunks, an extension and a trailer, in
// modest sizes must still be accepted, so that a limit set too tight is noticed.
TEST_F(HttpInput, ChunkedRequestsWithinTheLimitsAreServed) {
  // These 29 bytes are sent once as two chunks and once as a single chunk.
  const std::string body = R"({"message": "What is 6 * 7?"})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"plain chunks", "10\r\n" + body.substr(0, 16) + "\r\n" +
                           [&] {
                             // Chunk sizes are hexadecimal. The first chunk, "10", holds 16 bytes,
                             // which leaves 29 - 16 = 13, written as "d". Computing it keeps the
                             // request well formed when the message changes.
                             char size[16];
                             std::snprintf(size, sizeof size, "%zx", body.size() - 16);
                             return std::string(size);
                           }() +
                           "\r\n" + body.substr(16) + "\r\n0\r\n\r\n"},
      {"short extension and trailer",
       [&] {
         // The whole body in one chunk: 29 bytes give "1d", and the extension follows it on the
         // same line.
         char size[16];
         std::snprintf(size, sizeof size, "%zx", body.size());
         return std::string(size);
       }() +
           ";note=short\r\n" + body + "\r\n0\r\nX-Checksum: 1\r\n\r\n"},
  };
  for (const auto& [name, chunks] : cases) {
    SCOPED_TRACE(name);
    const std::string request = "POST " + kChatTarget +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n" +
                                chunks;
    const RawReply reply = raw_exchange(host_->port(), request);
    // rfind with position 0 can match only at the start, so this is a "starts with" test; the file
    // uses the idiom throughout.
    EXPECT_EQ(reply.text.rfind("HTTP/1.1 200 ", 0), 0u) << reply.text;
    // The answer depends on the message, so it proves that the chunks were joined correctly and
    // that neither the extension nor the trailer got into the JSON.
    EXPECT_NE(reply.text.find("6 * 7 = 42"), std::string::npos) << reply.text;
  }
}

TEST_F(HttpInput, HeadAnswersTheGetHeadersWithoutABodyAndKeepsTheConnectionUsable) {
  struct HeadCase {
    std::string target;
    int status;
    std::string allow;
  };
  // The rows include a 404 and a 405, because a refusal to HEAD must leave out its body as well;
  // stray body bytes would be read as the start of the next response.
  const std::vector<HeadCase> cases = {
      {"/chatbots", 200, ""},       {"/chatbots/helpdesk", 200, ""}, {"/healthz", 200, ""},
      {"/chatbots/ghost", 404, ""}, {kChatTarget, 405, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A separate GET supplies the body whose length the HEAD answer has to announce.
    const Reply get = http_request(host_->port(), http::verb::get, c.target);
    // A HEAD and then a GET on one connection: the second answer must start
    // right where the first one's headers end.
    const RawReply reply = raw_exchange(
        host_->port(), "HEAD " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                           "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.text.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << reply.text;
    const auto end_of_head = reply.text.find("\r\n\r\n");
    // This has to stop the test: npos + 4 wraps around to 3, and the comparison below would then
    // look at the wrong place.
    ASSERT_NE(end_of_head, std::string::npos) << reply.text;
    // The 4 skips the blank line, and 17 is the length of the expected status line with its CRLF.
    // A single body byte after the HEAD answer would shift the text and fail the comparison.
    EXPECT_EQ(reply.text.compare(end_of_head + 4, 17, "HTTP/1.1 200 OK\r\n"), 0) << reply.text;
    EXPECT_EQ(status_lines(reply.text), 2u) << reply.text;
    // The chat target has no GET answer to compare with, since both methods are refused there; the
    // other rows must announce the length that GET really sends.
    if (c.status != 405) {
      EXPECT_EQ(raw_header(reply.text, "Content-Length"), std::to_string(get.body.size()));
    }
    EXPECT_EQ(raw_header(reply.text, "Allow"), c.allow);
  }
  // A route that serves GET has to list HEAD beside it when it refuses another method.
  EXPECT_EQ(http_request(host_->port(), http::verb::post, "/healthz").header(http::field::allow),
            "GET, HEAD");
}

// ---------------------------------------------------------------------------
// Many connections: idle and slow clients cannot lock others out.

TEST(HttpConnections, IdleConnectionsAtTheLimitMakeRoomOldestFirst) {
  // The pressure timeout of 60 seconds is far longer than the waits in this test, so a connection
  // seen to close was closed to make room and not by that timer.
  DefaultHost host({"--max-connections", "8", "--pressure-timeout", "60s"});
  ASSERT_TRUE(host.started()) << host.log();
  // Holding the connections here keeps them open; one that went out of scope would free a place
  // and the host would no longer be full.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawConnection>(host.port()));
    ASSERT_TRUE(idle.back()->connected());
    // Each is accepted before the next connects, so their ages are in order.
    ASSERT_EQ(http_request(host.port(), http::verb::get, "/healthz").status, 200);
  }
  // Every request above needed room too: the eight idle ones still fill the
  // host when the last one is open. The next client is served at once.
  const Reply served = http_request(host.port(), http::verb::get, "/chatbots");
  EXPECT_EQ(served.status, 200) << served.body;

  bool closed = false;
  // The oldest connection gets a generous ten seconds, since the read ends as soon as the host
  // closes it. The newest is expected to stay open, so its read uses up the full wait and is kept
  // to 300 ms.
  idle.front()->read_until_closed(10s, closed);
  EXPECT_TRUE(closed) << "the oldest idle connection was not closed";
  idle.back()->read_until_closed(300ms, closed);
  EXPECT_FALSE(closed) << "the newest idle connection was closed";
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// The opposite of the idle case: connections in the middle of a request must not be sacrificed, so
// newcomers are turned away until one of the four finishes.
TEST(HttpConnections, BusyConnectionsAtTheLimitGet503AndOneSummaryLine) {
  DefaultHost host({"--max-connections", "4"});
  ASSERT_TRUE(host.started()) << host.log();
  const std::string body = R"({"message": "hello"})";
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawConnection>(host.port()));
    ASSERT_TRUE(busy.back()->connected());
    // Only the header goes out, announcing a body that is held back. That leaves the connection
    // inside a request for as long as the test wants, without relying on a slow pipeline.
    busy.back()->send_text("POST " + kChatTarget +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n");
    // "100 Continue" says the host has read the header and waits for the body.
    ASSERT_EQ(busy.back()->read_some(10s).rfind("HTTP/1.1 100 Continue", 0), 0u);
  }
  // The same number has to appear in three places: the 503 answers, the metric and the summary
  // line of the log.
  constexpr int kRefused = 3;
  for (int i = 0; i < kRefused; ++i) {
    const Reply refused = http_request(host.port(), http::verb::get, "/healthz");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header(http::field::retry_after), "1");
  }
  // A busy connection finishes its request and waits for the next one: now
  // there is room.
  busy.front()->send_text(body);
  EXPECT_EQ(busy.front()->read_some(10s).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(http_request(host.port(), http::verb::get, "/healthz").status, 200);

  // This request needs a place too, and gets one because the first connection is idle after its
  // answer. The three others still wait for their bodies.
  const Reply metrics = http_request(host.port(), http::verb::get, "/metrics");
  EXPECT_NE(metrics.body.find("http_connections_refused_total " + std::to_string(kRefused)),
            std::string::npos)
      << metrics.body;
  // Closes the client ends before the shutdown, three of them with an unfinished request, so that
  // stop() does not have to wait for bodies that will never come.
  busy.clear();
  EXPECT_EQ(host.stop(), 0) << host.log();
  // Read after the exit, when the summary has been written. The three refusals must share one
  // line: a line for each would let a crowd of clients flood the log.
  const std::string refusals = lines_with(host.log(), "Refused ");
  EXPECT_EQ(count_of(refusals, "\n"), 1u) << refusals;
  EXPECT_NE(refusals.find("Refused " + std::to_string(kRefused) + " connections"),
            std::string::npos)
      << refusals;
}

TEST(HttpConnections, SlowHeadersAreCutShortNearTheLimit) {
  DefaultHost host({"--max-connections", "8", "--pressure-timeout", "300ms"});
  ASSERT_TRUE(host.started()) << host.log();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawConnection>(host.port()));
    ASSERT_TRUE(slow.back()->connected());
    // The header block is left open in the middle of a field, so the host has to go on reading;
    // the connection counts as slow and not as idle between requests.
    slow.back()->send_text("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  // Near the limit (six of eight) the slow ones are cut off after the short
  // timeout, until the host is below that mark again.
  std::vector<bool> closed(slow.size(), false);
  // Three is the number that matters: of eight connections, 8 - 3 = 5 remain, the first count
  // below the mark of six. The host may keep the remaining five, so the test does not ask for
  // more.
  std::size_t closed_count = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The deadline is checked between passes. One pass waits at most about 50 ms for each open
  // connection, some 0.4 s for eight, so the loop overruns the 20 seconds only slightly.
  while (closed_count < 3 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      // A connection already seen closed would report closed again on the next pass and be counted
      // twice.
      if (closed[i]) continue;
      bool now_closed = false;
      slow[i]->read_until_closed(50ms, now_closed);
      if (now_closed) {
        closed[i] = true;
        ++closed_count;
      }
    }
  }
  // Several connections can close within one pass, so the count may go past three before the loop
  // condition is looked at.
  EXPECT_GE(closed_count, 3u) << "slow connections were kept near the limit";
  EXPECT_EQ(http_request(host.port(), http::verb::get, "/healthz").status, 200);
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(HttpConnections, StalledReadsAndWaitsEndAtTheirTimeouts) {
  // Both timeouts have the same short value, so the test holds whichever of them governs a
  // particular phase of a request.
  DefaultHost host({"--idle-timeout", "300ms", "--io-timeout", "300ms"});
  ASSERT_TRUE(host.started()) << host.log();
  struct Case {
    const char* name;
    std::string sent;
  };
  // The three rows stop in different phases: before the first byte, inside the header, and after a
  // complete header with 5 of the 40 announced body bytes.
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a header", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"half a body",
       "POST " + kChatTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n{\"mes"},
  };
  for (const Case& c : cases) {
    RawConnection stalled(host.port());
    ASSERT_TRUE(stalled.connected()) << c.name;
    if (!c.sent.empty()) stalled.send_text(c.sent);
    bool closed = false;
    const auto started = std::chrono::steady_clock::now();
    // The limit of ten seconds is far above the 300 ms timeout, to leave room for a loaded
    // machine; the test asks that the connection ends, not that it ends punctually.
    while (!closed && std::chrono::steady_clock::now() - started < 10s) {
      stalled.read_until_closed(100ms, closed);
    }
    EXPECT_TRUE(closed) << c.name << ": still open after 10 s";
  }
  // A connection that keeps sending requests in time is kept.
  RawConnection busy(host.port());
  // The four pauses add up to 600 ms, twice the idle timeout, while a single pause is half of it.
  // The connection survives only if the timer starts afresh with each request.
  for (int i = 0; i < 4; ++i) {
    busy.send_text("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(busy.read_some(2000ms).find(" 200 "), std::string::npos) << "request " << i;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// ---------------------------------------------------------------------------
// Admin authentication and origins.

TEST(HttpAdmin, ReloadNeedsTheBearerTokenAndAnAllowedOrigin) {
  DefaultHost host({"--allow-origin", "https://console.example"});
  ASSERT_TRUE(host.started()) << host.log();
  const std::string token = host.host().admin_token();
  struct AuthCase {
    const char* name;
    Headers headers;
    int status;
  };
  // The rows keep the two checks apart. A wrong, shortened or differently labelled credential
  // gives 401, whereas the right token from a foreign origin gives 403. The scheme name is
  // compared without regard to case, the token in full: its own prefix is refused.
  const std::vector<AuthCase> cases = {
      {"no credentials", {}, 401},
      {"wrong token", bearer("not-" + token), 401},
      {"token prefix", bearer(token.substr(0, token.size() - 1)), 401},
      {"other scheme", {{http::field::authorization, "Basic " + token}}, 401},
      {"the token", bearer(token), 200},
      {"lower-case scheme", {{http::field::authorization, "bearer " + token}}, 200},
      {"foreign origin",
       {{http::field::authorization, "Bearer " + token},
        {http::field::origin, "https://evil.example"}},
       403},
      {"allowed origin",
       {{http::field::authorization, "Bearer " + token},
        {http::field::origin, "https://console.example"}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = host.host().request(http::verb::post, "/admin/reload", "", c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // An equality of two conditions, so it works in both directions: a 401 must carry the Bearer
    // challenge, and a 200 or 403 must not.
    EXPECT_EQ(reply.header(http::field::www_authenticate).rfind("Bearer", 0) == 0, c.status == 401);
  }
  // The origin rule holds on every route, not only the admin ones.
  EXPECT_EQ(host.host()
                .request(http::verb::get, "/chatbots", "",
                         {{http::field::origin, "https://evil.example"}})
                .status,
            403);
  EXPECT_EQ(host.stop(), 0);
  // The row with the wrong token sent "not-" followed by the real one, so this search also catches
  // a host that logs the credentials it rejects.
  EXPECT_EQ(host.log().find(token), std::string::npos) << "the admin token was logged";
}

// A page of an allowed origin can call every kind of route from a browser:
// its preflight is answered and each answer (immediate, awaited, streamed,
// refused) carries the origin back; other origins get no CORS field at all.
TEST(HttpAdmin, AllowedOriginsGetCorsFieldsAndPreflightAnswers) {
  const std::string allowed = "https://console.example";
  DefaultHost host({"--allow-origin", allowed});
  ASSERT_TRUE(host.started()) << host.log();
  const std::string token = host.host().admin_token();
  // Takes the header list by value, so a row can pass extra fields and get them back with the
  // Origin field added at the end.
  const auto from = [](const std::string& origin, Headers more = {}) {
    more.emplace_back(http::field::origin, origin);
    return more;
  };
  struct CorsCase {
    const char* name;
    http::verb method;
    std::string target;
    std::string body;
    Headers headers;
    int status;
    // True when the answer must name the allowed origin and vary by it. That includes refusals
    // such as 400 and 404, since a browser hides an answer without these fields from the page.
    bool cors;
    std::string methods;  // Access-Control-Allow-Methods, for a preflight
  };
  // An allowed Origin is enough to make OPTIONS a preflight: "/chatbots" sends no
  // Access-Control-Request-Method and still expects 204, while the same request without an Origin
  // is a 405. The listed methods belong to the route, so the conversations route offers more than
  // the chat one. The origin with a suffix appended shows that origins are compared whole and not
  // by prefix.
  const std::vector<CorsCase> cases = {
      {"preflight of a chat", http::verb::options, "/v1/chat/completions", "",
       from(allowed, {{http::field::access_control_request_method, "POST"},
                      {http::field::access_control_request_headers, "authorization,content-type"}}),
       204, true, "POST"},
      {"preflight of a listing", http::verb::options, "/chatbots", "", from(allowed), 204, true,
       "GET, HEAD"},
      {"preflight of conversations", http::verb::options, "/v1/conversations", "", from(allowed),
       204, true, "GET, HEAD, POST, PATCH, DELETE"},
      {"preflight of an unknown route", http::verb::options, "/nowhere", "", from(allowed), 404,
       true, ""},
      {"preflight from a foreign origin", http::verb::options, "/v1/chat/completions", "",
       from("https://evil.example"), 403, false, ""},
      {"OPTIONS without an origin", http::verb::options, "/chatbots", "", {}, 405, false, ""},
      {"listing", http::verb::get, "/chatbots", "", from(allowed), 200, true, ""},
      {"chat", http::verb::post, "/chatbots/helpdesk/models/demo-fast/chat",
       R"({"message": "What is 6 * 7?"})", from(allowed), 200, true, ""},
      {"streamed completion", http::verb::post, "/v1/chat/completions",
       R"({"model": "helpdesk/demo-fast", "stream": true,
           "messages": [{"role": "user", "content": "hi"}]})",
       from(allowed), 200, true, ""},
      {"refused completion", http::verb::post, "/v1/chat/completions", R"({"model": 1})",
       from(allowed), 400, true, ""},
      {"admin reload", http::verb::post, "/admin/reload", "",
       from(allowed, {{http::field::authorization, "Bearer " + token}}), 200, true, ""},
      {"listing from a foreign origin", http::verb::get, "/chatbots", "",
       from("https://evil.example"), 403, false, ""},
      {"origin that only starts like an allowed one", http::verb::get, "/chatbots", "",
       from(allowed + ".evil.example"), 403, false, ""},
      {"listing without an origin", http::verb::get, "/chatbots", "", {}, 200, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = host.host().request(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.header(http::field::access_control_allow_origin), c.cors ? allowed : "");
    EXPECT_EQ(reply.header(http::field::vary), c.cors ? "Origin" : "");
    EXPECT_EQ(reply.header(http::field::access_control_allow_methods), c.methods);
    // The list of permitted headers is checked on the rows that expect a list of methods, that is,
    // on the successful preflights.
    if (!c.methods.empty()) {
      EXPECT_EQ(reply.header(http::field::access_control_allow_headers),
                "Authorization, Content-Type");
    }
  }
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(HttpAdmin, TokenFileWinsAndWithoutTokenAdminRoutesAreOff) {
  TempDir dir("vora_http_admin_");
  write_default_config(dir / "config.json");
  const std::string file_token = "file-token-" + random_hex(24);
  // The file ends in a line feed, as an editor would leave it, but the client sends the token
  // without one; the host has to strip it for the second request to succeed.
  write_file(dir / "admin.token", file_token + "\n");

  TestHost with_file(dir / "config.json", {},
                     {"--admin-token-file", (dir / "admin.token").string()});
  ASSERT_TRUE(with_file.started()) << with_file.process().err();
  // The reload() helper sends the token from the environment. Its refusal shows that the file
  // replaces that token and does not merely add a second one.
  EXPECT_EQ(with_file.reload().status, 401) << "the environment token was used";
  EXPECT_EQ(with_file.request(http::verb::post, "/admin/reload", "", bearer(file_token)).status,
            200);

  // Started directly and not through TestHost, with an environment that sets no admin token, so
  // that neither source of a token is present.
  HostProcess without({CHAT_HOST_BINARY, "--config", (dir / "config.json").string(), "--port", "0"},
                      child_environment({}));
  const int port = without.wait_for_port(30s);
  ASSERT_NE(port, 0) << without.err();
  ASSERT_TRUE(without.wait_for_log("Serving HTTP on", 30s));
  const Reply off = http_request(port, http::verb::post, "/admin/reload", "", bearer(""));
  // A 403 and not a 401: no credential could open the route on this host, so the message names the
  // two settings that would.
  EXPECT_EQ(off.status, 403);
  EXPECT_NE(off.error().find("VORA_ADMIN_TOKEN"), std::string::npos) << off.body;
  EXPECT_NE(off.error().find("--admin-token-file"), std::string::npos) << off.body;
  without.signal(SIGTERM);
  EXPECT_EQ(without.wait_for_exit(30s), 0);

  HostProcess missing_file(
      {CHAT_HOST_BINARY, "--port", "0", "--admin-token-file", (dir / "absent.token").string()},
      child_environment({}));
  // A token file that cannot be read ends the start with status 2, as a bad command line does,
  // instead of leaving the admin routes silently switched off.
  EXPECT_EQ(missing_file.wait_for_exit(30s), 2);
  EXPECT_NE(missing_file.err().find("--admin-token-file"), std::string::npos) << missing_file.err();
}

// ---------------------------------------------------------------------------
// Probes, metrics and the access log.

TEST(HttpOperations, ProbesAndMetricsCountByRouteTemplate) {
  // The requests up to the /metrics call are the input of the expected counts, so adding or
  // repeating one here changes the numbers below. On the chat route three answers of 200 and one
  // of 404 give a duration count of 4.
  DefaultHost host;
  ASSERT_TRUE(host.started()) << host.log();
  TestHost& h = host.host();
  EXPECT_EQ(h.request(http::verb::get, "/healthz").status, 200);
  const Reply ready = h.request(http::verb::get, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.doc.value("status", ""), "ready");

  constexpr int kChats = 3;
  for (int i = 0; i < kChats; ++i) EXPECT_EQ(h.chat("helpdesk", "demo-fast", "hi").status, 200);
  EXPECT_EQ(h.chat("helpdesk", "no-such-model", "hi").status, 404);
  EXPECT_EQ(h.request(http::verb::get, "/chatbots/helpdesk").status, 200);
  EXPECT_EQ(h.request(http::verb::get, "/no/such/path").status, 404);

  const Reply metrics = h.request(http::verb::get, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header(http::field::content_type), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& page = metrics.body;
  const std::string chat_route = "route=\"/chatbots/{chatbot}/models/{model}/chat\"";
  // The elements without a concatenation are wrapped in std::string because a braced list in a
  // range-for needs one common element type.
  for (const std::string& line : {
           "http_requests_total{" + chat_route + ",method=\"POST\",status=\"200\"} " +
               std::to_string(kChats),
           "http_requests_total{" + chat_route + ",method=\"POST\",status=\"404\"} 1",
           std::string("http_requests_total{route=\"/chatbots/{chatbot}\",method=\"GET\","
                       "status=\"200\"} 1"),
           std::string("http_requests_total{route=\"unmatched\",method=\"GET\",status=\"404\"} 1"),
           std::string("http_requests_total{route=\"/healthz\",method=\"GET\",status=\"200\"} 1"),
           "http_request_duration_seconds_count{" + chat_route + "} " + std::to_string(kChats + 1),
           "http_request_duration_seconds_bucket{" + chat_route + ",le=\"+Inf\"} " +
               std::to_string(kChats + 1),
           std::string("# TYPE http_request_duration_seconds histogram"),
       }) {
    // The line feed ends the number, so an expected 1 does not match a 12.
    EXPECT_NE(page.find(line + "\n"), std::string::npos) << line << "\n" << page;
  }
  // Raw paths never become labels: no request series names the chatbot of
  // the path, and only the token series (by configured chatbot and model) do.
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("helpdesk") == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("vora_chat_prompt_tokens_total{chatbot=\"helpdesk\"") ||
                line.starts_with("vora_chat_completion_tokens_total{chatbot=\"helpdesk\""))
        << line;
  }
  EXPECT_NE(page.find("vora_chat_prompt_tokens_total{chatbot=\"helpdesk\",model=\"demo-fast\"}"),
            std::string::npos)
      << page;
  // The model name came from a path that was refused, so it must not show up even in the token
  // series, which are otherwise allowed to name models. Labels taken from such paths would let
  // clients create series without limit.
  EXPECT_EQ(page.find("no-such-model"), std::string::npos) << page;
  EXPECT_EQ(page.find("/no/such/path"), std::string::npos) << page;
  for (const char* name :
       {"vora_pipeline_cache_hits_total", "vora_pipeline_cache_misses_total",
        "vora_pipeline_rebuilds_attempted_total", "vora_pipeline_rebuilds_succeeded_total",
        "vora_pipeline_build_failures_total", "vora_pipeline_discarded_builds_total",
        "vora_pipelines_cached", "vora_chatbots_configured"}) {
    // The line feed in front skips the comment lines that also contain the name; the space behind
    // it demands a series without labels and rules out a longer name with the same beginning.
    EXPECT_NE(page.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(host.stop(), 0);
}

TEST(HttpOperations, UntilThePipelinesAreBuiltOnlyProbesAndMetricsAnswer) {
  TempDir dir("vora_http_ready_");
  write_default_config(dir / "config.json");
  // The delay holds the host in its start-up phase for three seconds. The test must not wait for
  // the "Serving HTTP on" line here, since the table below has to run before the pipelines are
  // ready.
  HostProcess process({CHAT_HOST_BINARY, "--config", (dir / "config.json").string(), "--port", "0",
                       "--start-delay", "3s"},
                      child_environment({"VORA_ADMIN_TOKEN=ready-" + random_hex(16)}));
  const int port = process.wait_for_port(30s);
  ASSERT_NE(port, 0) << process.err();

  struct StartingCase {
    http::verb method;
    std::string target;
    int status;
  };
  // Liveness and readiness part ways here: /healthz says 200 because the process runs, while
  // /readyz and the chatbot routes say 503 with a time to retry.
  const std::vector<StartingCase> starting = {
      {http::verb::get, "/readyz", 503},    {http::verb::get, "/healthz", 200},
      {http::verb::get, "/metrics", 200},   {http::verb::get, "/chatbots", 503},
      {http::verb::post, kChatTarget, 503},
  };
  for (const auto& c : starting) {
    SCOPED_TRACE(c.target);
    const Reply reply = http_request(port, c.method, c.target, R"({"message": "hi"})");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 503) {
      EXPECT_EQ(reply.header(http::field::retry_after), "1");
    }
  }
  // The default action of SIGHUP ends a process, so the host must have its handler in place before
  // the pipelines are built.
  process.signal(SIGHUP);
  EXPECT_TRUE(process.wait_for_log("SIGHUP ignored: the host is still starting", 10s));

  int ready_status = 0;
  // Up to 600 attempts with 50 ms between them, about 30 seconds in all, well beyond the start
  // delay of three.
  for (int i = 0; i < 600 && ready_status != 200; ++i) {
    ready_status = http_request(port, http::verb::get, "/readyz").status;
    if (ready_status != 200) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(ready_status, 200) << process.err();
  const Reply listing = http_request(port, http::verb::get, "/chatbots");
  // The maps are compared as a whole, so a missing model, an additional one or one that is not
  // available fails the test.
  EXPECT_EQ(models_of(listing.doc, "helpdesk"),
            (std::map<std::string, bool>{{"demo-fast", true}, {"demo-careful", true}}));
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait_for_exit(30s), 0);
}

TEST(HttpOperations, AccessLogHasOneLinePerRequestWithItsIdAndNoSecrets) {
  // One secret travels in the query string and the other in the Authorization header. Both are
  // random, so finding either in the log can only come from this request.
  const std::string secret = "query-secret-" + random_hex(16);
  const std::string credential = "header-secret-" + random_hex(16);
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    DefaultHost host({"--log-format", format});
    ASSERT_TRUE(host.started()) << host.log();
    const RawReply reply =
        raw_exchange(host.port(), "GET /chatbots/helpdesk?api_key=" + secret +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Authorization: Bearer " +
                                      credential + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(reply.text.rfind("HTTP/1.1 200 ", 0), 0u) << reply.text;
    const std::string id = raw_header(reply.text, "X-Request-Id");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    // The part after the blank line is the body. In a reply of 500 bytes whose blank line starts
    // at 180, that is 500 - 180 - 4 = 316, the number the log has to show.
    const std::size_t body_bytes = reply.text.size() - reply.text.find("\r\n\r\n") - 4;
    EXPECT_EQ(host.stop(), 0);
    const std::string log = host.log();
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find(credential), std::string::npos) << log;
    // Selects by the route template, which the log uses in place of the path; a line that showed
    // the raw path would not be found and the count would be 0.
    const std::string lines = lines_with(log, "/chatbots/{chatbot}");
    ASSERT_EQ(count_of(lines, "\n"), 1u) << log;
    if (format == "json") {
      // Parsing works only on a single JSON document, which the assertion on the line count has
      // just ensured.
      const json entry = json::parse(lines);
      EXPECT_EQ(entry.at("method"), "GET");
      EXPECT_EQ(entry.at("route"), "/chatbots/{chatbot}");
      EXPECT_EQ(entry.at("status"), 200);
      EXPECT_EQ(entry.at("bytes"), body_bytes);
      EXPECT_EQ(entry.at("request_id"), id);
      EXPECT_TRUE(entry.at("duration_ms").is_number());
    } else {
      EXPECT_NE(lines.find("GET /chatbots/{chatbot} 200 " + std::to_string(body_bytes) + " bytes"),
                std::string::npos)
          << lines;
      EXPECT_NE(lines.find("id=" + id), std::string::npos) << lines;
    }
  }
}

// ---------------------------------------------------------------------------
// Start-up, signals and the command line.

TEST(HostLifecycle, APortInUseIsOneLineAndNoPipelineIsBuilt) {
  DefaultHost first;
  ASSERT_TRUE(first.started()) << first.log();
  // The first host keeps the port for the whole test, so the second cannot bind it and has to exit
  // by itself.
  HostProcess second({CHAT_HOST_BINARY, "--port", std::to_string(first.port())},
                     child_environment({}));
  EXPECT_EQ(second.wait_for_exit(30s), 1);
  const std::string err = second.err();
  EXPECT_NE(err.find("vora_chat_host: cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                     ": Address already in use\n"),
            std::string::npos)
      << err;
  // Neither message may appear, which fixes the order of a start: the port is bound before the
  // configuration is read and the plugins are loaded.
  EXPECT_EQ(err.find("Configuration read"), std::string::npos) << err;
  EXPECT_EQ(err.find("Plugins initialized"), std::string::npos) << err;
  EXPECT_EQ(first.stop(), 0);
}

// Without --config, from a working directory that holds no module: the
// embedded default names the host's modules relative to the program's own
// directory, and its chatbots answer through them, the calculator tool too.
TEST(HostLifecycle, TheEmbeddedDefaultServesThroughTheModulesBesideTheProgram) {
  const TempDir elsewhere("vora_http_default_");
  // `env -C` changes the directory and then replaces itself with the host, so signals sent to this
  // process reach the host. The path of the binary is resolved after the change and therefore has
  // to be absolute.
  HostProcess process(
      {"/usr/bin/env", "-C", elsewhere.path().string(), CHAT_HOST_BINARY, "--port", "0"},
      child_environment({}));
  const int port = process.wait_for_port(30s);
  ASSERT_NE(port, 0) << process.err();
  ASSERT_TRUE(process.wait_for_log("Serving HTTP on", 30s)) << process.err();
  for (const char* module : {"template_chat_plugin.so", "retrieval_chat_plugin.so",
                             "openai_chat_plugin.so", "calculator_tool.so"}) {
    // The log must name the full path of each module, which shows that it was found beside the
    // program and not in the working directory.
    EXPECT_NE(process.err().find(" from " + (fs::path(CHAT_HOST_MODULE_DIR) / module).string()),
              std::string::npos)
        << process.err();
  }
  const Reply desk =
      http_request(port, http::verb::post, "/chatbots/helpdesk/models/demo-fast/chat",
                   json{{"message", "What is 6 * 7?"}}.dump());
  ASSERT_EQ(desk.status, 200) << desk.body;
  // The number 42 is in the tool's own result field, so the calculator module was really called
  // and the answer did not come from the template alone.
  EXPECT_EQ(desk.doc.at("details").at("tool").at("result"), 42) << desk.body;
  const Reply handbook =
      http_request(port, http::verb::post, "/chatbots/handbook/models/overlap-top1/chat",
                   json{{"message", "How many vacation days do I get?"}}.dump());
  ASSERT_EQ(handbook.status, 200) << handbook.body;
  EXPECT_EQ(handbook.doc.at("details").at("pipeline"), "retrieval");
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait_for_exit(30s), 0) << process.err();
}

// "listening on" is the sign that the host will serve: a start that fails
// after the port is bound (the configuration, its modules, the storage) never
// prints it, with one worker or several.
TEST(HostLifecycle, AStartThatFailsNeverSaysItListens) {
  const TempDir dir("vora_http_false_start_");
  // The object is cut off after the colon, so reading the file fails in the JSON parser.
  write_file(dir / "not_json.json", "{\"chatbots\": ");
  // Valid JSON that names a pipeline type nobody provides; the start gets past parsing and fails
  // later than with the file above.
  write_json(dir / "unknown_type.json",
             {{"chatbots",
               {{"c",
                 {{"pipeline",
                   {{"type", "no-such-type"},
                    {"config", {{"supported_models", {{"m", {{"name", "m"}}}}}}},
                    {"prompt_builder_catalogs", nullptr},
                    {"lmrp_catalogs", nullptr}}}}}}}});
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"not JSON", {"--config", (dir / "not_json.json").string()}},
      {"a type no module serves", {"--config", (dir / "unknown_type.json").string()}},
      {"a database that cannot be reached",
       {"--database-url", "postgresql://127.0.0.1:1/none?connect_timeout=5"}},
      {"two workers", {"--workers", "2", "--config", (dir / "not_json.json").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{CHAT_HOST_BINARY, "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostProcess process(args, child_environment({}));
    // Status 1 marks a start that failed, in contrast to status 2 for a command line that is
    // wrong. The wait is longer than elsewhere because the database row may spend its connect
    // timeout first.
    EXPECT_EQ(process.wait_for_exit(60s), 1) << process.err();
    // Standard output is reserved for the "listening on" line that scripts wait for, so a failed
    // start must leave it empty.
    EXPECT_EQ(process.out(), "");
    EXPECT_NE(process.err().find("Cannot start: "), std::string::npos) << process.err();
    EXPECT_EQ(process.err().find("Listening on"), std::string::npos) << process.err();
  }
}

// What an operator reads at start-up: which configuration, how many pipelines
// in words that fit the count, and from the embedded default with its
// variables set, no warning at all.
TEST(HostLifecycle, TheStartUpLogReadsWellAndTheDefaultStartsClean) {
  const TempDir dir("vora_http_start_log_");
  const fs::path one_model = dir / "one_model.json";
  write_json(one_model,
             {{"plugin_modules", host_modules()},
              {"chatbots",
               {{"solo",
                 {{"pipeline",
                   {{"type", "template"},
                    {"config",
                     {{"pipeline_preset_id", "solo-v1"},
                      {"prompt_template",
                       {{"system", "-"}, {"user", "{message}"}, {"answer", "{message}"}}},
                      {"supported_models", {{"m", {{"name", "m"}}}}}}},
                    {"prompt_builder_catalogs", nullptr},
                    {"lmrp_catalogs", nullptr}}}}}}},
              {"user_chatbots", json::object()}});
  // The order counts: the second row takes element 0 alone, the admin token, to provoke exactly
  // the warning about the missing model credential.
  const std::vector<std::string> token_and_key = {"VORA_ADMIN_TOKEN=admin-" + random_hex(16),
                                                  "VORA_DEMO_API_KEY=demo-" + random_hex(16)};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> lines;  // each in the log
    bool clean;                      // no warning line
  };
  // The pipeline counts follow the configurations: 8 belongs to the embedded default and has to be
  // changed with it, and the file with one model checks the singular "1 pipeline built".
  const Case cases[] = {
      {"the embedded default",
       {},
       token_and_key,
       {"Configuration read: embedded default configuration\n",
        "Plugins initialized; 8 pipelines built\n"},
       true},
      {"the embedded default without its credential",
       {},
       {token_and_key[0]},
       {"warning [chat_host.config] The embedded default configuration: chatbot `helpdesk` model "
        "`demo-fast`: model_env_kwargs.credentials_env: variable `VORA_DEMO_API_KEY` is not "
        "set; the model runs without credentials\n"},
       false},
      {"a file with one model",
       {"--config", one_model.string()},
       token_and_key,
       {"Configuration read: " + one_model.string() + "\n",
        "Plugins initialized; 1 pipeline built\n"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{CHAT_HOST_BINARY, "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostProcess process(args, child_environment(c.env));
    ASSERT_NE(process.wait_for_port(30s), 0) << process.err();
    ASSERT_TRUE(process.wait_for_log("Serving HTTP on", 30s)) << process.err();
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_for_exit(30s), 0) << process.err();
    const std::string log = process.err();
    for (const std::string& line : c.lines) {
      EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    if (c.clean) {
      // Looks for the level tag as it stands in a log line, so the word "warning" inside a message
      // does not count.
      EXPECT_EQ(log.find(" warning ["), std::string::npos) << log;
    }
  }
}

TEST(HostLifecycle, ASignalDuringStartUpEndsInAnOrderlyShutdown) {
  // The start delay of 60 seconds is twice the wait for the exit, so a host that slept through the
  // signal and noticed it only afterwards would fail.
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    // The delay keeps the host in its start-up phase, pipelines not built.
    HostProcess process({CHAT_HOST_BINARY, "--port", "0", "--start-delay", "60s"},
                        child_environment({}));
    ASSERT_NE(process.wait_for_port(30s), 0) << process.err();
    process.signal(number);
    EXPECT_EQ(process.wait_for_exit(30s), 0) << process.err();
    EXPECT_NE(process.err().find("Plugin cleanup ran; exiting"), std::string::npos)
        << process.err();
  }
}

TEST(HostLifecycle, SighupReloadsTheConfigurationAndLogsTheResult) {
  DefaultHost host({}, {"VORA_DEMO_API_KEY=demo-" + random_hex(16)});
  ASSERT_TRUE(host.started()) << host.log();
  json config = read_json(host.config());
  // The new chatbot is a copy of a working one under another name, so the reload has one thing to
  // create and no new fault to report.
  config["chatbots"]["hupbot"] = config["chatbots"]["helpdesk"];
  write_json(host.config(), config);
  host.host().process().signal(SIGHUP);
  // A signal has no reply, so the log line is the only notice that the reload has finished. The
  // second reload ends in 400, which keeps its wait from matching the line of the first.
  ASSERT_TRUE(host.host().process().wait_for_log("Reload on SIGHUP: 200", 30s)) << host.log();
  EXPECT_NE(host.log().find("\"created\":[\"hupbot\"]"), std::string::npos) << host.log();
  const Reply listing = host.host().request(http::verb::get, "/chatbots");
  EXPECT_FALSE(entry_of(listing.doc, "hupbot").is_null()) << listing.body;

  write_file(host.config(), "{\"chatbots\": ");
  host.host().process().signal(SIGHUP);
  ASSERT_TRUE(host.host().process().wait_for_log("Reload on SIGHUP: 400", 30s)) << host.log();
  // The chatbot added by the first reload must still be listed: a configuration that cannot be
  // parsed leaves the running one in force.
  EXPECT_FALSE(entry_of(host.host().request(http::verb::get, "/chatbots").doc, "hupbot").is_null());
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(HostLifecycle, AClosedLogPipeDoesNotStopTheHost) {
  TempDir dir("vora_http_pipe_");
  const fs::path out_file = dir / "stdout.txt";
  // Standard output goes to a file, because the port has to be read from somewhere and standard
  // error is about to lose its reader.
  const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The child must not inherit the read end. With its own copy open, the pipe would still have a
  // reader and the host's writes would succeed until the buffer was full.
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<std::string> args{CHAT_HOST_BINARY, "--port", "0"};
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, so that vector must not be changed or destroyed
  // before posix_spawn has returned; the same goes for `env` below. Both arrays need the closing
  // null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment({});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  close(err_pipe[1]);
  // Nobody reads the log any more: every line the host writes now fails.
  close(err_pipe[0]);
  // Checked after the descriptors are closed, so a failed spawn does not leak them. From here on
  // the test uses EXPECT, so it always reaches the part that ends and reaps the child.
  ASSERT_EQ(rc, 0);

  int port = 0;
  const std::string marker = "listening on 127.0.0.1:";
  for (int i = 0; i < 300 && port == 0; ++i) {
    std::ifstream in(out_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line feed must have arrived too: a file read in the middle of a write could hold "80" of
    // "8080" and yield the wrong port.
    if (const auto at = text.find(marker);
        at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port = std::stoi(text.substr(at + marker.size()));
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_NE(port, 0);
  int answered = 0;
  // Twenty served requests make the host attempt many log lines into the broken pipe, so a failure
  // that comes only after the first write is noticed too.
  for (int i = 0; port != 0 && i < 300 && answered < 20; ++i) {
    // Until the plugins are ready the chat route says 503; each answer logs.
    if (http_request(port, http::verb::post, kChatTarget, R"({"message": "hi"})").status == 200) {
      ++answered;
    }
  }
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(http_request(port, http::verb::get, "/nowhere").status, 404);
  kill(pid, SIGTERM);
  int status = 0;
  int exit_code = -1;
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A death by signal becomes 128 plus its number, as in a shell. An unhandled SIGPIPE, number
      // 13 on Linux, would show up as 141.
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // The value -1 means that the host did not end within about 30 seconds. It is killed and reaped
  // so that no process outlives the test, and the check below still fails.
  if (exit_code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_EQ(exit_code, 0);
}

TEST(HostCommandLine, InvalidValuesNameTheFlagOrVariable) {
  struct UsageCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  // Where a setting has both a flag and a variable, the message has to name the one that was used,
  // so "--port" and "VORA_PORT" have rows of their own. The worker rows cover both ends of the
  // range: 0 and 300 lie outside 1 to 256 and give different messages.
  const std::vector<UsageCase> cases = {
      {{"--port", "70000"}, {}, "--port needs a number from 0 to 65535"},
      {{}, {"VORA_PORT=http"}, "VORA_PORT needs a number from 0 to 65535"},
      {{"--host", "example.com"}, {}, "--host needs an IP address"},
      {{}, {"VORA_HOST=localhost"}, "VORA_HOST needs an IP address"},
      {{}, {"VORA_LOG_LEVEL=loud"}, "VORA_LOG_LEVEL needs info or warning"},
      {{"--log-format", "xml"}, {}, "--log-format needs text or json"},
      {{"--max-connections", "0"}, {}, "--max-connections must be at least 1"},
      {{"--idle-timeout", "soon"}, {}, "--idle-timeout needs a duration"},
      {{"--pressure-timeout", "0ms"}, {}, "--pressure-timeout must be longer than zero"},
      {{"--allow-origin", "*"}, {}, "--allow-origin needs an origin"},
      {{"--check-config", ""}, {}, "--check-config needs a file name"},
      {{"--max-config-size", "1000"}, {}, "--max-config-size needs a size from 1KiB to 1GiB"},
      {{"--max-config-size", "2GiB"}, {}, "--max-config-size needs a size from 1KiB to 1GiB"},
      {{"--max-config-size", "64MB"}, {}, "--max-config-size needs a size from 1KiB to 1GiB"},
      {{}, {"VORA_MAX_CONFIG_SIZE=lots"}, "VORA_MAX_CONFIG_SIZE needs a size from 1KiB"},
      {{"--check-config"}, {}, "--check-config needs a value"},
      {{"--workers", "0"}, {}, "--workers must be at least 1"},
      {{"--workers", "300"}, {}, "--workers needs a number from 1 to 256"},
      {{}, {"VORA_WORKERS=many"}, "VORA_WORKERS needs a number from 1 to 256"},
      {{"--check-build", "--base-dir", "relative"}, {}, "--base-dir needs an absolute directory"},
      {{"--base-dir", "/srv"}, {}, "--base-dir goes with --check-build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{CHAT_HOST_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostProcess process(args, child_environment(c.env));
    // These values must be rejected before the host starts to serve, so the process has to end by
    // itself; the test sends no signal.
    EXPECT_EQ(process.wait_for_exit(30s), 2);
    EXPECT_NE(process.err().find("vora_chat_host: " + c.message), std::string::npos)
        << process.err();
  }
}

TEST(HostCommandLine, EnvironmentFillsWhatTheFlagsLeaveOpen) {
  // Flags win: the broken variables are not even read.
  HostProcess flagged({CHAT_HOST_BINARY, "--host", "127.0.0.1", "--port", "0"},
                      child_environment({"VORA_HOST=nonsense", "VORA_PORT=nonsense"}));
  // A port being reported proves that both flags were taken, since either variable on its own
  // would have ended the start with a usage error.
  ASSERT_NE(flagged.wait_for_port(30s), 0) << flagged.err();
  flagged.signal(SIGTERM);
  EXPECT_EQ(flagged.wait_for_exit(30s), 0);

  // A port that was free a moment ago, to tell the variable's port from the
  // default one.
  int wanted = 0;
  {
    // The address keeps port 0, which lets the kernel choose a free port; getsockname then tells
    // which one. The number comes back in network byte order, hence ntohs.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    wanted = ntohs(address.sin_port);
    // Closed before the host starts, or the host could not bind the port. Another process might
    // take it in between, a short gap that the test accepts.
    close(probe);
  }
  HostProcess from_env({CHAT_HOST_BINARY}, child_environment({"VORA_HOST=127.0.0.1",
                                                              "VORA_PORT=" + std::to_string(wanted),
                                                              "VORA_LOG_LEVEL=warning"}));
  // The port is still found at level warning, so the line that announces it is not one of the
  // informational lines which that level leaves out.
  EXPECT_EQ(from_env.wait_for_port(30s), wanted) << from_env.err();
  from_env.signal(SIGTERM);
  EXPECT_EQ(from_env.wait_for_exit(30s), 0);
  // At level warning the host's own informational lines are left out.
  EXPECT_EQ(lines_with(from_env.err(), "[chat_host]").find(" info "), std::string::npos)
      << from_env.err();
}

}  // namespace
