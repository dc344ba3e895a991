// The chat page a person opens in a browser, served by the host itself:
//
//   GET /                      the page (no-cache: a new build is seen at once)
//   GET /assets/{name}         its script and style sheet, under names that carry
//                              a digest of their content (cached for good)
//
// The page talks to the host's /v1 routes with the user's own key; it needs no
// admin token and offers no admin action. Every answer here carries a
// Content-Security-Policy that lets the page run only the host's own script and
// style (no inline script or style, no eval, no framing), and nosniff and
// no-referrer.
#pragma once

#include <string_view>

#include "http/http_message.hpp"

namespace chat_host {

/// The answer to GET / (`asset` empty) or GET /assets/`asset`: the embedded
/// file with its security and cache headers, or 404 for a name not served.
HttpResponse chat_page_response(std::string_view asset);

/// Whether `request` comes from a page the host itself served: its Origin is
/// `http://` and the Host header it was sent with, and that Host names an IP
/// address or `localhost` (a DNS name could be rebound to this host by
/// another site, so names must be allowed with --allow-origin).
bool is_own_origin(const HttpRequest& request);

}  // namespace chat_host
