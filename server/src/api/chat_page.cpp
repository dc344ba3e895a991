/*
 * Serves the embedded chat page, its script and its style sheet from memory, and decides whether a
 * request's Origin is a page of this host. Answers of the first kind, the 404 included, pass
 * through one helper that adds the security and cache headers, so a new asset has to be built
 * through it to carry them. The origin check stands apart: it reads the request's Origin and Host
 * and touches no response.
 */
#include "api/chat_page.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/chat_page_assets.hpp"

namespace chat_host {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

HttpResponse with_page_headers(HttpResponse response, std::string_view cache_control) {
  // The header list is a pointer that may be null, so it is made on first need; entries already in
  // it stay, as the ones below are appended.
  if (!response.named_headers) {
    response.named_headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  }
  response.named_headers->emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  response.named_headers->emplace_back("X-Content-Type-Options", "nosniff");
  response.named_headers->emplace_back("Referrer-Policy", "no-referrer");
  response.headers.emplace_back(http::field::x_frame_options, "DENY");
  response.headers.emplace_back(http::field::cache_control, std::string(cache_control));
  return response;
}

HttpResponse file(std::string_view content_type, std::string_view body,
                  std::string_view cache_control) {
  HttpResponse response;
  response.content_type = content_type;
  response.body = std::string(body);
  return with_page_headers(std::move(response), cache_control);
}

bool is_port(std::string_view text) {
  // Five digits are what the highest port, 65535, needs. Empty text is refused, so a Host that
  // ends in a bare colon does not pass.
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

HttpResponse chat_page_response(std::string_view asset) {
  constexpr std::string_view immutable = "public, max-age=31536000, immutable";
  if (asset.empty()) {
    HttpResponse page = file("text/html; charset=utf-8", chat_page::page_html, "no-cache");
    // no-cache makes a browser ask again before it reuses the page, and the ETag gives it
    // something to ask with.
    page.headers.emplace_back(http::field::etag, std::string(chat_page::page_etag));
    return page;
  }
  if (asset == chat_page::script_name) {
    return file("text/javascript; charset=utf-8", chat_page::script, immutable);
  }
  if (asset == chat_page::style_name) {
    return file("text/css; charset=utf-8", chat_page::style, immutable);
  }
  HttpResponse missing = to_response(error_answer(404, "no such asset"));
  return with_page_headers(std::move(missing), "no-store");
}

bool is_own_origin(const HttpRequest& request) {
  if (!request.origin || request.host.empty()) return false;
  // The host serves plain HTTP only, so its pages' origin is http://HOST.
  constexpr std::string_view scheme = "http://";
  const std::string_view origin = *request.origin;
  if (!origin.starts_with(scheme) || origin.substr(scheme.size()) != request.host) return false;

  std::string_view host = request.host;
  std::string_view name;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For [::1]:8080 the bracket closes at index 4, so the name is the three characters ::1 and
    // :8080 is left for the port check.
    name = host.substr(1, close - 1);
    host.remove_prefix(close + 1);
    if (!host.empty() && (host.front() != ':' || !is_port(host.substr(1)))) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(name), ec);
    return !ec;
  }
  const auto colon = host.find(':');
  // Without a colon, find gives npos and substr takes the whole host.
  name = host.substr(0, colon);
  if (colon != std::string_view::npos && !is_port(host.substr(colon + 1))) return false;
  if (name == "localhost") return true;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(std::string(name), ec);
  return !ec;
}

}  // namespace chat_host
