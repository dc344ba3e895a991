/*
 * Answers the usage query in one pass: read_query turns the request target into a storage filter
 * plus a set of grouping flags, UsageApi::get fetches the matching rows and folds them into sums,
 * and the sums are written out as a JSON list. The flags, the group keys and the answered fields
 * all follow the order of kDimensions, so that array and dimension_value must change together. A
 * bad query ends before the storage is asked.
 */
#include "api/usage_routes.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/host_log.hpp"
#include "vora_plugin/core/value.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace chat_host {

namespace vp = vora_plugin;
namespace vs = vora_plugin::storage;
namespace http = boost::beast::http;

namespace {

const vp::host::Logger& usage_routes_logger() {
  static const vp::host::Logger logger = vp::host::LoggerManager().get_logger("chat_host.usage");
  return logger;
}

// The fields a sum can be kept apart by, in the order a row's key holds them.
constexpr std::array<std::string_view, 5> kDimensions = {"day", "user", "key", "chatbot", "model"};

// `param` is copied into the answer, so a view of a local string may be passed. It stays an empty
// string when no single parameter is to blame.
HttpResponse refused(std::string message, std::string_view param) {
  return to_response(
      HttpAnswer(400, vp::Map{{"error", std::move(message)}, {"param", std::string(param)}}));
}

// `dimension` is an index into kDimensions, and the cases must keep its order. The day has no
// stored text, so it is written into the caller's `day` buffer; the returned view points there or
// into `row`, and a day's view holds only until the next call with that buffer.
std::string_view dimension_value(const vs::UsageRecord& row, std::size_t dimension,
                                 std::string& day) {
  switch (dimension) {
    case 0:
      day = day_text(row.day);
      return day;
    case 1:
      return row.user_id;
    case 2:
      return row.key_id;
    case 3:
      return row.chatbot_id;
    default:
      return row.model_id;
  }
}

struct Query {
  vs::UsageFilter filter;
  std::array<bool, kDimensions.size()> grouped{true, true, true, true, true};
};

// The query of the target, or the 400 that names what is wrong with it.
std::variant<Query, HttpResponse> read_query(const std::string& target) {
  // params() yields percent-decoded text, so `group_by=user%2Cday` is split below just like
  // `user,day`.
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return refused("malformed query string", "");
  Query query;
  std::vector<std::string> seen;
  for (const auto& param : parsed->params()) {
    const std::string key = param.key;
    const std::string value = param.value;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return refused("give `" + key + "` once", key);
    }
    seen.push_back(key);
    if (key == "user") {
      query.filter.user_id = value;
    } else if (key == "key") {
      query.filter.key_id = value;
    } else if (key == "chatbot") {
      query.filter.chatbot_id = value;
    } else if (key == "model") {
      query.filter.model_id = value;
    } else if (key == "from" || key == "to") {
      const std::optional<std::int64_t> day = parse_day(value);
      if (!day) return refused("`" + key + "` must be a date YYYY-MM-DD", key);
      (key == "from" ? query.filter.from_day : query.filter.to_day) = *day;
    } else if (key == "group_by") {
      // All flags start as true, so they are cleared before the named ones are set. An empty value
      // skips the loop and leaves no grouping at all.
      query.grouped.fill(false);
      std::size_t pos = 0;
      // For "user,day" the first name is [0,4), then pos is 5 and the second is [5,8), and pos 9
      // ends the loop. The order of names is irrelevant and a repeated one sets the same flag
      // again. "user," passes, while "user,,day" is refused for its empty name.
      while (pos < value.size()) {
        std::size_t end = value.find(',', pos);
        if (end == std::string::npos) end = value.size();
        const std::string_view name = std::string_view(value).substr(pos, end - pos);
        const auto found = std::find(kDimensions.begin(), kDimensions.end(), name);
        if (found == kDimensions.end()) {
          return refused(
              "`group_by` takes a comma list of user, key, chatbot, model and day, "
              "not `" +
                  std::string(name) + "`",
              "group_by");
        }
        query.grouped[static_cast<std::size_t>(found - kDimensions.begin())] = true;
        pos = end + 1;
      }
    } else {
      return refused("unknown query parameter `" + key +
                         "`: usage is read by user, key, chatbot, model, from, to and group_by",
                     key);
    }
  }
  // Checked after the loop because `from` and `to` may come in either order. Equal days pass and
  // mean that one day.
  if (query.filter.from_day > query.filter.to_day) {
    return refused("`from` is after `to`", "to");
  }
  return query;
}

struct Sums {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t requests = 0;
  std::int64_t errors = 0;
};

}  // namespace

boost::asio::awaitable<HttpResponse> UsageApi::get(std::string target) {
  auto read = read_query(target);
  if (auto* wrong = std::get_if<HttpResponse>(&read)) co_return std::move(*wrong);
  Query query = std::get<Query>(std::move(read));

  std::vector<vs::UsageRecord> rows;
  try {
    rows = co_await accounting_.find(query.filter);
  } catch (const vs::StorageError& e) {
    // The storage's own message goes to the log only; the client reads a general text.
    host_log::warning(usage_routes_logger(), std::string("The usage store failed: ") + e.what());
    co_return to_response(error_answer(503, "the usage store failed; try again"));
  }

  // Group key: the grouped fields' values in kDimensions order, then the source.
  std::map<std::vector<std::string>, Sums> groups;
  std::string day;
  for (const vs::UsageRecord& row : rows) {
    std::vector<std::string> key;
    for (std::size_t d = 0; d < kDimensions.size(); ++d) {
      // emplace_back copies the view into a string, so the next row may overwrite `day`.
      if (query.grouped[d]) key.emplace_back(dimension_value(row, d, day));
    }
    // Always part of the key, so reported and counted tokens are never added together, even when
    // nothing else is grouped.
    key.push_back(row.token_source);
    // A new key starts from zeroed Sums. Without rows the map stays empty, and the answer is an
    // empty `data` rather than a total of zeros.
    Sums& sums = groups[std::move(key)];
    sums.prompt_tokens += row.prompt_tokens;
    sums.completion_tokens += row.completion_tokens;
    sums.requests += row.requests;
    sums.errors += row.errors;
  }

  vp::List data;
  for (const auto& [key, sums] : groups) {
    vp::Map entry;
    // `at` walks the key in the order it was built. Grouped by user and model, the key is {user,
    // model, source}, and `at` ends at 2, on the source.
    std::size_t at = 0;
    for (std::size_t d = 0; d < kDimensions.size(); ++d) {
      if (query.grouped[d]) entry.set(std::string(kDimensions[d]), key[at++]);
    }
    entry.set("token_source", key[at]);
    entry.set("prompt_tokens", sums.prompt_tokens);
    entry.set("completion_tokens", sums.completion_tokens);
    entry.set("total_tokens", sums.prompt_tokens + sums.completion_tokens);
    entry.set("requests", sums.requests);
    entry.set("errors", sums.errors);
    data.push_back(std::move(entry));
  }
  vp::List group_by;
  for (std::size_t d = 0; d < kDimensions.size(); ++d) {
    if (query.grouped[d]) group_by.push_back(std::string(kDimensions[d]));
  }
  HttpResponse response = to_response(HttpAnswer(
      200,
      vp::Map{{"object", "list"}, {"group_by", std::move(group_by)}, {"data", std::move(data)}}));
  response.headers.emplace_back(http::field::cache_control, "no-store");
  co_return response;
}

}  // namespace chat_host
