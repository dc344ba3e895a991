/*
 * Serves stored conversations to the holders of user keys, and lets an operator issue, list and
 * revoke those keys. Storage work runs as jobs on the pool with its inputs captured by value; the
 * caches of conversation owners and of keys with limits are used outside those jobs, with no lock
 * here. A chat turn saves the user's message before the pipeline runs and the answer after it, so
 * a turn without a saved answer is marked failed and left out of later histories. The model is
 * given placeholders for personal data, and the user's values are put back on the way out.
 */
#include "api/conversation_routes.hpp"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/limit_checks.hpp"
#include "api/openai_api.hpp"
#include "common/host_log.hpp"
#include "common/limits.hpp"
#include "vora_chat_host/chat_pipeline.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/host/logger.hpp"
#include "vora_plugin/storage/storage_records.hpp"

namespace chat_host {

namespace vp = vora_plugin;
namespace vs = vora_plugin::storage;
namespace http = boost::beast::http;

namespace {

constexpr std::int64_t kDefaultPage = 20;
constexpr std::int64_t kMaxPage = 100;
constexpr std::int64_t kDefaultMessages = 50;
constexpr std::int64_t kMaxMessages = 200;
// The latest messages a pipeline gets as the conversation so far.
constexpr std::int64_t kHistoryMessages = 50;
constexpr std::size_t kMaxTitleBytes = 1000;
constexpr std::size_t kMaxFeedbackBytes = 4000;

const vp::host::Logger& conversation_logger() {
  // A local static is made once, at the first call, and its initialisation is thread-safe.
  static const vp::host::Logger logger =
      vp::host::LoggerManager().get_logger("chat_host.conversations");
  return logger;
}

HttpResponse json_response(unsigned status, const vp::Map& body) {
  HttpResponse response;
  response.status = status;
  response.body = vp::dump_json(body) + "\n";
  return response;
}

HttpResponse not_allowed(std::string allow) {
  // The message is built while `allow` still holds its text; the next line moves it into the
  // header, so the two cannot change places.
  HttpResponse refused = openai_error(405, "use " + allow + " here");
  refused.headers.emplace_back(http::field::allow, std::move(allow));
  return refused;
}

HttpResponse no_conversation() {
  return openai_error(404, "no such conversation", {}, "conversation_not_found");
}

HttpResponse chatbot_refused(const std::string& chatbot) {
  return openai_error(403, "this key may not use chatbot `" + chatbot + "`", "chatbot",
                      "chatbot_not_allowed");
}

std::int64_t unix_seconds(vs::Timestamp time) {
  // Fractions of a second are dropped: messages saved at 10.2 and 10.9 seconds both show 10.
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::string model_of(const vs::Conversation& conversation) {
  const vp::Value* model = conversation.metadata.find("model");
  // A conversation without a model in its metadata gives an empty name. The name is read from
  // where `create` puts it, so the two must agree on the key.
  return model != nullptr && model->is_string() ? model->as_string() : std::string();
}

vp::Map conversation_json(const vs::Conversation& conversation) {
  return vp::Map{{"id", conversation.id},
                 {"object", "conversation"},
                 {"chatbot", conversation.chatbot_id},
                 {"model", model_of(conversation)},
                 {"title", conversation.title},
                 {"created_at", unix_seconds(conversation.created_at)},
                 {"updated_at", unix_seconds(conversation.updated_at)}};
}

// A host's tool call and its result are saved as the model's messages whose
// metadata holds the call's "tool_calls" or the result's "tool_call_id".
const vp::List* tool_calls_of(const vs::Message& message) {
  const vp::Value* calls = message.metadata.find("tool_calls");
  return calls != nullptr ? calls->if_list() : nullptr;
}
const std::string* tool_call_id_of(const vs::Message& message) {
  const vp::Value* id = message.metadata.find("tool_call_id");
  return id != nullptr && id->is_string() ? &id->as_string() : nullptr;
}

std::string role_of(const vs::Message& message) {
  // Tool calls and tool results are stored under the AI role as well, so the role alone cannot
  // tell them apart: a tool_call_id makes the message a tool's, and without one it is the
  // assistant's. A role other than AI is shown as the user's.
  if (message.role != vp::enum_value(vp::MessageRole::AI)) return "user";
  return tool_call_id_of(message) != nullptr ? "tool" : "assistant";
}

vp::Map message_json(const vs::Message& message) {
  vp::Map out{{"id", message.id},
              {"object", "conversation.message"},
              {"conversation_id", message.conversation_id},
              {"role", role_of(message)},
              {"content", message.content},
              {"feedback", message.feedback ? vp::Value(*message.feedback) : vp::Value()},
              {"created_at", unix_seconds(message.created_at)}};
  // The two tool fields are added only when the message has them, so an ordinary message does not
  // show them even as null.
  if (const vp::List* calls = tool_calls_of(message)) out.set("tool_calls", *calls);
  if (const std::string* id = tool_call_id_of(message)) out.set("tool_call_id", *id);
  return out;
}

// Whether a message was saved anonymised. Messages saved before the host
// anonymised them hold the user's values as typed.
bool is_anonymized(const vs::Message& message) {
  // A missing flag or one that is not a boolean counts as not anonymised, so `readable` leaves
  // such a message as it is.
  const vp::Value* flag = message.metadata.find("is_anonymized");
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

// What a pipeline is told when the conversation it gets holds placeholders.
constexpr const char* kPlaceholderNote =
    "Some personal data in this conversation was replaced by placeholders such as "
    "<PII_EMAIL_1>. Repeat a placeholder exactly as written wherever its value belongs; never "
    "change, split or guess it.";

// A message of the history as a turn sends it, `content` being its text as
// sent: a host's tool call and result in the shape the model gave and read
// them.
ChatMessage history_message(const vp::HistoryEntry& message, std::string content) {
  // Makes the same choice as role_of, but from a history entry, whose tool_call_id is a field of
  // its own instead of metadata.
  std::string role = message.role != vp::enum_value(vp::MessageRole::AI) ? "user"
                     : message.tool_call_id                              ? "tool"
                                                                         : "assistant";
  vp::Map sent;
  if (message.tool_call_id) {
    sent = vp::Map{{"role", "tool"}, {"tool_call_id", *message.tool_call_id}, {"content", content}};
  } else if (const vp::List* calls = message.tool_calls.if_list(); calls && role == "assistant") {
    // An assistant message that only calls tools has no text, and its content is then sent as
    // null, not as an empty string.
    sent = vp::Map{{"role", "assistant"},
                   {"content", content.empty() ? vp::Value() : vp::Value(content)},
                   {"tool_calls", *calls}};
  }
  // `content` is moved only now, after `sent` has taken its copy. For a plain message `sent` stays
  // empty, and role and content are all there is.
  return {std::move(role), std::move(content), std::move(sent)};
}

// The conversation so far as a turn sends it: failed turns (see
// ConversationApi::mark_failed) left out, then the newest messages that fit
// the byte budget beside the new message of `newest_bytes`; the oldest go
// first. `text` gives a message's text as sent, and may take it from the entry.
// A tool's results are never sent without the call they answer (models
// refuse them): those whose call the budget left out are left out too.
template <typename Text>
std::vector<ChatMessage> history_within(std::vector<vp::HistoryEntry>& messages,
                                        const HistoryBudget& budget, std::size_t newest_bytes,
                                        Text text) {
  std::vector<ChatMessage> kept;
  kept.reserve(messages.size());
  // The subtraction is unsigned, so the caller must already have refused a new message larger than
  // the budget; otherwise the room would wrap to a huge number. Without a budget the room is the
  // largest size there is and is not reduced.
  std::size_t room = budget.bytes ? *budget.bytes - newest_bytes : std::string::npos;
  for (std::size_t i = messages.size(); i-- > 0;) {
    // A failed turn is passed over before its text is asked for, so it is neither anonymised nor
    // counted against the room.
    if (messages[i].failed) continue;
    std::string content = text(messages[i]);
    // With a budget of 100 and a new message of 30 the room is 70. Earlier messages of 20, 40 and
    // 25 bytes, newest first, leave 50, then 10, and the third ends the loop. Older ones that
    // would fit are not tried, so the history has no gap made by the budget.
    if (content.size() > room) break;
    room -= budget.bytes ? content.size() : 0;
    kept.push_back(history_message(messages[i], std::move(content)));
  }
  while (!kept.empty() && kept.back().role == "tool") kept.pop_back();  // the oldest
  // Messages were gathered newest first, and the trimming above depends on that, as it takes the
  // back for the oldest. Reversing comes last and gives the order in which a conversation is read.
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::shared_ptr<vs::Conversation> as_conversation(const vp::Value& value) {
  // Callers test the pointer for null to learn that the storage found no such conversation.
  return value.object_as<vs::Conversation>();
}
std::shared_ptr<vs::Message> as_message(const vp::Value& value) {
  return value.object_as<vs::Message>();
}

// `messages` (of one conversation) as the user reads them: the anonymised ones
// with their values put back by the storage; runs on a storage thread.
std::vector<vp::Value> readable(const Storage& storage, std::vector<vp::Value> messages) {
  std::vector<vp::Value> anonymized;
  for (const vp::Value& value : messages) {
    if (is_anonymized(*as_message(value))) anonymized.push_back(value);
  }
  // Most of the work is skipped when nothing was anonymised: the storage is not asked and no
  // mappings are read.
  if (anonymized.empty()) return messages;
  // The restored messages are matched to the originals by position alone, so they have to come
  // back in the order given and one for each.
  std::vector<vp::Value> restored = storage.chat->get_deanonymized_messages(anonymized, true);
  auto next = restored.begin();
  std::optional<vs::DeanonymizationTable> table;
  for (vp::Value& value : messages) {
    // Tested on the stored message, before it is replaced below, so that this loop picks the same
    // messages as the first one and `next` stays in step.
    if (!is_anonymized(*as_message(value))) continue;
    value = std::move(*next++);
    // The arguments of a host's tool calls, as the user reads them.
    const auto message = as_message(value);
    const vp::List* calls = tool_calls_of(*message);
    if (calls == nullptr) continue;
    // The mappings are read at the first message with tool calls and kept for the rest, which
    // works because the messages all belong to one conversation.
    if (!table) {
      table.emplace(storage.anonymizer->get_mappings_by_conversation_id(message->conversation_id));
    }
    vp::List shown;
    for (const vp::Value& call : *calls) {
      const vp::Map* fields = call.if_map();
      const vp::Value* function = fields ? fields->find("function") : nullptr;
      const vp::Value* arguments =
          function && function->is_map() ? function->as_map().find("arguments") : nullptr;
      // A call whose shape is not the expected one is shown as it was stored, so one odd call does
      // not fail the whole list.
      if (arguments == nullptr || !arguments->is_string()) {
        shown.push_back(call);
        continue;
      }
      // The restored arguments go into copies of the function and of the call around it; their
      // other fields, such as the name, come along as they are.
      vp::Map restored_function = function->as_map().shallow_copy();
      restored_function.set("arguments", table->apply(arguments->as_string()));
      vp::Map restored_call = fields->shallow_copy();
      restored_call.set("function", std::move(restored_function));
      shown.push_back(std::move(restored_call));
    }
    // `calls` points into the old metadata, so the metadata is replaced only now that the loop has
    // finished reading. It is copied before the change, to leave a map that others may hold
    // untouched.
    message->metadata = message->metadata.shallow_copy();
    message->metadata.set("tool_calls", std::move(shown));
  }
  return messages;
}

// The JSON object of a body, or the 400 to answer.
std::variant<vp::Map, HttpResponse> body_object(const std::string& body) {
  vp::Value document;
  try {
    document = vp::parse_json(body);
  } catch (const vp::ValueError& e) {
    return openai_error(400, std::string("malformed JSON body: ") + e.what());
  }
  // Valid JSON that is a list, a string or a number is refused here, so callers that get a map can
  // look up fields at once.
  if (!document.is_map()) return openai_error(400, "the body must be a JSON object");
  return document.as_map();
}

// A string member: absent gives `fallback` (none: required), a wrong one the 400.
std::variant<std::string, HttpResponse> string_field(const vp::Map& fields, const char* name,
                                                     std::size_t max_bytes,
                                                     std::optional<std::string> fallback = {}) {
  const vp::Value* value = fields.find(name);
  // A null counts as absent. For the title of a new conversation both therefore give the fallback,
  // while an empty string is given as a value and gets the 400 below.
  if (value == nullptr || value->is_null()) {
    if (fallback) return *fallback;
    return openai_error(400, std::string("\"") + name + "\" is required", name);
  }
  // The size is counted in bytes, not characters. A maximum of npos, as read_turn passes for a
  // message, sets no limit here.
  if (!value->is_string() || value->as_string().empty() || value->as_string().size() > max_bytes) {
    return openai_error(400,
                        std::string("\"") + name + "\" must be a non-empty string of at most " +
                            std::to_string(max_bytes) + " bytes",
                        name);
  }
  return value->as_string();
}

// The decoded query parameters of a target; none for a malformed query.
std::optional<std::vector<std::pair<std::string, std::string>>> query_of(
    const std::string& target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  // Repeated parameters are kept in their order, and each caller decides what they mean: `list`
  // collects every `chatbot`, while of several `cursor` values the last one counts.
  for (const auto& param : parsed->params()) out.emplace_back(param.key, param.value);
  return out;
}

// A limit parameter from 1 to `max`, or the 400.
std::variant<std::int64_t, HttpResponse> limit_of(const std::string& text, std::int64_t max) {
  std::int64_t value = 0;
  // At most six characters are accepted, so the number built below cannot overflow. "42" becomes 4
  // and then 42; after a character that is no digit, `digits` stays false and the value no longer
  // matters.
  bool digits = !text.empty() && text.size() <= 6;
  for (const char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) value = value * 10 + (c - '0');
  }
  if (!digits || value < 1 || value > max) {
    return openai_error(400, "\"limit\" must be a number from 1 to " + std::to_string(max),
                        "limit");
  }
  return value;
}

// What a client is told when `what` ("the conversation store") failed: try
// again, or, when the storage is faulted, that trying again will not help.
std::string unavailable_text(const Storage& storage, std::string_view what) {
  // A faulted storage gets a text of its own, because the usual advice to try again would keep a
  // client retrying for nothing.
  if (storage.current_fault()) {
    return std::string(what) +
           " cannot store anything: its database file was deleted, replaced or is read-only; "
           "an operator must fix it and restart the host (see the host's log)";
  }
  return std::string(what) + " is unavailable; try again";
}

// A date and time in RFC 3339 ("2027-01-31T12:00:00Z", "2027-01-31T13:00:00.5+01:00"); none
// for any other text.
std::optional<vs::Timestamp> rfc3339_time(std::string_view text) {
  // Reads exactly `count` digits from `at`. It checks the bounds itself, so it may be called with
  // a position beyond the end and answers false.
  const auto number = [&](std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest form, 2027-01-31T12:00:00Z, has 20 characters. The length is tested before the
  // separators are looked at, so these indexes, and index 19 after them, are within the text.
  if (!number(0, 4, year) || text.size() < 20 || text[4] != '-' || !number(5, 2, month) ||
      text[7] != '-' || !number(8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !number(11, 2, hour) ||
      text[13] != ':' || !number(14, 2, minute) || text[16] != ':' || !number(17, 2, second))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (text[pos] == '.') {
    const std::size_t first = ++pos;
    int scale = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      // Digits after the sixth are read but dropped, as the result is kept in microseconds.
      if (scale < 6) {
        micros = micros * 10 + (text[pos] - '0');
        ++scale;
      }
    }
    // A point must be followed by at least one digit.
    if (pos == first) return std::nullopt;
    // Fills up to six digits: ".5" was read as 5 with a scale of 1, and five more factors of ten
    // make it 500000 microseconds.
    for (; scale < 6; ++scale) micros *= 10;
  }
  if (pos >= text.size()) return std::nullopt;
  int offset = 0;  // minutes east of UTC
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int hours = 0, minutes = 0;
    // The length is tested before the colon is read, and the second call to `number` checks its
    // own bounds, so a cut-off offset such as "+01" is refused.
    if (!number(pos + 1, 2, hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !number(pos + 4, 2, minutes) || hours > 23 || minutes > 59)
      return std::nullopt;
    // +01:30 gives 90 and -01:30 gives -90. The sign is read at `pos`, so `pos` may move on only
    // afterwards.
    offset = (hours * 60 + minutes) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  // The date is only put together here; ok() below refuses days that do not exist, such as 30
  // February.
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (:60) counts as the next minute's first.
  if (pos != text.size() || !date.ok() || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  // The offset is taken away to reach UTC: 13:00:00.5+01:00 is 13 hours and minus 60 minutes, thus
  // 12:00:00.5. As these are durations added to a day, an offset that crosses midnight moves the
  // date too.
  const auto time = sys_days(date) + hours(hour) + minutes(minute - offset) + seconds(second) +
                    microseconds(micros);
  return time_point_cast<vs::Timestamp::duration>(time);
}

vp::List id_list(const std::vector<std::string>& ids) {
  vp::List out;
  for (const std::string& id : ids) out.push_back(id);
  return out;
}

// A key to issue, as POST /admin/keys gives it.
struct KeyRequest {
  std::string user;
  KeyOptions options;
};

// A key's "limits": what is wrong with them, or nothing.
std::optional<std::string> read_key_limits(const vp::Value& value, vs::UserKeyLimits& limits) {
  const vp::Map* fields = value.if_map();
  if (fields == nullptr) {
    return "\"limits\" must be an object such as {\"requests_per_minute\": 60}";
  }
  for (const auto& [name, limit] : *fields) {
    // The slot points to the member of `limits` that bears this name, so the names a key may use
    // are decided by limit_named and not by this loop.
    std::optional<std::int64_t>* slot = limit_named(limits, name);
    if (slot == nullptr) {
      return "unknown limit `" + name +
             "`: a key's limits are \"requests_per_minute\", \"tokens_per_minute\", "
             "\"tokens_per_day\" and \"storage_bytes\"";
    }
    // A null leaves the limit unset, just as leaving the name out does. A 0 is different: it is
    // stored as a limit.
    if (limit.is_null()) continue;
    if (!limit.is_int() || limit.as_int() < 0) {
      return "limits." + name + " must be a whole number, 0 or more (leave it out for none)";
    }
    *slot = limit.as_int();
  }
  return std::nullopt;
}

// A key's limits as an answer shows them: every name, null when not set.
vp::Map key_limits_json(const vs::UserKeyLimits& limits) {
  // An unset limit has to show as null, since 0 is a limit that a key can really have.
  const auto optional_int = [](const std::optional<std::int64_t>& value) {
    return value ? vp::Value(*value) : vp::Value();
  };
  return vp::Map{{"requests_per_minute", optional_int(limits.requests_per_minute)},
                 {"tokens_per_minute", optional_int(limits.tokens_per_minute)},
                 {"tokens_per_day", optional_int(limits.tokens_per_day)},
                 {"storage_bytes", optional_int(limits.storage_bytes)}};
}

// Reads and checks POST /admin/keys's body against the configuration's
// user_chatbots: the request, or the answer that refuses it.
std::variant<KeyRequest, HttpAnswer> key_request(const std::string& body,
                                                 const ChatService& service) {
  constexpr std::size_t kMaxBytes = 200;
  vp::Value document;
  try {
    document = vp::parse_json(body);
  } catch (const vp::ValueError& e) {
    return error_answer(400, std::string("malformed JSON body: ") + e.what());
  }
  const vp::Map* fields = document.if_map();
  if (fields == nullptr) {
    return error_answer(400, "the body must be a JSON object {\"user\": USER, ...}");
  }
  KeyRequest out;
  // The fields may come in any order, so this loop checks each value by itself; what depends on
  // the user waits until after it.
  for (const auto& [field, value] : *fields) {
    const auto short_string = [&, &value = value] {
      return value.is_string() && !value.as_string().empty() &&
             value.as_string().size() <= kMaxBytes;
    };
    if (field == "user") {
      if (!short_string()) {
        return error_answer(400,
                            "\"user\" must be a string of 1 to 200 bytes as named in "
                            "user_chatbots");
      }
      out.user = value.as_string();
    } else if (field == "name") {
      if (value.is_null()) continue;
      if (!short_string()) return error_answer(400, "\"name\" must be a string of 1 to 200 bytes");
      out.options.name = value.as_string();
    } else if (field == "expires_at") {
      if (value.is_null()) continue;
      if (value.is_int()) {
        // A whole number is taken as Unix seconds, the same form in which issue_key shows the
        // expiry again.
        out.options.expires_at = vs::Timestamp(std::chrono::seconds(value.as_int()));
      } else if (value.is_string()) {
        out.options.expires_at = rfc3339_time(value.as_string());
      }
      // Still empty for a string that rfc3339_time could not read and for the JSON types not
      // handled above, so one test refuses them all.
      if (!out.options.expires_at) {
        return error_answer(400,
                            "\"expires_at\" must be an RFC 3339 date and time, such as "
                            "\"2027-12-31T23:59:59Z\", or a time in Unix seconds");
      }
      // An expiry equal to the present moment is refused too, as such a key would be of no use
      // once issued.
      if (*out.options.expires_at <= std::chrono::system_clock::now()) {
        return error_answer(400, "\"expires_at\" must be in the future");
      }
    } else if (field == "chatbots") {
      if (value.is_null()) continue;
      const vp::List* list = value.if_list();
      // An empty list is refused because an empty list in the options means a key for all of the
      // user's chatbots; accepting it would give the widest key to someone who asked for none.
      bool fine = list != nullptr && !list->empty();
      if (fine) {
        for (const vp::Value& chatbot : *list) {
          fine = fine && chatbot.is_string() && !chatbot.as_string().empty() &&
                 chatbot.as_string().size() <= kMaxBytes;
          if (!fine) break;
          // A chatbot named twice is kept once, at its first place.
          if (std::find(out.options.chatbots.begin(), out.options.chatbots.end(),
                        chatbot.as_string()) == out.options.chatbots.end())
            out.options.chatbots.push_back(chatbot.as_string());
        }
      }
      if (!fine) {
        return error_answer(400,
                            "\"chatbots\" must be a non-empty list of chatbot ids (leave "
                            "it out for every chatbot of the user)");
      }
    } else if (field == "limits") {
      if (value.is_null()) continue;
      if (std::optional<std::string> wrong = read_key_limits(value, out.options.limits)) {
        return error_answer(400, std::move(*wrong));
      }
    } else {
      return error_answer(400, "unknown field `" + field +
                                   "`: a key takes \"user\", \"name\", \"expires_at\", "
                                   "\"chatbots\" and \"limits\"");
    }
  }
  // Checked after the loop, since only then is it known that no field gave a user.
  if (out.user.empty()) {
    return error_answer(400,
                        "\"user\" is required: the user the key is for, as named in "
                        "user_chatbots");
  }
  const std::vector<std::string> allowed = service.chatbots_of(out.user);
  // A well-formed request that does not fit the configuration gets 422, in contrast to the 400s
  // above.
  if (allowed.empty()) {
    return error_answer(422, "user `" + out.user +
                                 "` has no chatbots in user_chatbots: list some for them in the "
                                 "configuration before issuing them a key");
  }
  // The key's list may only narrow what the user has: one chatbot outside user_chatbots refuses
  // the whole request, and no key is issued.
  for (const std::string& chatbot : out.options.chatbots) {
    if (std::find(allowed.begin(), allowed.end(), chatbot) == allowed.end()) {
      return error_answer(422, "chatbot `" + chatbot + "` is not among user `" + out.user +
                                   "`'s chatbots in user_chatbots");
    }
  }
  return out;
}

// What a turn's answer saves, in order and in one call: the host's tool calls
// and their results as the model gave and read them, then the answer.
vp::List answer_messages(const ChatReply& reply, const std::string& model_id) {
  vp::List out;
  const std::string ai(vp::enum_value(vp::MessageRole::AI));
  for (const ChatMessage& message : reply.tool_messages) {
    // These texts are kept as the model gave and read them, with placeholders in them, so they are
    // flagged as anonymised; `readable` goes by that flag when it puts the values back.
    vp::Map metadata{{"model", model_id}, {"is_anonymized", true}};
    // The tool_call_id is what role_of later uses to show the message as a tool's, so a result
    // must carry it even though it is saved under the AI role.
    if (message.role == "tool") {
      metadata.set("tool_call_id", vp::to_text(message.sent.get("tool_call_id", vp::Value(""))));
    } else {
      metadata.set("tool_calls", message.sent.get("tool_calls", vp::Value(vp::List())));
    }
    out.push_back(
        vp::Map{{"role", ai}, {"content", message.content}, {"metadata", std::move(metadata)}});
  }
  // The answer goes in last, after the calls and results that led to it, and it is the only one
  // with a finish_reason.
  out.push_back(vp::Map{{"role", ai},
                        {"content", reply.answer},
                        {"metadata", vp::Map{{"model", model_id},
                                             {"finish_reason", reply.finish_reason},
                                             {"is_anonymized", true}}}});
  return out;
}

// `value` with `change` applied to each of its strings: map values and list
// items, at any depth; keys stay as they are.
vp::Value with_strings_changed(const vp::Value& value,
                               const std::function<std::string(std::string_view)>& change) {
  // For {"to": "<PII_EMAIL_1>", "count": 2} the map branch calls this again for both values: the
  // string is changed and the 2 falls through to the end and is returned as it is.
  if (value.is_string()) return vp::Value(change(value.as_string()));
  if (value.is_list()) {
    vp::List out;
    for (const vp::Value& item : value.as_list()) out.push_back(with_strings_changed(item, change));
    return vp::Value(std::move(out));
  }
  if (value.is_map()) {
    vp::Map out;
    for (const auto& [key, item] : value.as_map()) out.set(key, with_strings_changed(item, change));
    return vp::Value(std::move(out));
  }
  return value;
}

// A failure of the storage, as the client is told it.
HttpResponse storage_failure(const std::exception& e, const Storage& storage) {
  // The exception's own text goes to the log alone; the client gets a general message.
  host_log::warning(conversation_logger(),
                    std::string("The conversation store failed: ") + e.what());
  HttpResponse refused = openai_error(503, unavailable_text(storage, "the conversation store"), {},
                                      "storage_unavailable");
  // Retry-After invites the client to come again in a second, so it is left out when the storage
  // is faulted and a retry would fail in the same way.
  if (!storage.current_fault()) refused.headers.emplace_back(http::field::retry_after, "1");
  return refused;
}

}  // namespace

ConversationApi::ConversationApi(ChatService& service, StoragePool& pool, UserKeys& keys,
                                 std::shared_ptr<ConversationAnonymizer> anonymizer)
    : service_(service),
      pool_(pool),
      keys_(keys),
      anonymizer_(std::move(anonymizer)),
      limiter_(pool) {}

boost::asio::awaitable<Caller> ConversationApi::authenticate(std::string authorization) {
  // The header is first turned into a presented key, which may be none; the overload below takes
  // both cases and does the check.
  std::optional<PresentedKey> key = UserKeys::present(std::move(authorization));
  co_return co_await authenticate(key);
}

boost::asio::awaitable<Caller> ConversationApi::authenticate(std::optional<PresentedKey>& key) {
  // The key is passed by reference as the optional it came in, so a caller must not count on its
  // content after this call.
  Authentication found = co_await keys_.authenticate(key);
  Caller caller = caller_of(std::move(found));
  if (caller.user) {
    // A key's limits never change: a turn may check this key in its storage
    // trip from now on when it has none.
    if (key_limited_.size() >= kKnownKeys) key_limited_.clear();
    // The entry is true when the key has a limit of its own. `chat` puts the key's check into the
    // turn's storage trip only for an entry that is false, and treats a key without an entry as if
    // it had limits.
    key_limited_[caller.key_id] = caller.key_limits.any();
  }
  co_return caller;
}

Caller ConversationApi::caller_of(Authentication found) {
  // An expired key is told apart before the general case, so its owner learns to ask for a new one
  // instead of looking for a typing error.
  if (found.expired) {
    return Caller::refused(
        401, "this user key has expired: ask an operator for a new one (POST /admin/keys)");
  }
  if (!found.holder) {
    return Caller::refused(401,
                           "a valid user key is needed: send Authorization: Bearer KEY (an "
                           "operator makes keys with POST /admin/keys)");
  }
  Caller caller;
  caller.user = std::move(found.holder->user_id);
  caller.chatbots = std::move(found.holder->chatbots);
  caller.key_id = std::move(found.holder->key_id);
  const vs::UserKeyLimits& limits = found.holder->limits;
  // The limits are assigned by position, so their order here has to follow the order of the fields
  // in key_limits.
  caller.key_limits = {limits.requests_per_minute, limits.tokens_per_minute, limits.tokens_per_day,
                       limits.storage_bytes};
  return caller;
}

HttpResponse ConversationApi::unauthorized(const Caller& refused) {
  HttpResponse response = openai_error(refused.status, refused.message, {}, "invalid_api_key");
  // HTTP asks for a WWW-Authenticate header with a 401; this one tells the client that a bearer
  // key is expected.
  response.headers.emplace_back(http::field::www_authenticate, "Bearer realm=\"vora_chat_host\"");
  return response;
}

boost::asio::awaitable<Caller> ConversationApi::chat_caller(std::string authorization) {
  try {
    // Awaited into locals: GCC 12 miscompiles a co_await in an if condition.
    const bool required = co_await keys_.required();
    // When no keys are required the result is a Caller without a user and without a refusal, so
    // whoever calls this has three outcomes to tell apart.
    if (!required) co_return Caller{};
    Caller caller = co_await authenticate(std::move(authorization));
    co_return caller;
  } catch (const vs::StorageError& e) {
    host_log::warning(conversation_logger(), std::string("The key store failed: ") + e.what());
  }
  // Reached only after a storage failure. The request is refused and not let through without a
  // key, since it is unknown whether one is required.
  co_return Caller::refused(503, unavailable_text(pool_.storage(), "the key store"));
}

// The request and the segments are taken by value, so they live in this coroutine while it waits,
// and the methods below can hold references to the id, the body and the target.
boost::asio::awaitable<HttpResponse> ConversationApi::handle(HttpRequest request,
                                                             PathSegments segments) {
  try {
    // A turn checks its key in its own storage trip (see chat).
    if (segments.size() == 4 && segments[3] == "messages" && request.method == http::verb::post) {
      std::optional<PresentedKey> key = UserKeys::present(std::move(request.authorization));
      if (key) {
        // The caller is still unknown, and `chat` gets an empty one together with the key; it must
        // settle who asks before it answers anything about the conversation.
        const Caller unknown;
        co_return co_await chat(unknown, key, segments[2], request.body);
      }
    }
    Caller caller = co_await authenticate(std::move(request.authorization));
    if (!caller.user) co_return unauthorized(caller);
    co_return co_await route(request, segments, caller);
  } catch (const vs::StorageError& e) {
    // Failures of the storage that the routes let through, those of a turn's first trip included,
    // are answered here in one place.
    co_return storage_failure(e, pool_.storage());
  }
}

boost::asio::awaitable<HttpResponse> ConversationApi::route(const HttpRequest& request,
                                                            const PathSegments& s,
                                                            const Caller& caller) {
  using http::verb;
  const std::string& user = *caller.user;
  const verb method = request.method;
  // HEAD takes the same path as GET, so its status and headers come from the same work.
  const bool get = method == verb::get || method == verb::head;
  if (s.size() == 2) {
    if (get) co_return co_await list(user, request.target);
    if (method == verb::post) co_return co_await create(caller, request.body);
    co_return not_allowed("GET, HEAD, POST");
  }
  const std::string& id = s[2];
  if (s.size() == 3) {
    if (get) {
      // The job runs on a storage thread and captures copies. The lookup takes the user as well as
      // the id, so another user's conversation is answered like one that does not exist.
      auto job = [user, id](const Storage& storage) {
        return storage.chat->get_conversation(user, id);
      };
      auto found = co_await pool_.run(std::move(job));
      const auto conversation = as_conversation(found);
      if (!conversation) co_return no_conversation();
      co_return json_response(200, conversation_json(*conversation));
    }
    if (method == verb::patch) co_return co_await rename(user, id, request.body);
    if (method == verb::delete_) co_return co_await remove(user, id);
    co_return not_allowed("GET, HEAD, PATCH, DELETE");
  }
  if (s.size() == 4 && s[3] == "messages") {
    if (get) co_return co_await messages(user, id, request.target);
    if (method == verb::post) {
      std::optional<PresentedKey> checked;
      // No key is passed on, as the caller was authenticated before `route` was called. The empty
      // optional tells `chat` that there is nothing left to check.
      co_return co_await chat(caller, checked, id, request.body);
    }
    co_return not_allowed("GET, HEAD, POST");
  }
  if (s.size() == 6 && s[3] == "messages" && s[5] == "feedback") {
    if (method == verb::post) co_return co_await feedback(user, id, s[4], request.body);
    co_return not_allowed("POST");
  }
  co_return openai_error(404, "no such resource");
}

boost::asio::awaitable<HttpResponse> ConversationApi::create(const Caller& caller,
                                                             const std::string& body) {
  const std::string& user = *caller.user;
  auto read = body_object(body);
  if (auto* refused = std::get_if<HttpResponse>(&read)) co_return std::move(*refused);
  const vp::Map& fields = std::get<vp::Map>(read);
  auto chatbot = string_field(fields, "chatbot", 200);
  if (auto* refused = std::get_if<HttpResponse>(&chatbot)) co_return std::move(*refused);
  auto model = string_field(fields, "model", 200);
  if (auto* refused = std::get_if<HttpResponse>(&model)) co_return std::move(*refused);
  auto title = string_field(fields, "title", kMaxTitleBytes, "New conversation");
  if (auto* refused = std::get_if<HttpResponse>(&title)) co_return std::move(*refused);
  const std::string& chatbot_id = std::get<std::string>(chatbot);
  const std::string& model_id = std::get<std::string>(model);

  // The right to the chatbot is checked before its models, so a key without that right gets the
  // 403 and does not learn which models the chatbot has.
  if (!may_use(service_, caller, chatbot_id)) co_return chatbot_refused(chatbot_id);
  bool configured = false;
  for (const auto& [c, m] : service_.configured_models()) {
    // Chatbot and model have to match in the same pair: a model that exists only for another
    // chatbot does not count.
    configured = configured || (c == chatbot_id && m == model_id);
  }
  if (!configured) {
    co_return openai_error(
        404, "chatbot `" + chatbot_id + "` has no model `" + model_id + "` (see GET /v1/models)",
        "model", "model_not_found");
  }
  auto job = [user, chatbot_id, model_id,
              title = std::get<std::string>(title)](const Storage& storage) {
    // The model is stored in the metadata, under the name that model_of reads it back from.
    return storage.chat->create_conversation(user, title, chatbot_id, vp::Map{{"model", model_id}});
  };
  auto created = co_await pool_.run(std::move(job));
  const auto conversation = as_conversation(created);
  // Remembered at once, so that the first turn need not ask the storage for the conversation's
  // chatbot and model.
  remember_conversation(user, *conversation);
  co_return json_response(201, conversation_json(*conversation));
}

boost::asio::awaitable<HttpResponse> ConversationApi::list(const std::string& user,
                                                           const std::string& target) {
  const auto params = query_of(target);
  if (!params) co_return openai_error(400, "malformed query string");
  std::string query;
  std::optional<std::vector<std::string>> chatbots;
  std::optional<std::string> cursor;
  std::int64_t limit = kDefaultPage;
  // Other parameters are passed over without an error here, unlike in list_keys. Several `chatbot`
  // values add up to one filter, and without any the filter stays unset.
  for (const auto& [key, value] : *params) {
    if (key == "query") {
      query = value;
    } else if (key == "chatbot") {
      if (!chatbots) chatbots.emplace();
      chatbots->push_back(value);
    } else if (key == "cursor") {
      cursor = value;
    } else if (key == "limit") {
      auto read = limit_of(value, kMaxPage);
      if (auto* refused = std::get_if<HttpResponse>(&read)) co_return std::move(*refused);
      limit = std::get<std::int64_t>(read);
    }
  }
  std::vector<vp::Value> page;
  try {
    // One more than a page: whether there is a next one.
    auto job = [=](const Storage& storage) {
      return storage.chat->get_conversations(user, query, chatbots, cursor, limit + 1);
    };
    page = co_await pool_.run(std::move(job));
  } catch (const vp::ValueError&) {
    // The cursor is the client's text and is first read by the storage, so a ValueError from there
    // is answered as a bad cursor.
    co_return openai_error(400, "\"cursor\" is not a cursor this list gave", "cursor");
  }
  const bool more = static_cast<std::int64_t>(page.size()) > limit;
  // With a limit of 20, 21 rows mean that another page follows; the extra row is taken off before
  // the answer is built.
  if (more) page.pop_back();
  vp::List data;
  std::string last_cursor;
  for (const vp::Value& value : page) {
    const auto conversation = as_conversation(value);
    data.push_back(conversation_json(*conversation));
    // After the loop this is the cursor of the last conversation shown, which is where the next
    // page goes on. It is given out only when there is a next page.
    last_cursor = conversation->cursor;
  }
  co_return json_response(200,
                          vp::Map{{"object", "list"},
                                  {"data", std::move(data)},
                                  {"next_cursor", more ? vp::Value(last_cursor) : vp::Value()}});
}

boost::asio::awaitable<HttpResponse> ConversationApi::rename(const std::string& user,
                                                             const std::string& id,
                                                             const std::string& body) {
  auto read = body_object(body);
  if (auto* refused = std::get_if<HttpResponse>(&read)) co_return std::move(*refused);
  // No fallback is passed, so unlike in `create` a missing or null title is a 400.
  auto title = string_field(std::get<vp::Map>(read), "title", kMaxTitleBytes);
  if (auto* refused = std::get_if<HttpResponse>(&title)) co_return std::move(*refused);
  auto job = [user, id, title = std::get<std::string>(title)](const Storage& storage) {
    return storage.chat->rename_conversation(user, id, title);
  };
  auto renamed = co_await pool_.run(std::move(job));
  const auto conversation = as_conversation(renamed);
  // The rename is tried without a lookup before it, and an empty result tells that the user has no
  // such conversation.
  if (!conversation) co_return no_conversation();
  co_return json_response(200, conversation_json(*conversation));
}

boost::asio::awaitable<HttpResponse> ConversationApi::remove(const std::string& user,
                                                             const std::string& id) {
  auto job = [user, id](const Storage& storage) {
    // Looked up first in the same job, because the answer has to tell a deletion from an id that
    // was not there.
    if (storage.chat->get_conversation(user, id).is_null()) return false;
    storage.chat->delete_conversation(user, id);
    return true;
  };
  const bool existed = co_await pool_.run(std::move(job));
  // Dropped from the cache in both cases, before the answer is given. When nothing was deleted
  // this costs at most one more lookup at the next turn.
  forget_conversation(id);
  if (!existed) co_return no_conversation();
  co_return json_response(
      200, vp::Map{{"id", id}, {"object", "conversation.deleted"}, {"deleted", true}});
}

boost::asio::awaitable<HttpResponse> ConversationApi::messages(const std::string& user,
                                                               const std::string& id,
                                                               const std::string& target) {
  const auto params = query_of(target);
  if (!params) co_return openai_error(400, "malformed query string");
  std::int64_t limit = kDefaultMessages;
  std::optional<std::string> before;
  for (const auto& [key, value] : *params) {
    if (key == "limit") {
      auto read = limit_of(value, kMaxMessages);
      if (auto* refused = std::get_if<HttpResponse>(&read)) co_return std::move(*refused);
      limit = std::get<std::int64_t>(read);
    } else if (key == "before") {
      before = value;
    }
  }
  // Carries the outcome from the storage thread back to the coroutine, which builds the responses:
  // no conversation, an unknown `before`, or the messages.
  struct Found {
    bool conversation = false;
    bool before_known = true;
    std::vector<vp::Value> messages;
  };
  auto job = [=](const Storage& storage) {
    Found out;
    out.conversation = !storage.chat->get_conversation(user, id).is_null();
    if (!out.conversation) return out;
    std::optional<vs::Timestamp> latest;
    if (before) {
      // Older than that message: it and what was saved in the same call are left out.
      const auto message = as_message(storage.chat->get_message_by_id(*before));
      // A message of another conversation is refused like an unknown one; its time would otherwise
      // be used as a bound in a conversation it does not belong to.
      if (!message || message->conversation_id != id) {
        out.before_known = false;
        return out;
      }
      latest = message->created_at - std::chrono::microseconds(1);
    }
    // The values are put back within the same job, because `readable` needs the storage itself.
    out.messages = readable(storage, storage.chat->get_messages(user, id, limit, latest));
    return out;
  };
  Found found = co_await pool_.run(std::move(job));
  if (!found.conversation) co_return no_conversation();
  if (!found.before_known) {
    co_return openai_error(400, "\"before\" must be the id of a message of this conversation",
                           "before");
  }
  vp::List data;
  for (const vp::Value& value : found.messages) data.push_back(message_json(*as_message(value)));
  co_return json_response(200, vp::Map{{"object", "list"}, {"data", std::move(data)}});
}

// A turn's body read: the message and the options, or the 400 to answer.
std::optional<HttpResponse> ConversationApi::read_turn(const std::string& body,
                                                       std::string& content, ChatRequest& options,
                                                       CompletionAnswer& answer) {
  auto read = body_object(body);
  if (auto* refused = std::get_if<HttpResponse>(&read)) return std::move(*refused);
  const vp::Map& fields = std::get<vp::Map>(read);
  // No size limit is set here, as the conversation's model is not known yet; `chat` compares the
  // text with that model's budget later.
  auto text = string_field(fields, "content", std::string::npos);
  if (auto* refused = std::get_if<HttpResponse>(&text)) return std::move(*refused);
  content = std::get<std::string>(std::move(text));
  // Every field is an option the chat keeps to: one it does not take is
  // refused, never dropped.
  static constexpr std::string_view kTaken[] = {
      "content",     "stream", "stream_options", "max_tokens", "max_completion_tokens",
      "temperature", "stop",   "user",           "n"};
  for (const auto& [key, value] : fields) {
    // A null value is let through under any name, so a client that sends its unused options as
    // null is not refused.
    if (value.is_null() ||
        std::find(std::begin(kTaken), std::end(kTaken), key) != std::end(kTaken)) {
      continue;
    }
    std::string taken;
    for (std::string_view name : kTaken) taken += (taken.empty() ? "" : ", ") + std::string(name);
    return openai_error(400,
                        "\"" + key + "\" is not an option of a conversation's chat (its options: " +
                            taken + "); /v1/chat/completions takes every field",
                        key);
  }
  // The options shared with the other chat route are read last, once no unknown field is left;
  // this fills both `options` and `answer`.
  return read_chat_options(fields, options, answer);
}

boost::asio::awaitable<HttpResponse> ConversationApi::chat(const Caller& given,
                                                           std::optional<PresentedKey>& key,
                                                           const std::string& id,
                                                           const std::string& body) {
  // A copy, because a key that is checked on the way replaces the caller. Two states are possible
  // from the start: `given` is known and `key` is empty, or `key` is still to be checked and
  // `given` says nothing.
  Caller caller = given;
  std::string content;
  ChatRequest options;
  CompletionAnswer answer;
  if (auto refused = read_turn(body, content, options, answer)) {
    // Who asks is settled first: a caller without a valid key learns nothing more.
    if (key) {
      Caller checked = co_await authenticate(key);
      if (!checked.user) co_return unauthorized(checked);
    }
    co_return std::move(*refused);
  }

  // Which chatbot and model the conversation has, and whose it is: known here
  // once this host created, read or chatted in it (they never change), else
  // asked of the storage. When they are known, the loop's own checks pass and
  // the pipeline is cached, a key still to check is checked in the turn's one
  // storage trip below; else first, on a trip of its own. Every answer is as
  // it would be without that shortcut.
  std::optional<ConversationOwner> owner;
  // Filled on either path below, so that the pipeline is at hand and a missing one is answered
  // before the message is saved.
  PipelineLookup lookup;
  if (key) {
    if (const auto found = conversations_.find(id); found != conversations_.end()) {
      // Only the owner's name is known at this point, not which chatbots the key is limited to.
      // That list is checked in the storage job, together with whether the key belongs to this
      // owner at all.
      Caller as_owner;
      as_owner.user = found->second.user;
      if (may_use(service_, as_owner, found->second.chatbot_id)) owner = found->second;
    }
    // The turn's limits are checked before anything is stored, so they need
    // the caller first: when some may apply (the host's or the chatbot's, or
    // a key with limits or one not seen yet), the key is checked first.
    if (owner &&
        (service_.host_limits().any() || service_.chatbot_limits(owner->chatbot_id).any())) {
      owner.reset();
    }
    if (owner) {
      // A key without an entry is treated like one with limits and is checked first. That check
      // adds the entry, so the key's next turn can take the shorter way.
      const auto known = key_limited_.find(key->key_id);
      if (known == key_limited_.end() || known->second) owner.reset();
    }
    // A cached pipeline only: a caller not yet checked makes no pipeline be built.
    if (owner) {
      lookup.pipeline = service_.cached_pipeline(owner->chatbot_id, owner->model_id);
      // Each reset of `owner` gives up the shortcut and leads to the separate check below.
      if (!lookup.pipeline) owner.reset();
    }
    if (!owner) {
      Caller checked = co_await authenticate(key);
      // From here an empty `key` means that the caller has been checked. The limits below and the
      // storage job both go by it, so it must be emptied along with the check.
      key.reset();
      if (!checked.user) co_return unauthorized(checked);
      caller = std::move(checked);
    }
  }
  if (!owner) {
    // On this path the user is known: either `given` brought one or the check above has just set
    // it.
    const std::string& user = *caller.user;
    // The pointer leads into the cache and is copied at once, before the next wait gives another
    // request the chance to change the map.
    if (const ConversationOwner* known = known_conversation(user, id)) {
      owner = *known;
    } else {
      auto job = [user, id](const Storage& storage) {
        return storage.chat->get_conversation(user, id);
      };
      auto found = co_await pool_.run(std::move(job));
      const auto conversation = as_conversation(found);
      if (!conversation) co_return no_conversation();
      owner = remember_conversation(user, *conversation);
    }
    // Now the caller carries the key's own list of chatbots, so this check covers both the user's
    // rights and the key's.
    if (!may_use(service_, caller, owner->chatbot_id)) co_return chatbot_refused(owner->chatbot_id);
    answer.model = owner->chatbot_id + "/" + owner->model_id;
    lookup = co_await service_.find_pipeline(owner->chatbot_id, owner->model_id);
    if (!lookup.pipeline) co_return pipeline_refusal(lookup, answer.model);
  }
  // The rest of the turn works on its own copies, which the callbacks below capture too; a
  // streamed answer is still being sent after this coroutine has ended.
  const std::string user = owner->user;
  const std::string chatbot_id = owner->chatbot_id;
  const std::string model_id = owner->model_id;
  answer.model = chatbot_id + "/" + model_id;
  // Before anything is stored: a refused turn leaves no trace. A caller whose
  // key is still to check has no limits (above).
  LimitTicket ticket;
  if (!key && limits_apply(service_, caller, owner->chatbot_id)) {
    const auto new_bytes = static_cast<std::int64_t>(content.size());
    auto admitted =
        co_await admit_chat(limiter_, service_, caller, owner->chatbot_id, true, new_bytes);
    if (auto* refused = std::get_if<HttpResponse>(&admitted)) co_return std::move(*refused);
    // The ticket is kept until the answer is set up, where charge_on_reply takes it over.
    ticket = std::get<LimitTicket>(std::move(admitted));
  }

  // One trip to the storage: the key checked (when not yet), the conversation
  // still the user's, the message anonymised, the conversation so far
  // (anonymised too), the options' texts anonymised, the message saved, and
  // the mappings that put the user's values back into the answer: those the
  // pipeline can have seen. The answer is saved in a second trip, once the
  // pipeline gave it.
  struct Turn {
    // One of the refusals may be set when the job stops early, and the fields after them are then
    // not filled. The coroutine therefore tests the refusals before it uses the text, the history
    // or the deanonymizer.
    std::optional<Authentication> refused;  // the key presented, when it is not valid
    bool chatbot_refused = false;           // the key is limited to other chatbots
    bool found = true;
    std::string key_id;  // the key checked in this trip, for the turn's usage
    std::string text;
    std::string message_id;
    std::vector<ChatMessage> history;
    ChatRequest options;
    std::shared_ptr<StreamDeanonymizer> deanonymizer;
    bool placeholders = false;
    bool too_large = false;
  };
  const HistoryBudget budget = service_.history_budget(chatbot_id, model_id);
  Turn saved;
  try {
    // The key, the message and the options are moved into the job and must not be read here
    // afterwards; what the turn still needs comes back in `saved`. The lambda is mutable because
    // it moves them on.
    auto job = [user, id, chatbot_id, key = std::move(key), anonymizer = anonymizer_, budget,
                text = std::move(content),
                options = std::move(options)](const Storage& storage) mutable {
      Turn out;
      const auto steps = [&] {
        if (key) {
          Authentication checked = UserKeys::check(storage, std::move(*key));
          if (!checked.holder) {
            out.refused = std::move(checked);
            return;
          }
          // Another user's conversation is no conversation of theirs.
          if (checked.holder->user_id != user) {
            // A key that is valid but belongs to someone else gets the answer for a missing
            // conversation, so it does not reveal that the id exists.
            out.found = false;
            return;
          }
          const std::vector<std::string>& allowed = checked.holder->chatbots;
          // An empty list means that the key is not limited to certain chatbots, so only a list
          // with entries is searched.
          if (!allowed.empty() &&
              std::find(allowed.begin(), allowed.end(), chatbot_id) == allowed.end()) {
            out.chatbot_refused = true;
            return;
          }
          out.key_id = std::move(checked.holder->key_id);
        }
        // Deleted since the route above learnt its chatbot: nothing is saved.
        if (storage.chat->get_conversation(user, id).is_null()) {
          out.found = false;
          return;
        }
        out.text = anonymizer->anonymize(id, text);
        // Measured after anonymising, as placeholders change the length and they are what is sent.
        // It must come before history_within, whose subtraction relies on the message fitting the
        // budget.
        if (budget.bytes && out.text.size() > *budget.bytes) {
          out.too_large = true;  // refused before anything is saved
          return;
        }
        // Kept by the storage thread, so that its capacity serves every turn.
        thread_local std::vector<vp::HistoryEntry> earlier;
        // Read before the new message is saved, so the window does not hold it; it is added by
        // itself at the end of the turn. The budget's own count of messages, if set, takes the
        // place of the default.
        storage.chat->get_history_window(user, id, budget.messages.value_or(kHistoryMessages),
                                         earlier);
        out.history = history_within(earlier, budget, out.text.size(), [&](vp::HistoryEntry& m) {
          // Text that is already anonymised is moved out of the entry, which is not needed again.
          // Older text saved as typed is anonymised for this turn, and the stored message is not
          // rewritten here.
          return m.is_anonymized ? std::move(m.content) : anonymizer->anonymize(id, m.content);
        });
        // The options reach the pipeline along with the messages, so their texts are anonymised
        // too, under the same conversation. Empty texts are left alone.
        for_each_option_text(options, [&](std::string& option) {
          if (!option.empty()) option = anonymizer->anonymize(id, option);
        });
        out.options = std::move(options);
        for (const vp::Value& message : storage.chat->save_message(
                 user, id,
                 vp::List{vp::Map{{"role", vp::enum_value(vp::MessageRole::USER)},
                                  {"content", out.text},
                                  {"metadata", vp::Map{{"is_anonymized", true}}}}},
                 std::nullopt)) {
          // The id is kept so that the message can be marked failed if no answer is saved for it.
          out.message_id = as_message(message)->id;
        }
        // Read after the last anonymize call of this job, so that placeholders made for the new
        // message, the older texts and the options are among them. Read earlier, some placeholders
        // in the answer could not be turned back.
        std::vector<vp::Value> mappings = storage.anonymizer->get_mappings_by_conversation_id(id);
        out.placeholders = !mappings.empty();
        out.deanonymizer = std::make_shared<StreamDeanonymizer>(std::move(mappings));
      };
      // Where the storage allows it, the turn's reads and writes are one
      // transaction, each refusal's included (a refusal changes nothing but a
      // key's last use, as it would outside). Every anonymize call runs so
      // (a tool's result too): the anonymizer's locks are taken inside the
      // storage's, never a thread holding one waiting for the other.
      if (storage.in_one_transaction) {
        // `steps` writes its results into `out`, so both branches leave the same data behind. Its
        // early returns are ordinary ends, not errors, so they do not make the transaction fail.
        storage.in_one_transaction(steps);
      } else {
        steps();
      }
      return out;
    };
    saved = co_await pool_.run(std::move(job));
  } catch (const vp::ValueError&) {
    // A ValueError from the job is answered as a conversation that was not found; a storage
    // failure is not caught here and goes on to `handle`.
    saved.found = false;
  }
  if (saved.refused) co_return unauthorized(caller_of(std::move(*saved.refused)));
  if (saved.chatbot_refused) co_return chatbot_refused(chatbot_id);
  if (!saved.found) {
    // The cached entry may be what led here after the conversation was deleted elsewhere, so it is
    // dropped and the next turn asks the storage.
    forget_conversation(id);
    co_return no_conversation();  // deleted meanwhile, or not the key's user's
  }
  if (saved.too_large) {
    co_return openai_error(400,
                           "the message is larger than model `" + model_id + "` of chatbot `" +
                               chatbot_id + "` takes (max_history_bytes " +
                               std::to_string(*budget.bytes) + "); send a shorter message",
                           "content", "message_too_large");
  }
  // The anonymised options become the request, and the messages are added in the order the model
  // reads them: the note on placeholders, the history from the oldest on, then the new message.
  ChatRequest turn = std::move(saved.options);
  turn.personal_data_masked = true;
  // Without mappings there can be no placeholder in the conversation, and the note is left out.
  if (saved.placeholders) turn.messages.push_back({"system", kPlaceholderNote});
  for (ChatMessage& message : saved.history) turn.messages.push_back(std::move(message));
  turn.messages.push_back({"user", saved.text});
  turn.message = saved.text;
  answer.shown = [deanonymizer = saved.deanonymizer](std::string_view piece, bool end) {
    // The pieces have to pass through one deanonymizer in their order. At the end, finish adds
    // what it has not given out yet, so no text is lost.
    std::string out = deanonymizer->push(piece);
    if (end) out += deanonymizer->finish();
    return out;
  };
  // The same deanonymizer serves the tools and the answer, so a value first met in a tool's result
  // can also be put back in the answer.
  set_personal_data_hooks(turn, id, saved.deanonymizer);

  answer.where = "Pipeline of chatbot `" + chatbot_id + "` model `" + model_id +
                 "` in a conversation failed: ";
  answer.service = &service_;
  answer.chatbot_id = chatbot_id;
  answer.model_id = model_id;
  // The key's id comes from the storage job if the key was checked there, and otherwise from the
  // caller checked before.
  answer.holder = {user, saved.key_id.empty() ? caller.key_id : saved.key_id};
  // Shared between the callback that saves the answer and the code that marks a failed turn; for a
  // stream both run after this coroutine has returned, so a local variable would not do.
  const auto answered = std::make_shared<bool>(false);
  answer.on_reply = [this, user, id, answered](
                        const ChatReply& reply,
                        const std::string& model_id) -> boost::asio::awaitable<void> {
    try {
      // The answer is saved with its tool calls in one call, still with placeholders. Only when
      // that has worked does `answered` become true.
      auto job = [user, id, messages = answer_messages(reply, model_id)](const Storage& storage) {
        storage.chat->save_message(user, id, messages, std::nullopt);
      };
      co_await pool_.run(std::move(job));
      *answered = true;
    } catch (const std::exception& e) {
      host_log::warning(
          conversation_logger(),
          std::string("The answer of a conversation could not be saved: ") + e.what());
      // The failure is passed on so that the client learns of it, and as `answered` stays false,
      // the user's message is marked failed as well.
      throw PipelineError(503, "server_error", "storage_unavailable",
                          pool_.storage().current_fault()
                              ? unavailable_text(pool_.storage(), "the conversation store")
                              : "the answer could not be saved; try again");
    }
  };
  // Copied before the next line moves the ticket away; the headers are added once there is a
  // response to add them to.
  std::vector<std::pair<std::string, std::string>> limit_headers = ticket.headers;
  charge_on_reply(answer, limiter_, std::move(ticket));
  HttpResponse response =
      co_await answer_chat(std::move(lookup.pipeline), std::move(turn), std::move(answer));
  if (!limit_headers.empty())
    add_limit_headers(response, LimitTicket{{}, std::move(limit_headers), {}});
  if (saved.message_id.empty()) co_return response;
  // Without a stream the pipeline has finished by now, so `answered` is final and can be judged at
  // once.
  if (!response.stream) {
    if (!*answered) co_await mark_failed(saved.message_id);
    co_return response;
  }
  // A streamed answer fails while it is sent, or its client leaves.
  response.stream = [this, inner = std::move(response.stream), answered,
                     message_id = saved.message_id](
                        BodyWriter write) -> boost::asio::awaitable<std::optional<HttpResponse>> {
    // Passes on what the inner writer returns, so wrapping the stream does not change what its
    // user sees.
    std::optional<HttpResponse> instead;
    std::exception_ptr failure;
    try {
      instead = co_await inner(std::move(write));
    } catch (...) {
      // C++ does not allow co_await inside a catch handler. The exception is kept, the turn is
      // marked failed after the handler, and then the exception is thrown again unchanged.
      failure = std::current_exception();
    }
    if (!*answered) co_await mark_failed(message_id);
    if (failure) std::rethrow_exception(failure);
    co_return instead;
  };
  co_return response;
}

// A tool the host runs in this turn gets the user's values: its arguments are
// restored with the mappings the model has seen. Its result is masked with the
// conversation's own mappings, so a value keeps its placeholder, and a new one
// is learned by the deanonymizer of the answer the user reads.
void ConversationApi::set_personal_data_hooks(ChatRequest& turn, const std::string& id,
                                              std::shared_ptr<StreamDeanonymizer> deanonymizer) {
  // Only strings within the arguments are restored, at any depth; the names of the arguments stay
  // as the model wrote them.
  turn.personal_data.restore = [deanonymizer](const vp::Value& value) {
    return with_strings_changed(value,
                                [&](std::string_view text) { return deanonymizer->restore(text); });
  };
  // This lambda is a coroutine, and its captures live in the lambda object, not in the coroutine's
  // frame. The stored hook must therefore outlive each call that is still waiting.
  turn.personal_data.mask =
      [this, id, deanonymizer](std::string text) -> boost::asio::awaitable<std::string> {
    struct Masked {
      std::string text;
      std::vector<vp::Value> mappings;
      bool changed = false;
    };
    auto job = [id, anonymizer = anonymizer_, text = std::move(text)](const Storage& storage) {
      Masked out;
      const auto steps = [&] {
        out.text = anonymizer->anonymize(id, text);
        // A text without personal data comes back the same; the mappings are then neither read nor
        // learned again.
        out.changed = out.text != text;
        if (out.changed) out.mappings = storage.anonymizer->get_mappings_by_conversation_id(id);
      };
      // As a turn's: the anonymizer's locks are then only ever taken inside
      // the storage's transaction, never the other way round.
      if (storage.in_one_transaction) {
        storage.in_one_transaction(steps);
      } else {
        steps();
      }
      return out;
    };
    Masked masked;
    try {
      masked = co_await pool_.run(std::move(job));
    } catch (const std::exception& e) {
      host_log::warning(conversation_logger(),
                        std::string("A tool's result could not be anonymised: ") + e.what());
      // The turn fails here and the text is not returned unmasked, so a result that could not be
      // anonymised does not reach the model.
      throw PipelineError(503, "server_error", "storage_unavailable",
                          pool_.storage().current_fault()
                              ? unavailable_text(pool_.storage(), "the conversation store")
                              : "a tool's result could not be anonymised; try again");
    }
    // Learned before the masked text is returned, so the deanonymizer knows a new placeholder by
    // the time the model can repeat it.
    if (masked.changed) deanonymizer->learn(std::move(masked.mappings));
    co_return std::move(masked.text);
  };
}

const ConversationApi::ConversationOwner* ConversationApi::known_conversation(
    const std::string& user, const std::string& id) const {
  const auto found = conversations_.find(id);
  // An entry of another user counts as not known. The caller then asks the storage under its own
  // user, which decides the matter. The pointer is good only until the entry is removed.
  return found != conversations_.end() && found->second.user == user ? &found->second : nullptr;
}

const ConversationApi::ConversationOwner& ConversationApi::remember_conversation(
    const std::string& user, const vs::Conversation& conversation) {
  // Bounded: a host that has seen more conversations than this starts over,
  // and asks the storage again for those it meets next.
  constexpr std::size_t kMaxKnown = 8192;
  // Cleared before the new entry goes in, so the entry whose reference is returned is not lost.
  // Pointers handed out earlier do not survive this.
  if (conversations_.size() >= kMaxKnown) conversations_.clear();
  return conversations_[conversation.id] =
             ConversationOwner{user, conversation.chatbot_id, model_of(conversation)};
}

void ConversationApi::forget_conversation(const std::string& id) { conversations_.erase(id); }

boost::asio::awaitable<void> ConversationApi::mark_failed(std::string message_id) {
  try {
    auto job = [message_id](const Storage& storage) {
      // history_within passes over messages marked like this, so a question that got no answer is
      // not sent again with the next turn.
      storage.chat->update_message_metadata(message_id, vp::Map{{"failed", true}});
    };
    co_await pool_.run(std::move(job));
  } catch (const std::exception& e) {
    // The error is logged and goes no further: the turn's own outcome is already settled and must
    // not be replaced by this one.
    host_log::warning(conversation_logger(),
                      std::string("A failed turn could not be marked failed: ") + e.what());
  }
}

boost::asio::awaitable<HttpResponse> ConversationApi::feedback(const std::string& user,
                                                               const std::string& id,
                                                               const std::string& message_id,
                                                               const std::string& body) {
  auto read = body_object(body);
  if (auto* refused = std::get_if<HttpResponse>(&read)) co_return std::move(*refused);
  auto text = string_field(std::get<vp::Map>(read), "feedback", kMaxFeedbackBytes);
  if (auto* refused = std::get_if<HttpResponse>(&text)) co_return std::move(*refused);
  auto job = [user, id, message_id, text = std::get<std::string>(text)](const Storage& storage) {
    // Both a missing conversation and a message that is not part of it give a null value, and so
    // the same 404. The feedback is saved only after both checks.
    if (storage.chat->get_conversation(user, id).is_null()) return vp::Value();
    const auto message = as_message(storage.chat->get_message_by_id(message_id));
    if (!message || message->conversation_id != id) return vp::Value();
    storage.chat->save_feedback(user, message_id, text);
    // The message is read again after saving, with the user's values put back if it was
    // anonymised, so the answer shows the new feedback and readable text.
    return storage.chat->get_deanonymized_message(user, id, message_id, is_anonymized(*message),
                                                  {});
  };
  auto updated = co_await pool_.run(std::move(job));
  const auto message = as_message(updated);
  if (!message) {
    co_return openai_error(404, "no such message in this conversation", {}, "message_not_found");
  }
  co_return json_response(200, message_json(*message));
}

boost::asio::awaitable<HttpResponse> ConversationApi::admin_keys(HttpRequest request,
                                                                 PathSegments s) {
  using http::verb;
  try {
    // Two segments name the collection of keys. Any other path is taken to name one key in s[2],
    // so the router must pass on no path shorter than three segments besides it.
    if (s.size() == 2) {
      if (request.method == verb::post) co_return co_await issue_key(request.body);
      if (request.method == verb::get || request.method == verb::head)
        co_return co_await list_keys(request.target);
      // The operator's routes answer errors through error_answer, unlike the users' routes, which
      // use openai_error.
      HttpAnswer refused = error_answer(405, "use GET, HEAD or POST here");
      refused.allow = "GET, HEAD, POST";
      co_return to_response(refused);
    }
    if (request.method != verb::delete_) {
      HttpAnswer refused = error_answer(405, "use DELETE here");
      refused.allow = "DELETE";
      co_return to_response(refused);
    }
    // False means that there was no valid key with this id, so revoking the same key a second time
    // gives the 404.
    const bool revoked = co_await keys_.revoke(s[2]);
    if (!revoked) {
      co_return to_response(error_answer(404, "no valid key with that id"));
    }
    host_log::info(conversation_logger(), "Revoked user key " + s[2]);
    co_return to_response(HttpAnswer(200, vp::Map{{"key_id", s[2]}, {"revoked", true}}));
  } catch (const vs::StorageError& e) {
    // Covers issuing and listing too, as both are awaited inside this try block.
    host_log::warning(conversation_logger(), std::string("The key store failed: ") + e.what());
    co_return to_response(error_answer(503, unavailable_text(pool_.storage(), "the key store")));
  }
}

boost::asio::awaitable<HttpResponse> ConversationApi::issue_key(const std::string& body) {
  auto read = key_request(body, service_);
  if (auto* refused = std::get_if<HttpAnswer>(&read)) co_return to_response(std::move(*refused));
  // Bound by reference to the request inside `read`, in the order of KeyRequest's fields, so the
  // options can be moved out below.
  auto& [user, options] = std::get<KeyRequest>(read);
  // What the answer shows of the options is copied out first, because the call to `issue` takes
  // them over. An empty list is shown as null, meaning that the key is not limited to certain
  // chatbots.
  vp::Value chatbots =
      options.chatbots.empty() ? vp::Value() : vp::Value(id_list(options.chatbots));
  vp::Value expires =
      options.expires_at ? vp::Value(unix_seconds(*options.expires_at)) : vp::Value();
  vp::Value name = options.name;
  vp::Map limits = key_limits_json(options.limits);
  IssuedKey issued = co_await keys_.issue(user, std::move(options));
  // Only the id is logged; the key itself must stay out of the log.
  host_log::info(conversation_logger(), "Issued user key " + issued.key_id);
  HttpResponse response = json_response(201, vp::Map{{"key", issued.key},
                                                     {"key_id", issued.key_id},
                                                     {"user", issued.user_id},
                                                     {"name", std::move(name)},
                                                     {"expires_at", std::move(expires)},
                                                     {"chatbots", std::move(chatbots)},
                                                     {"limits", std::move(limits)}});
  // The body holds the key itself, which list_keys does not show, so no cache may keep this
  // answer.
  response.headers.emplace_back(http::field::cache_control, "no-store");
  co_return response;
}

boost::asio::awaitable<HttpResponse> ConversationApi::list_keys(const std::string& target) {
  const auto params = query_of(target);
  if (!params) co_return to_response(error_answer(400, "malformed query string"));
  std::optional<std::string> user;
  for (const auto& [key, value] : *params) {
    // An unknown parameter is refused: if a misspelt `user` were ignored, the list would hold the
    // keys of all users while seeming to be filtered.
    if (key != "user") {
      co_return to_response(
          error_answer(400, "unknown query parameter `" + key + "`: keys are listed by `user`"));
    }
    if (user) co_return to_response(error_answer(400, "give `user` once"));
    user = value;
  }
  // Without the parameter `user` is empty and the list is not narrowed to one user.
  const auto records = co_await keys_.list(std::move(user));
  const auto optional_time = [](const std::optional<vs::Timestamp>& time) {
    return time ? vp::Value(unix_seconds(*time)) : vp::Value();
  };
  vp::List data;
  for (const vs::UserKeyRecord& record : records) {
    // Revoked keys can be in the list, so each entry says whether it is revoked and when. Times
    // that are not set are shown as null.
    data.push_back(vp::Map{
        {"key_id", record.key_id},
        {"user", record.user_id},
        {"name", record.name},
        {"created_at", unix_seconds(record.created_at)},
        {"expires_at", optional_time(record.expires_at)},
        {"last_used_at", optional_time(record.last_used_at)},
        {"chatbots", record.chatbots.empty() ? vp::Value() : vp::Value(id_list(record.chatbots))},
        {"limits", key_limits_json(record.limits)},
        {"revoked", record.revoked_at.has_value()},
        {"revoked_at", optional_time(record.revoked_at)}});
  }
  HttpResponse response =
      json_response(200, vp::Map{{"object", "list"}, {"data", std::move(data)}});
  response.headers.emplace_back(http::field::cache_control, "no-store");
  co_return response;
}

}  // namespace chat_host
