// The floor of the example host's request path: a Boost.Beast server of the
// host's own thread model (one io_context thread, a coroutine per connection,
// keep-alive) that answers its routes with canned bodies and does no work.
// scripts/load measures the host against it.
//
//   vora_host_floor PORT [CHAT LISTING]
//       listens on 127.0.0.1:PORT (0 picks one) and prints "listening on
//       127.0.0.1:PORT". With the files CHAT and LISTING (the bodies the host
//       answered to a chat and to GET /chatbots), it answers those bodies
//       under the host's own headers (Server, Content-Type, Cache-Control, a
//       fresh X-Request-Id of 16 hex digits, Content-Length), so that the
//       host is measured against the same bytes it sends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

std::string chat_answer =
    R"({"chatbot":"helpdesk","model":"demo-fast","answer":"6 * (3 + 4) = 42","pipeline":"template"})";
std::string listing =
    R"({"chatbots":[{"id":"helpdesk","pipeline_type":"template","models":[{"id":"demo-fast","cached":true}]}]})";
bool host_headers = false;

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "vora_host_floor: cannot read " << path << "\n";
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 16 hex digits, different for each answer, as the host's request ids.
std::string request_id() {
  static std::uint64_t state = 0x9e3779b97f4a7c15u;
  state = state * 6364136223846793005u + 1442695040888963407u;
  char digits[17];
  for (int i = 15; i >= 0; --i) digits[15 - i] = "0123456789abcdef"[(state >> (4 * i)) & 15];
  return {digits, 16};
}

asio::awaitable<void> session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    beast::error_code ec;
    co_await http::async_read(stream, buffer, request,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> response{http::status::ok, request.version()};
    if (host_headers) response.set(http::field::server, "vora_chat_host");
    response.set(http::field::content_type, "application/json");
    if (host_headers) {
      response.set(http::field::cache_control, "no-store");
      response.set("X-Request-Id", request_id());
    }
    response.body() = request.method() == http::verb::post ? chat_answer : listing;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
  if (argc > 3) {
    chat_answer = read_file(argv[2]);
    listing = read_file(argv[3]);
    host_headers = true;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  std::cout << "listening on 127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, serve(acceptor), asio::detached);
  io.run();
  return 0;
}
