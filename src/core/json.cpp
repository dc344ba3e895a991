#include "vora_plugin/core/json.hpp"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace vora_plugin {

namespace {

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

Position position_of(std::string_view text, std::size_t byte) {
  Position pos;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      pos.column = 1;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

// The messages name the position and the kind of fault and never quote the
// text, which may hold a credential. nlohmann's own messages quote the text
// (the token last read, the number that overflowed), so a message is put
// together from the fixed phrases below, matched in nlohmann's message;
// nothing of that message is copied unless it matched one of them.

constexpr std::string_view kContexts[] = {"object separator", "object key", "object", "array",
                                          "value"};

// nlohmann's token names, longest first where one is a prefix of another.
constexpr std::string_view kTokenNames[] = {"'[', '{', or a literal",
                                            "<uninitialized>",
                                            "true literal",
                                            "false literal",
                                            "null literal",
                                            "string literal",
                                            "number literal",
                                            "'['",
                                            "'{'",
                                            "']'",
                                            "'}'",
                                            "':'",
                                            "','",
                                            "<parse error>",
                                            "end of input",
                                            "unknown token"};

// The lexer's faults other than an unescaped control character.
constexpr std::string_view kLexerFaults[] = {
    "invalid string: '\\u' must be followed by 4 hex digits",
    "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
    "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
    "invalid string: forbidden character after backslash",
    "invalid string: ill-formed UTF-8 byte",
    "invalid string: missing closing quote",
    "invalid number; expected digit after '-'",
    "invalid number; expected digit after '.'",
    "invalid number; expected digit after exponent sign",
    "invalid literal",
    "invalid comment; expecting '/' or '*' after '/'",
    "invalid comment; missing closing '*/'",
    "invalid BOM; must be 0xEF 0xBB 0xBF if given"};

constexpr std::string_view kEndOfInput = "unexpected end of input";

// The entry of `table` that `text` starts with, or an empty view.
template <std::size_t N>
std::string_view leading(std::string_view text, const std::string_view (&table)[N]) {
  for (std::string_view entry : table) {
    if (text.starts_with(entry)) return entry;
  }
  return {};
}

// "invalid string: control character U+001F must be escaped" when `text`
// starts with the lexer's fault for an unescaped control character.
std::string control_character_fault(std::string_view text) {
  constexpr std::string_view prefix = "invalid string: control character U+00";
  if (!text.starts_with(prefix) || text.size() < prefix.size() + 2) return {};
  const char high = text[prefix.size()];
  const char low = text[prefix.size() + 1];
  constexpr std::string_view hex = "0123456789ABCDEF";
  if ((high != '0' && high != '1') || hex.find(low) == std::string_view::npos) return {};
  return std::string(prefix) + high + low + " must be escaped";
}

// The kind of fault of a syntax error, after "syntax error while parsing
// <context> - ": a lexer fault, or an unexpected token and the one expected.
std::string syntax_fault(std::string_view rest) {
  constexpr std::string_view unexpected = "unexpected ";
  constexpr std::string_view expected = "; expected ";
  if (rest.starts_with(unexpected)) {
    rest.remove_prefix(unexpected.size());
    const std::string_view found = leading(rest, kTokenNames);
    if (found.empty()) return "unexpected token";
    std::string out = std::string(unexpected) + std::string(found);
    rest.remove_prefix(found.size());
    if (rest.starts_with(expected)) {
      rest.remove_prefix(expected.size());
      const std::string_view wanted = leading(rest, kTokenNames);
      if (!wanted.empty() && wanted.size() == rest.size()) {
        out += std::string(expected) + std::string(wanted);
      }
    }
    return out;
  }
  // A lexer fault is followed by the token it read; only the fault is kept.
  if (std::string control = control_character_fault(rest); !control.empty()) return control;
  if (const std::string_view fault = leading(rest, kLexerFaults); !fault.empty()) {
    return std::string(fault);
  }
  return "invalid token";
}

// The kind of fault that nlohmann reports, as one of the phrases above.
std::string describe(const nlohmann::detail::exception& ex) {
  // Ids 101 (parse error) and 406 (out of range) are the ones a parse gives.
  if (ex.id == 406) return "number out of range";
  if (ex.id != 101) return "syntax error";
  // "[json.exception.parse_error.101] parse error at line 1, column 2: " comes
  // first; none of it is taken from the text.
  std::string_view what = ex.what();
  const auto colon = what.find(": ");
  if (colon == std::string_view::npos) return "syntax error";
  what.remove_prefix(colon + 2);
  constexpr std::string_view syntax = "syntax error while parsing ";
  if (!what.starts_with(syntax)) return "syntax error";
  what.remove_prefix(syntax.size());
  const std::string_view context = leading(what, kContexts);
  if (context.empty() || what.substr(context.size(), 3) != " - ") return "syntax error";
  what.remove_prefix(context.size() + 3);
  return std::string(syntax) + std::string(context) + " - " + syntax_fault(what);
}

class ValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ValueBuilder(std::string_view text) : text_(text) {}

  Value result() { return std::move(root_); }

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t i) override { return put(Value(std::int64_t{i})); }
  bool number_unsigned(number_unsigned_t u) override {
    if (u > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return put(Value(static_cast<double>(u)));
    }
    return put(Value(static_cast<std::int64_t>(u)));
  }
  bool number_float(number_float_t d, const string_t&) override { return put(Value(d)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return put(Value()); }

  bool start_object(std::size_t) override {
    Map map;
    if (!put(Value(map))) return false;
    return push(Frame{map, {}, {}});
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    List list;
    if (!put(Value(list))) return false;
    return push(Frame{{}, list, {}, true});
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  // `last_token` is text from the input: it is never looked at.
  bool parse_error(std::size_t byte, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    fail(byte == 0 ? 0 : byte - 1, describe(ex));
    return false;
  }

  // nlohmann takes a NUL byte outside a string for the end of the text, so
  // the text before it parses alone or fails for its early end. Either way the
  // NUL at `byte` (the first one: a NUL inside a string fails there for being
  // unescaped) is the fault.
  void fail_at_nul(std::size_t byte) {
    const bool early_end =
        failed_ && fault_byte_ == byte && fault_.find(kEndOfInput) != std::string::npos;
    if (failed_ && !early_end) return;
    failed_ = false;
    fail(byte, "syntax error - unexpected NUL byte");
  }

  bool failed() const { return failed_; }

  std::string error() const {
    if (!positioned_) return "invalid JSON: " + fault_;
    auto pos = position_of(text_, fault_byte_);
    return "invalid JSON at line " + std::to_string(pos.line) + ", column " +
           std::to_string(pos.column) + ": " + fault_;
  }

 private:
  struct Frame {
    Map map;
    List list;
    std::string key;
    bool is_list = false;
  };

  bool push(Frame frame) {
    if (stack_.size() >= kMaxJsonDepth) {
      fail(std::nullopt, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      return false;
    }
    stack_.push_back(std::move(frame));
    return true;
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().is_list) {
      stack_.back().list.push_back(std::move(v));
    } else {
      stack_.back().map.set(stack_.back().key, std::move(v));
    }
    return true;
  }

  // Keeps the first fault only; `byte` is where it is, when known.
  void fail(std::optional<std::size_t> byte, std::string fault) {
    if (failed_) return;
    failed_ = true;
    positioned_ = byte.has_value();
    fault_byte_ = byte.value_or(0);
    fault_ = std::move(fault);
  }

  std::string_view text_;
  Value root_;
  std::vector<Frame> stack_;
  bool failed_ = false;
  bool positioned_ = false;
  std::size_t fault_byte_ = 0;
  std::string fault_;
};

nlohmann::ordered_json to_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return value.as_bool();
    case Value::Kind::Int:
      return value.as_int();
    case Value::Kind::Float:
      return value.as_float();
    case Value::Kind::String:
      return value.as_string();
    case Value::Kind::List: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : value.as_list()) out.push_back(to_json(item));
      return out;
    }
    case Value::Kind::Map: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [key, item] : value.as_map()) out[key] = to_json(item);
      return out;
    }
    case Value::Kind::Object:
    case Value::Kind::Class:
      return to_text(value);
  }
  return nullptr;
}

}  // namespace

Value parse_json(std::string_view text) {
  ValueBuilder builder(text);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) builder.fail_at_nul(nul);
  if (builder.failed()) throw ValueError(builder.error());
  if (!ok) throw ValueError("invalid JSON");
  return builder.result();
}

Value load_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError("cannot read JSON file " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw ValueError("cannot read JSON file " + path.string());
  try {
    return parse_json(buffer.str());
  } catch (const ValueError& e) {
    throw ValueError(path.string() + ": " + e.what());
  }
}

std::string dump_json(const Value& value, int indent) {
  return to_json(value).dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vora_plugin
