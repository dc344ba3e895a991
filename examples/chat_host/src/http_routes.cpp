/*
 * Maps a request's method and path to one ChatService call. `route` splits and decodes the target
 * with `path_segments`, compares the number of segments and the fixed words among them, and then
 * checks the method, so a known path with the wrong method gives 405 and an unknown path 404. A
 * target that cannot be split gives 400.
 */
#include "http_routes.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace chat_host {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxSegmentBytes = 200;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded segments of the target's path (the query is ignored), or
// nothing when a segment is malformed, too long or holds a control character.
std::optional<std::vector<std::string>> path_segments(std::string_view target) {
  if (auto query = target.find('?'); query != std::string_view::npos) {
    target = target.substr(0, query);
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::vector<std::string> segments;
  std::size_t pos = 1;
  // `pos` may equal the size, so that a trailing slash gives one last, empty segment: `/chatbots/`
  // has size 10 and its second round starts at 10.
  while (pos <= target.size()) {
    // Splitting comes before decoding, so `%2F` puts a slash inside a segment and does not start a
    // new one.
    std::size_t end = target.find('/', pos);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view raw = target.substr(pos, end - pos);
    std::string segment;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '%') {
        // Both digits must be there: a segment `%4` has size 2, and 0 + 2 reaches it.
        if (i + 2 >= raw.size()) return std::nullopt;
        const int high = hex_value(raw[i + 1]);
        const int low = hex_value(raw[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        c = static_cast<char>(high * 16 + low);
        i += 2;
      }
      // Tests the decoded character, so `%0A` is refused too; the cast keeps bytes from 0x80 up
      // from counting as negative.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
      segment += c;
    }
    // Counts decoded bytes: 200 pass, 201 do not.
    if (segment.size() > kMaxSegmentBytes) return std::nullopt;
    // "/chatbots/" and "/chatbots" name the same resource; an empty inner
    // segment ("/chatbots//x") names none.
    if (!segment.empty()) {
      segments.push_back(std::move(segment));
    } else if (end != target.size()) {
      return std::nullopt;
    }
    pos = end + 1;
  }
  return segments;
}

HttpAnswer method_not_allowed(std::string allow) {
  // Uses `allow` for the message before it is moved into the answer.
  HttpAnswer answer = error_answer(405, "use " + allow + " here");
  answer.allow = std::move(allow);
  return answer;
}

}  // namespace

boost::asio::awaitable<HttpAnswer> route(ChatService& service, http::verb method,
                                         std::string target, std::string body) {
  const auto segments = path_segments(target);
  if (!segments) co_return error_answer(400, "malformed request path");
  const std::vector<std::string>& s = *segments;

  if (s.size() == 1 && s[0] == "chatbots") {
    if (method != http::verb::get) co_return method_not_allowed("GET");
    co_return service.list_chatbots();
  }
  if (s.size() == 2 && s[0] == "chatbots") {
    if (method != http::verb::get) co_return method_not_allowed("GET");
    auto answer = co_await service.describe_chatbot(s[1]);
    co_return answer;
  }
  if (s.size() == 5 && s[0] == "chatbots" && s[2] == "models" && s[4] == "chat") {
    if (method != http::verb::post) co_return method_not_allowed("POST");
    auto answer = co_await service.chat(s[1], s[3], std::move(body));
    co_return answer;
  }
  if (s.size() == 2 && s[0] == "admin" && s[1] == "reload") {
    if (method != http::verb::post) co_return method_not_allowed("POST");
    auto answer = co_await service.reload();
    co_return answer;
  }
  co_return error_answer(404, "no such resource");
}

}  // namespace chat_host
