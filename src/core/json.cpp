#include "vora_plugin/core/json.hpp"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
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

// nlohmann's message with its "last read: '...'" excerpt removed, so that no
// part of the input (which may hold a credential) reaches the message.
std::string describe(const std::string& what) {
  std::string text = what;
  if (auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
  if (auto lr = text.find("; last read: '"); lr != std::string::npos) {
    auto expected = text.find("'; expected ", lr);
    text = expected == std::string::npos ? text.substr(0, lr)
                                         : text.substr(0, lr) + text.substr(expected + 1);
  }
  return text;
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

  bool parse_error(std::size_t byte, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    fail(byte == 0 ? 0 : byte - 1, describe(ex.what()));
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Map map;
    List list;
    std::string key;
    bool is_list = false;
  };

  bool push(Frame frame) {
    if (stack_.size() >= kMaxJsonDepth) {
      fail(0, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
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

  void fail(std::size_t byte, std::string why) {
    if (!error_.empty()) return;
    if (why.rfind("nesting", 0) == 0) {
      error_ = "invalid JSON: " + why;
      return;
    }
    auto pos = position_of(text_, byte);
    error_ = "invalid JSON at line " + std::to_string(pos.line) + ", column " +
             std::to_string(pos.column) + ": " + why;
  }

  std::string_view text_;
  Value root_;
  std::vector<Frame> stack_;
  std::string error_;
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
  if (!ok) {
    throw ValueError(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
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
