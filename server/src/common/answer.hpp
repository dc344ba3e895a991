// What the application's services answer, whatever carries it: a status in
// HTTP's numbers, which are the vocabulary of the API the host serves, and the
// text of a JSON object. The transport (http/) sends it; the services (chat/)
// make it without knowing the transport.
#pragma once

#include <string>
#include <string_view>

#include "vora_plugin/core/value.hpp"

namespace chat_host {

// What a service answers: a status and the text of a JSON object. A
// service on the request path writes the text itself (vora_plugin::JsonWriter,
// into `json`); others give the object as a Map.
struct HttpAnswer {
  HttpAnswer() = default;
  HttpAnswer(unsigned status_code, const vora_plugin::Map& object);

  unsigned status = 200;
  std::string json;   // compact, as vora_plugin::dump_json writes it
  std::string allow;  // the methods a 405 answer names in its Allow header
};

// An answer {"error": message}.
HttpAnswer error_answer(unsigned status, std::string_view message);

}  // namespace chat_host
