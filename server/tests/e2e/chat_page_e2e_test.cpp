// The chat page as the host serves it, over a real socket: the page and its
// assets with their security and cache headers, and which origins may use
// the host without --allow-origin. The page itself is driven in a browser by
// tests/browser/.
#include <gtest/gtest.h>

#include <regex>

#include "e2e_support.hpp"

namespace {

using namespace chat_host_e2e;

using Response = http::response<http::string_body>;

// One request with the given header fields, by name; the whole response.
Response fetch(int port, http::verb method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  asio::io_context io;
  Response response;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        beast::tcp_stream stream(io);
        stream.expires_after(20s);
        co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                              static_cast<unsigned short>(port)),
                                      asio::use_awaitable);
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        for (const auto& [name, value] : fields) request.set(name, value);
        request.keep_alive(false);
        request.prepare_payload();
        co_await http::async_write(stream, request, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.skip(method == http::verb::head);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        response = parser.release();
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  try {
    io.run();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "request " << target << " failed: " << e.what();
  }
  return response;
}

std::string field(const Response& response, const std::string& name) {
  const auto it = response.find(name);
  return it == response.end() ? std::string() : std::string(it->value());
}

class ChatPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("vora_chat_page_");
    write_default_config(*dir_ / "config.json");
    host_ = std::make_unique<TestHost>(*dir_ / "config.json", std::vector<std::string>{});
  }
  static void TearDownTestSuite() {
    if (host_ && host_->started()) {
      host_->process().signal(SIGTERM);
      EXPECT_EQ(host_->process().wait_for_exit(30s), 0) << host_->process().err();
    }
    host_.reset();
    dir_.reset();
  }
  void SetUp() override { ASSERT_TRUE(host_->started()) << host_->process().err(); }
  static int port() { return host_->port(); }

  // The page's own headers, which every file of it carries.
  static void expect_page_headers(const Response& response) {
    const std::string policy = field(response, "Content-Security-Policy");
    for (const char* directive :
         {"default-src 'none'", "script-src 'self'", "style-src 'self'", "connect-src 'self'",
          "frame-ancestors 'none'", "base-uri 'none'", "form-action 'none'"}) {
      EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    }
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_EQ(field(response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(field(response, "Referrer-Policy"), "no-referrer");
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<TestHost> host_;
};

TEST_F(ChatPage, ThePageNeedsNoInlineScriptOrStyleAndNamesItsAssetsByDigest) {
  const Response page = fetch(port(), http::verb::get, "/");
  ASSERT_EQ(page.result_int(), 200u) << page.body();
  EXPECT_EQ(field(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(field(page, "Cache-Control"), "no-cache");
  EXPECT_FALSE(field(page, "ETag").empty());
  expect_page_headers(page);
  const std::string& html = page.body();
  // Every script comes from a file, and no element carries a handler or style.
  EXPECT_FALSE(std::regex_search(html, std::regex("<script(?![^>]*\\ssrc=)[^>]*>")));
  EXPECT_FALSE(std::regex_search(html, std::regex("\\son[a-z]+\\s*=", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(html, std::regex("\\sstyle\\s*=|<style", std::regex::icase)));

  std::smatch script;
  std::smatch style;
  ASSERT_TRUE(std::regex_search(html, script, std::regex("/assets/app\\.[0-9a-f]{16}\\.js")));
  ASSERT_TRUE(std::regex_search(html, style, std::regex("/assets/style\\.[0-9a-f]{16}\\.css")));
  struct AssetCase {
    std::string target;
    std::string content_type;
  };
  for (const AssetCase& c : {AssetCase{script.str(), "text/javascript; charset=utf-8"},
                             AssetCase{style.str(), "text/css; charset=utf-8"}}) {
    SCOPED_TRACE(c.target);
    const Response asset = fetch(port(), http::verb::get, c.target);
    EXPECT_EQ(asset.result_int(), 200u);
    EXPECT_EQ(field(asset, "Content-Type"), c.content_type);
    EXPECT_EQ(field(asset, "Cache-Control"), "public, max-age=31536000, immutable");
    expect_page_headers(asset);
    EXPECT_FALSE(asset.body().empty());
    const Response head = fetch(port(), http::verb::head, c.target);
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(field(head, "Cache-Control"), field(asset, "Cache-Control"));
  }
  // A name whose digest is not the served file's is none of them.
  std::string stale = script.str();
  stale[stale.size() - 4] = stale[stale.size() - 4] == '0' ? '1' : '0';
  EXPECT_EQ(fetch(port(), http::verb::get, stale).result_int(), 404u);
  EXPECT_EQ(fetch(port(), http::verb::get, "/assets/../config.json").result_int(), 404u);
  EXPECT_EQ(fetch(port(), http::verb::post, "/").result_int(), 405u);
}

// Browsers send Origin with the page's own module script and its POSTs; the
// host's own origin is allowed only as the Host header names it, for the
// scheme it serves, and only for an address or localhost (a name of another
// site can be made to resolve to this host).
TEST_F(ChatPage, OnlyTheHostsOwnOriginIsAllowedWithoutAllowOrigin) {
  const std::string p = std::to_string(port());
  struct OriginCase {
    const char* name;
    std::string host;
    std::string origin;
    unsigned status;
  };
  const std::vector<OriginCase> cases = {
      {"the address it was reached at", "127.0.0.1:" + p, "http://127.0.0.1:" + p, 200},
      {"localhost", "localhost:" + p, "http://localhost:" + p, 200},
      {"an IPv6 address", "[::1]:" + p, "http://[::1]:" + p, 200},
      {"without a port", "127.0.0.1", "http://127.0.0.1", 200},
      {"a scheme it does not serve", "127.0.0.1:" + p, "https://127.0.0.1:" + p, 403},
      {"another port", "127.0.0.1:" + p, "http://127.0.0.1:1", 403},
      {"another site", "127.0.0.1:" + p, "http://evil.example", 403},
      {"a name that may be rebound", "rebound.example:" + p, "http://rebound.example:" + p, 403},
      {"a name that starts like localhost", "localhost.example:" + p,
       "http://localhost.example:" + p, 403},
      {"an opaque origin", "127.0.0.1:" + p, "null", 403},
      {"a longer origin", "127.0.0.1:" + p, "http://127.0.0.1:" + p + ".evil.example", 403},
      {"a port that is not a number", "127.0.0.1:x" + p, "http://127.0.0.1:x" + p, 403},
      {"a path in the host", "127.0.0.1:" + p + "/x", "http://127.0.0.1:" + p + "/x", 403},
      {"an unclosed IPv6 address", "[::1:" + p, "http://[::1:" + p, 403},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Response reply =
        fetch(port(), http::verb::get, "/v1/models", {{"Host", c.host}, {"Origin", c.origin}});
    EXPECT_EQ(reply.result_int(), c.status) << reply.body();
  }
  // The host's own origin is no credential: admin routes still need the token.
  const Response reload =
      fetch(port(), http::verb::post, "/admin/reload", {{"Origin", "http://127.0.0.1:" + p}});
  EXPECT_EQ(reload.result_int(), 401u) << reload.body();
}

}  // namespace
