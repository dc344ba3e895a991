// GET /admin/usage: the stored usage rows, filtered and summed.
//
//   ?user=USER&key=KEY_ID&chatbot=ID&model=ID   rows of exactly these (each optional;
//                                               an empty value is the requests without one)
//   &from=YYYY-MM-DD&to=YYYY-MM-DD              UTC days, both included (each optional)
//   &group_by=user,key,chatbot,model,day        the fields the sums are kept apart by;
//                                               default all five, empty for one total
//
// Each answered row is one group and one token source ("reported" by the model
// server, "counted" by the host), so a group may have a row of each. An
// unknown parameter, a repeated one or a value that is not taken is 400
// naming it in "param". The host's own counts are written before the read;
// other hosts' are as of their last write (at most --usage-flush-interval old).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "conversations/usage_accounting.hpp"
#include "http/http_message.hpp"

namespace chat_host {

class UsageApi {
 public:
  // Borrows `accounting`, which must outlive it.
  explicit UsageApi(UsageAccounting& accounting) : accounting_(accounting) {}

  // The admin token is checked by the caller. 503 when the storage fails.
  boost::asio::awaitable<HttpResponse> get(std::string target);

 private:
  UsageAccounting& accounting_;
};

}  // namespace chat_host
