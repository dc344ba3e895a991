#include "vora_plugin/core/json.hpp"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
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
  // With `members`, of a top-level object only the members named there are
  // built; the others are read past, their nesting still bounded.
  explicit ValueBuilder(std::string_view text,
                        std::optional<std::span<const std::string_view>> members = std::nullopt)
      : text_(text),
        members_(members.value_or(std::span<const std::string_view>())),
        filtered_(members.has_value()) {}

  Value result() { return std::move(root_); }

  bool null() override { return dropped() || put(Value()); }
  bool boolean(bool b) override { return dropped() || put(Value(b)); }
  bool number_integer(number_integer_t i) override {
    return dropped() || put(Value(std::int64_t{i}));
  }
  bool number_unsigned(number_unsigned_t u) override {
    if (dropped()) return true;
    if (u > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return put(Value(static_cast<double>(u)));
    }
    return put(Value(static_cast<std::int64_t>(u)));
  }
  bool number_float(number_float_t d, const string_t&) override {
    return dropped() || put(Value(d));
  }
  bool string(string_t& s) override { return dropped() || put(Value(std::move(s))); }
  bool binary(binary_t&) override { return dropped() || put(Value()); }

  bool start_object(std::size_t) override {
    if (skipping()) return skip_into();
    return push(Frame{true, members_read_.size(), {}});
  }
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (filtered_ && stack_.size() == 1) {
      drop_next_ = std::find(members_.begin(), members_.end(), k) == members_.end();
      if (drop_next_) return true;
    }
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return end_container(); }
  bool start_array(std::size_t) override {
    if (skipping()) return skip_into();
    return push(Frame{false, members_read_.size(), {}});
  }
  bool end_array() override { return end_container(); }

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
  // An open object or array. Its members wait on `members_read_` until it
  // ends, and it is then made at its final size: a small object in one
  // allocation, a list without regrowing.
  struct Frame {
    bool object;
    std::size_t first;  // its first member on members_read_
    std::string key;    // of the member being read, in an object
  };

  bool push(Frame frame) {
    if (too_deep()) return false;
    stack_.push_back(std::move(frame));
    return true;
  }

  bool too_deep() {
    if (stack_.size() + skip_depth_ < kMaxJsonDepth) return false;
    fail(std::nullopt, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return true;
  }

  // Whether the value that starts now is one not to build (inside a dropped
  // member, or the member itself).
  bool skipping() const { return skip_depth_ > 0 || drop_next_; }

  // A scalar that is not built: true when it is dropped.
  bool dropped() {
    if (skip_depth_ > 0) return true;
    if (!drop_next_) return false;
    drop_next_ = false;
    return true;
  }

  bool skip_into() {
    if (too_deep()) return false;
    drop_next_ = false;
    ++skip_depth_;
    return true;
  }

  bool end_container() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame& frame = stack_.back();
    const auto first = members_read_.begin() + static_cast<std::ptrdiff_t>(frame.first);
    Value made;
    if (frame.object) {
      Map map = Map::with_room(members_read_.size() - frame.first);
      for (auto it = first; it != members_read_.end(); ++it) {
        map.set(std::move(it->first), std::move(it->second));
      }
      made = Value(std::move(map));
    } else {
      std::vector<Value> items;
      items.reserve(members_read_.size() - frame.first);
      for (auto it = first; it != members_read_.end(); ++it) items.push_back(std::move(it->second));
      made = Value(List(std::move(items)));
    }
    members_read_.erase(first, members_read_.end());
    stack_.pop_back();
    return put(std::move(made));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else {
      Frame& frame = stack_.back();
      members_read_.emplace_back(frame.object ? std::move(frame.key) : std::string(), std::move(v));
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
  std::span<const std::string_view> members_;
  bool filtered_ = false;
  bool drop_next_ = false;      // the next value is a member not asked for
  std::size_t skip_depth_ = 0;  // open arrays and objects inside a dropped member
  Value root_;
  // The open containers and their members so far; a small, shallow document
  // needs no allocation for them.
  boost::container::small_vector<Frame, 4> stack_;
  boost::container::small_vector<Map::Entry, 8> members_read_;
  bool failed_ = false;
  bool positioned_ = false;
  std::size_t fault_byte_ = 0;
  std::string fault_;
};

// The length of the well-formed UTF-8 sequence at `text[i]` (a byte of 0x80
// or more), or 0. Overlong forms, surrogates and code points past U+10FFFF
// are ill-formed, as nlohmann's serializer has it.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  const auto tail = [&](std::size_t k) { return byte(k) >= 0x80 && byte(k) <= 0xBF; };
  const unsigned lead = byte(0);
  const unsigned second = byte(1);
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const bool ok = lead == 0xE0   ? second >= 0xA0 && second <= 0xBF
                    : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                   : tail(1);
    return ok && tail(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const bool ok = lead == 0xF0   ? second >= 0x90 && second <= 0xBF
                    : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                   : tail(1);
    return ok && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// Whether any of the eight bytes at `bytes` is a control character, '"', '\\'
// or 0x80 and over. A borrow in the subtractions starts only at such a byte,
// so the test is exact.
bool needs_care(const char* bytes) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v; };
  const std::uint64_t quote = word ^ (ones * '"');
  const std::uint64_t backslash = word ^ (ones * '\\');
  return (((word - ones * 0x20) & ~word) | has_zero(quote) | has_zero(backslash) | word) & highs;
}

// `text` as a JSON string. Ill-formed UTF-8 is rare and its replacement
// characters have fine rules (how much of a broken sequence one replaces), so
// such a string is left to nlohmann's serializer, whose output the rest
// matches byte for byte.
void append_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  const auto flush = [&](std::size_t end) { out.append(text.data() + plain, end - plain); };
  for (std::size_t i = 0; i < text.size();) {
    // Runs of printable ASCII, the bulk of most texts, are passed eight bytes at a time.
    while (i + 8 <= text.size() && !needs_care(text.data() + i)) i += 8;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text, i);
      if (length == 0) {
        out.resize(start);
        out += nlohmann::json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      i += length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        constexpr std::string_view hex = "0123456789abcdef";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    }
    plain = ++i;
  }
  flush(text.size());
  out += '"';
}

void append_integer(std::string& out, std::int64_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

void append_double(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // nlohmann's own shortest form, so that the text stays what it has been.
  std::array<char, 64> digits;
  char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), number);
  out.append(digits.data(), end);
}

// The indented form, as nlohmann writes it: one member or item a line, an
// empty object or list on one.
void append_indented(std::string& out, const Value& value, int indent, int depth) {
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
  };
  if (const List* list = value.if_list()) {
    if (list->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ',';
      newline(depth + 1);
      append_indented(out, (*list)[i], indent, depth + 1);
    }
    newline(depth);
    out += ']';
  } else if (const Map* map = value.if_map()) {
    if (map->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, item] : *map) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      append_string(out, key);
      out += ": ";
      append_indented(out, item, indent, depth + 1);
    }
    newline(depth);
    out += '}';
  } else {
    JsonWriter(out).value(value);
  }
}

// Drives a ValueBuilder from Boost.JSON's parser, which reads a text without
// an allocation per token. It gives up (and the text is read again by
// nlohmann, whose result or message counts) at anything it does not take the
// same way: any fault, and numbers out of a double's range. Numbers are
// classed and converted from their text as nlohmann does it (an integer that
// fits, else a correctly rounded double), never from Boost.JSON's value.
class FastReader {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  explicit FastReader(ValueBuilder& builder) : builder_(builder) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return go_on(builder_.start_array(0), ec); }
  bool on_array_end(std::size_t, error_code& ec) { return go_on(builder_.end_array(), ec); }
  bool on_object_begin(error_code& ec) { return go_on(builder_.start_object(0), ec); }
  bool on_object_end(std::size_t, error_code& ec) { return go_on(builder_.end_object(), ec); }
  bool on_string_part(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(string_view last, std::size_t, error_code& ec) {
    std::string text = whole(last);
    return go_on(builder_.string(text), ec);
  }
  bool on_key_part(string_view part, std::size_t n, error_code& ec) {
    return on_string_part(part, n, ec);
  }
  bool on_key(string_view last, std::size_t, error_code& ec) {
    std::string key = whole(last);
    return go_on(builder_.key(key), ec);
  }
  bool on_number_part(string_view part, error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view last, error_code& ec) { return number(last, ec); }
  bool on_uint64(std::uint64_t, string_view last, error_code& ec) { return number(last, ec); }
  bool on_double(double, string_view last, error_code& ec) { return number(last, ec); }
  bool on_bool(bool b, error_code& ec) { return go_on(builder_.boolean(b), ec); }
  bool on_null(error_code& ec) { return go_on(builder_.null(), ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  static bool go_on(bool built, error_code& ec) {
    if (!built) ec = boost::json::error::exception;
    return built;
  }

  // The text of a string or number that may have come in parts.
  std::string whole(string_view last) {
    if (text_.empty()) return std::string(last.data(), last.size());
    text_.append(last.data(), last.size());
    return std::exchange(text_, {});
  }

  bool number(string_view last, error_code& ec) {
    if (text_.empty()) return go_on(convert(std::string_view(last.data(), last.size())), ec);
    const std::string text = whole(last);
    return go_on(convert(text), ec);
  }

  bool convert(std::string_view text) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos) {
      if (text.front() == '-') {
        std::int64_t i = 0;
        if (std::from_chars(first, last, i).ec == std::errc()) return builder_.number_integer(i);
      } else {
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc()) return builder_.number_unsigned(u);
      }
    }
    double d = 0;
    const auto [end, error] = std::from_chars(first, last, d);
    if (error != std::errc() || end != last) return false;
    return builder_.number_float(d, {});
  }

  ValueBuilder& builder_;
  std::string text_;  // the parts of a string, key or number so far
};

// The text parsed the fast way, or nothing when nlohmann is to read it.
std::optional<Value> parse_fast(std::string_view text,
                                std::optional<std::span<const std::string_view>> members) {
  ValueBuilder builder(text, members);
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<FastReader> parser(options, builder);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done() || builder.failed()) return std::nullopt;
  return builder.result();
}

Value parse(std::string_view text, std::optional<std::span<const std::string_view>> members) {
  if (std::optional<Value> fast = parse_fast(text, members)) return std::move(*fast);
  ValueBuilder builder(text, members);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) builder.fail_at_nul(nul);
  if (builder.failed()) throw ValueError(builder.error());
  if (!ok) throw ValueError("invalid JSON");
  return builder.result();
}

}  // namespace

Value parse_json(std::string_view text) { return parse(text, std::nullopt); }

Value parse_json(std::string_view text, std::span<const std::string_view> members) {
  return parse(text, members);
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
  std::string out;
  if (indent < 0) {
    JsonWriter(out).value(value);
  } else {
    append_indented(out, value, indent, 0);
  }
  return out;
}

void JsonWriter::separate() {
  if (after_item_) out_ += ',';
  after_item_ = true;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  after_item_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  after_item_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  after_item_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  after_item_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_ += ':';
  after_item_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  append_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t number) {
  separate();
  append_integer(out_, number);
  return *this;
}

JsonWriter& JsonWriter::number(double number) {
  separate();
  append_double(out_, number);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return null();
    case Value::Kind::Bool:
      return boolean(value.as_bool());
    case Value::Kind::Int:
      return integer(value.as_int());
    case Value::Kind::Float:
      return number(value.as_float());
    case Value::Kind::String:
      return string(value.as_string());
    case Value::Kind::List:
      begin_array();
      for (const Value& item : value.as_list()) this->value(item);
      return end_array();
    case Value::Kind::Map:
      begin_object();
      for (const auto& [name, item] : value.as_map()) key(name).value(item);
      return end_object();
    case Value::Kind::Object:
    case Value::Kind::Class:
      return string(to_text(value));
  }
  return null();
}

}  // namespace vora_plugin
