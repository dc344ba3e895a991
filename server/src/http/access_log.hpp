// One line per answered request: request id, method, route template, status,
// bytes of the answer's body and duration. Never a body, a raw path, a query
// string or a header value, so nothing a client sends (a credential in a
// query, an Authorization header) can reach the log.
//
// Text lines go through the host's logger; JSON lines (--log-format json) are
// written whole to standard error, one object per line, for log shippers.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/command_line.hpp"

namespace chat_host {

struct AccessRecord {
  std::string_view request_id;
  std::string_view method;
  std::string_view route;
  unsigned status = 0;
  std::size_t bytes = 0;
  double seconds = 0;
};

class AccessLog {
 public:
  explicit AccessLog(LogFormat format) : format_(format) {}
  void write(const AccessRecord& record) const noexcept;

 private:
  LogFormat format_;
};

// 16 random hex digits naming one request in the log and in X-Request-Id,
// held in place: naming a request allocates nothing.
struct RequestId {
  std::array<char, 16> digits{};
  std::string_view text() const noexcept { return {digits.data(), digits.size()}; }
};
RequestId new_request_id();

}  // namespace chat_host
