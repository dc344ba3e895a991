// The model server client over a real loopback connection to a server of the
// test's own: what it sets on the connections it opens.
#include "openai_upstream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "socket_options.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using chat_host::testing::no_delay_of;

// Answers one request with a whole completion, after looking up the client's
// end of the connection, which call_upstream opened in this process.
asio::awaitable<std::optional<bool>> answer_once(tcp::acceptor& acceptor) {
  tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
  std::string request;
  co_await asio::async_read_until(peer, asio::dynamic_buffer(request), "\r\n\r\n",
                                  asio::use_awaitable);
  const std::optional<bool> no_delay = no_delay_of(peer.remote_endpoint(), peer.local_endpoint());
  const std::string body =
      R"({"choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(peer, asio::buffer(answer), asio::use_awaitable);
  co_return no_delay;
}

// A request's head and body and a TLS handshake's records are small writes:
// with Nagle's algorithm on, the second waits for the server's delayed ACK.
TEST(OpenAIUpstream, ConnectionsToTheModelServerSendWithoutNagleDelay) {
  asio::io_context loop;
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  chat_host::UpstreamSettings settings;
  settings.endpoint = chat_host::parse_base_url(
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1");
  settings.connect_timeout = std::chrono::seconds(10);
  settings.read_timeout = std::chrono::seconds(10);
  settings.total_timeout = std::chrono::seconds(30);
  settings.max_retries = 0;

  auto seen = asio::co_spawn(loop, answer_once(acceptor), asio::use_future);
  auto reply = asio::co_spawn(loop, chat_host::call_upstream(settings, vora_plugin::Map{}, nullptr),
                              asio::use_future);
  // Every operation of both sides is bounded by the timeouts above.
  loop.run_for(std::chrono::seconds(60));

  ASSERT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(reply.get().answer, "hi");
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(seen.get(), true);
}

}  // namespace
