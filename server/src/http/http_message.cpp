/*
 * Turns a route's answer into a response by moving its strings over, adding an Allow header only
 * when the answer has one.
 */
#include "http/http_message.hpp"

#include "vora_plugin/core/json.hpp"

namespace chat_host {

namespace vp = vora_plugin;

HttpResponse to_response(HttpAnswer answer) {
  HttpResponse response;
  response.status = answer.status;
  response.body = std::move(answer.json);
  response.body += '\n';
  if (!answer.allow.empty()) {
    response.headers.emplace_back(boost::beast::http::field::allow, std::move(answer.allow));
  }
  return response;
}

}  // namespace chat_host
