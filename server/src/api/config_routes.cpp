/*
 * Answers the admin requests that show, list, publish and roll back configuration versions. Reads
 * of the version store and of the configuration file run as jobs on the blocking pool while the
 * coroutine waits, and a failure they report becomes the text of a 503. Publishing and rolling
 * back both end in ChatService::publish_config, so an old document takes the same path as a new
 * one. Version 0 stands for the local file, which is also what is shown when there is no version
 * store.
 */
#include "api/config_routes.hpp"

#include <boost/url/parse.hpp>
#include <charconv>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "chat/host_config.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/json.hpp"

namespace chat_host {

namespace vp = vora_plugin;

namespace {

constexpr int kDefaultListed = 20;
constexpr int kMaxListed = 100;

constexpr const char* kNoDatabase =
    "configuration versions need a database: start the host with --database-url";

using Query = std::vector<std::pair<std::string, std::string>>;

// The decoded query parameters of a target; none for a malformed query.
std::optional<Query> query_of(const std::string& target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  // A target without a query gives an empty list, which is a valid answer; none is kept for a
  // target that does not parse. Repeated parameters stay in their order, so the callers' loops let
  // the last one win.
  Query out;
  for (const auto& param : parsed->params()) out.emplace_back(param.key, param.value);
  return out;
}

// A whole number from `low` to `high`, or none.
std::optional<std::int64_t> whole_number(const std::string& text, std::int64_t low,
                                         std::int64_t high) {
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The parse must reach the end of the text: "12x" stops at the x and is refused. Empty text, a
  // leading plus sign and a number too large for 64 bits are refused as well, the last through ec.
  if (ec != std::errc() || end != text.data() + text.size() || number < low || number > high) {
    return std::nullopt;
  }
  return number;
}

void write_base_dir(vp::JsonWriter& json, const std::string& base_dir) {
  json.key("base_dir");
  // An empty base_dir means that none is recorded, and it is written as null so that a client does
  // not take it for a path.
  if (base_dir.empty()) {
    json.null();
  } else {
    json.string(base_dir);
  }
}

}  // namespace

boost::asio::awaitable<HttpAnswer> ConfigApi::current() {
  const std::int64_t served = service_.served_version();
  const std::string base_dir = service_.served_base_dir().string();
  HttpAnswer answer;
  vp::JsonWriter json(answer.json);
  std::string trouble;
  if (served > 0 && versions_ != nullptr) {
    std::optional<ConfigVersion> version;
    std::vector<VersionSummary> summary;
    try {
      // The job fills locals of this coroutine by reference, which holds because the coroutine
      // waits for it before it goes on.
      auto job = [this, served, &version, &summary] {
        version = versions_->version(served);
        // The store lists versions below the given number, so for version 7 this asks for one
        // version below 8. Were 7 gone, the answer could be 6, which is why the number is compared
        // below.
        summary = versions_->list(served + 1, 1);
      };
      co_await blocking_.run(std::move(job));
    } catch (const ConfigStoreError& e) {
      trouble = e.what();
    }
    if (!trouble.empty()) co_return error_answer(503, trouble);
    // Both reads must have found the served version: the document comes from one, the publisher
    // and time from the other.
    if (!version || summary.empty() || summary.front().number != served) {
      co_return error_answer(404, "configuration version " + std::to_string(served) +
                                      " that this host serves is no longer stored in the database");
    }
    json.begin_object().key("version").integer(served).key("source").string(
        "configuration version " + std::to_string(served));
    // This is the directory the host serves with, as the service gives it, not the one stored
    // beside the version.
    write_base_dir(json, base_dir);
    json.key("publisher")
        .string(summary.front().publisher)
        .key("published_at")
        .integer(summary.front().published_at)
        .key("document")
        .string(version->document)
        .end_object();
    co_return answer;
  }
  // The file as it reads now: what a reload would apply.
  std::string text;
  const ConfigSource source = service_.file_source();
  try {
    // `source` is captured by reference and must stay alive until the awaited job is done.
    auto job = [&source] { return config_text(source); };
    text = co_await blocking_.run(std::move(job));
  } catch (const ConfigError& e) {
    trouble = e.what();
  }
  if (!trouble.empty()) co_return error_answer(503, trouble);
  json.begin_object().key("version").integer(0).key("source").string(source.describe());
  write_base_dir(json, base_dir);
  json.key("document").string(text).end_object();
  co_return answer;
}

boost::asio::awaitable<HttpAnswer> ConfigApi::versions(std::string target) {
  const std::optional<Query> query = query_of(target);
  if (!query) co_return error_answer(400, "malformed query string");
  if (versions_ == nullptr) co_return error_answer(409, kNoDatabase);
  int limit = kDefaultListed;
  // With no `before` the bound is the highest number there is, so the list starts at the newest
  // version.
  std::int64_t before = std::numeric_limits<std::int64_t>::max();
  for (const auto& [key, value] : *query) {
    if (key == "limit") {
      const auto number = whole_number(value, 1, kMaxListed);
      if (!number) {
        co_return error_answer(
            400, "limit must be a whole number from 1 to " + std::to_string(kMaxListed));
      }
      // The cast loses nothing, as whole_number has already held the value to kMaxListed.
      limit = static_cast<int>(*number);
    } else if (key == "before") {
      const auto number = whole_number(value, 1, std::numeric_limits<std::int64_t>::max());
      if (!number) co_return error_answer(400, "before must be a version number (1 or more)");
      before = *number;
    } else {
      co_return error_answer(400, "unknown query parameter `" + key +
                                      "`: versions are listed by `limit` and `before`");
    }
  }
  std::vector<VersionSummary> listed;
  std::string trouble;
  try {
    // One version more than asked for is read, and its presence alone tells that another page
    // exists, so no count is needed.
    auto job = [this, before, limit] { return versions_->list(before, limit + 1); };
    listed = co_await blocking_.run(std::move(job));
  } catch (const ConfigStoreError& e) {
    trouble = e.what();
  }
  if (!trouble.empty()) co_return error_answer(503, trouble);
  const bool more = listed.size() > static_cast<std::size_t>(limit);
  // With a limit of 20, 21 rows mean there is more; the extra one is dropped here and opens the
  // next page.
  if (more) listed.pop_back();

  HttpAnswer answer;
  vp::JsonWriter json(answer.json);
  json.begin_object()
      .key("object")
      .string("list")
      .key("serving")
      .integer(service_.served_version())
      .key("data")
      .begin_array();
  for (const VersionSummary& version : listed) {
    json.begin_object()
        .key("version")
        .integer(version.number)
        .key("publisher")
        .string(version.publisher)
        .key("published_at")
        .integer(version.published_at);
    write_base_dir(json, version.base_dir);
    json.key("bytes")
        .integer(version.bytes)
        .key("hosts")
        .begin_object()
        .key("applied")
        .integer(version.applied)
        .key("failed")
        .integer(version.failed)
        .key("applying")
        .integer(version.applying)
        .end_object()
        .end_object();
  }
  json.end_array().key("has_more").boolean(more);
  json.key("next_before");
  if (more) {
    // `before` leaves out the version it names, so the last version shown is where the next page
    // goes on. The list is not empty here: `more` needs at least two rows, and one was dropped.
    json.integer(listed.back().number);
  } else {
    json.null();
  }
  json.end_object();
  co_return answer;
}

boost::asio::awaitable<HttpAnswer> ConfigApi::publish(std::string target, std::string body) {
  const std::optional<Query> query = query_of(target);
  if (!query) co_return error_answer(400, "malformed query string");
  std::filesystem::path base_dir;
  for (const auto& [key, value] : *query) {
    if (key != "base_dir") {
      co_return error_answer(400, "unknown query parameter `" + key +
                                      "`: a configuration is published with `base_dir` alone");
    }
    const std::filesystem::path given(value);
    // An empty value is not absolute either and is refused, so an empty base_dir after the loop
    // means that the parameter was not given.
    if (!given.is_absolute()) {
      co_return error_answer(400,
                             "base_dir must be an absolute directory: the folder that the "
                             "configuration's relative paths point into on every host");
    }
    // Normalised by its text alone, without reading the disk: /srv/a/../conf becomes /srv/conf.
    base_dir = given.lexically_normal();
  }
  if (!base_dir.empty()) {
    std::error_code ec;
    // The overload with an error code does not throw, so a path that cannot be examined gets the
    // same 422 as one that is no directory.
    if (!std::filesystem::is_directory(base_dir, ec)) {
      co_return error_answer(
          422, "base_dir `" + base_dir.string() + "` is not a directory on this host");
    }
  }
  co_return co_await service_.publish_config(std::move(body), std::move(base_dir));
}

boost::asio::awaitable<HttpAnswer> ConfigApi::rollback(std::string body) {
  vp::Value document;
  std::string malformed;
  try {
    document = vp::parse_json(body);
  } catch (const vp::ValueError& e) {
    malformed = std::string("malformed JSON body: ") + e.what();
  }
  if (!malformed.empty()) co_return error_answer(400, malformed);
  const vp::Map* fields = document.if_map();
  // `fields` and `number` point into `document`, which therefore has to stay in place until the
  // version has been read from it.
  const vp::Value* number = fields != nullptr ? fields->find("version") : nullptr;
  if (number == nullptr || !number->is_int() || number->as_int() < 1) {
    co_return error_answer(400, "the body must be {\"version\": N}, N a published version");
  }
  // `fields` is not null here, since a version was found in it.
  for (const auto& [key, value] : *fields) {
    if (key != "version") {
      co_return error_answer(400, "unknown field `" + key + "`: a rollback takes `version` alone");
    }
  }
  if (versions_ == nullptr) co_return error_answer(409, kNoDatabase);
  const std::int64_t wanted = number->as_int();
  std::optional<ConfigVersion> version;
  std::string trouble;
  try {
    auto job = [this, wanted] { return versions_->version(wanted); };
    version = co_await blocking_.run(std::move(job));
  } catch (const ConfigStoreError& e) {
    trouble = e.what();
  }
  if (!trouble.empty()) co_return error_answer(503, trouble);
  // An empty result is no failure of the store: the read worked and the number is simply not
  // there, hence 404 and not 503.
  if (!version) {
    co_return error_answer(404, "configuration version " + std::to_string(wanted) +
                                    " is not stored: GET /admin/config/versions lists them");
  }
  // A version stored before versions recorded their base points where this
  // host's file's paths do, as it did then.
  co_return co_await service_.publish_config(std::move(version->document),
                                             std::filesystem::path(version->base_dir));
}

}  // namespace chat_host
