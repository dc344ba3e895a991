// libFuzzer target: JSON text -> parse_json, whole and with a member filter,
// against nlohmann's own parser, which defines what is accepted and what each
// value is. Both accept or both refuse, and what is built is the same.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/json.hpp"
#include "vora_plugin/core/value.hpp"

namespace {

namespace vp = vora_plugin;
using Reference = nlohmann::ordered_json;

// The same list drives the parser's filter and only_members, so the two sides cannot drift apart.
constexpr std::string_view kMembers[] = {"message", "a", ""};

vp::Value to_value(const Reference& json) {
  switch (json.type()) {
    case Reference::value_t::boolean:
      return vp::Value(json.get<bool>());
    case Reference::value_t::number_integer:
      return vp::Value(json.get<std::int64_t>());
    case Reference::value_t::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      // Unsigned values beyond the signed range become doubles: 9223372036854775807 stays an
      // integer, 9223372036854775808 turns into a double.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return vp::Value(static_cast<double>(u));
      return vp::Value(static_cast<std::int64_t>(u));
    }
    case Reference::value_t::number_float:
      return vp::Value(json.get<double>());
    case Reference::value_t::string:
      return vp::Value(json.get<std::string>());
    case Reference::value_t::array: {
      vp::List list;
      for (const auto& item : json) list.push_back(to_value(item));
      return vp::Value(list);
    }
    case Reference::value_t::object: {
      vp::Map map;
      for (const auto& [key, item] : json.items()) map.set(key, to_value(item));
      return vp::Value(map);
    }
    default:
      return vp::Value();
  }
}

// Models the filter on an already built value. Only top-level keys are tested, so {"a": {"b": 1},
// "b": 2} keeps "a" with its inner "b" and loses the outer one. A value that is not a map passes
// through unchanged.
vp::Value only_members(const vp::Value& whole) {
  const vp::Map* map = whole.if_map();
  if (map == nullptr) return whole;
  vp::Map kept;
  for (const auto& [key, item] : *map) {
    for (std::string_view member : kMembers) {
      if (key == member) kept.set(key, item);
    }
  }
  return vp::Value(kept);
}

// A ValueError counts as a refusal and gives nullopt; any other exception escapes and ends the run
// as a crash.
std::optional<vp::Value> parsed(std::string_view text, bool filtered, bool& too_deep) {
  try {
    return filtered ? vp::parse_json(text, std::span(kMembers)) : vp::parse_json(text);
  } catch (const vp::ValueError& e) {
    // The flag is only ever raised, so one call hitting the bound is enough. It depends on the
    // message wording: if that changes, deeply nested input reaches the reference comparison and
    // traps.
    too_deep =
        too_deep || std::string_view(e.what()).find("nesting deeper") != std::string_view::npos;
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool too_deep = false;
  const std::optional<vp::Value> whole = parsed(text, false, too_deep);
  const std::optional<vp::Value> some = parsed(text, true, too_deep);
  // Runs before the early return below, so the filtered and whole parses must agree even on input
  // the reference is not asked about.
  if (whole.has_value() != some.has_value()) __builtin_trap();
  // A raw NUL and the nesting bound are this library's own rules.
  if (too_deep || text.find('\0') != std::string_view::npos) return 0;
  // With exceptions off, a syntax error comes back as a discarded value.
  const Reference reference = Reference::parse(text.begin(), text.end(), nullptr, false);
  if (reference.is_discarded() != !whole.has_value()) __builtin_trap();
  if (!whole) return 0;
  const vp::Value expected = to_value(reference);
  // Dereferencing some is valid because it was checked above to be present exactly when whole is.
  if (!(*whole == expected) || !(*some == only_members(expected))) __builtin_trap();
  return 0;
}
