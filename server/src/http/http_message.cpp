#include "http/http_message.hpp"

#include "vora_plugin/core/json.hpp"

namespace chat_host {

namespace vp = vora_plugin;

HttpAnswer::HttpAnswer(unsigned status_code, const vp::Map& object)
    : status(status_code), json(vp::dump_json(object)) {}

HttpAnswer error_answer(unsigned status, std::string_view message) {
  HttpAnswer answer;
  answer.status = status;
  answer.json.reserve(message.size() + 16);
  vp::JsonWriter(answer.json).begin_object().key("error").string(message).end_object();
  return answer;
}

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
