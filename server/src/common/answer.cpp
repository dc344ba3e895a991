/*
 * Makes HttpAnswer values, serialising a Map or writing an error's text directly.
 */
#include "common/answer.hpp"

#include "vora_plugin/core/json.hpp"

namespace chat_host {

namespace vp = vora_plugin;

HttpAnswer::HttpAnswer(unsigned status_code, const vp::Map& object)
    : status(status_code), json(vp::dump_json(object)) {}

HttpAnswer error_answer(unsigned status, std::string_view message) {
  HttpAnswer answer;
  answer.status = status;
  // The frame {"error":""} takes 12 characters; escapes may still grow the string.
  answer.json.reserve(message.size() + 16);
  vp::JsonWriter(answer.json).begin_object().key("error").string(message).end_object();
  return answer;
}

}  // namespace chat_host
