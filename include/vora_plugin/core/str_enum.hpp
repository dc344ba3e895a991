/// @file
/// String enumerations: C++ enums whose members are strings.
///
/// A member compares equal to its value and prints as it; a text converts to a
/// member by its exact value only (not the member name, not another case).
///
/// @code
///   enum class SearchType { NORMAL, SMART, WEB };
///   template <> struct StrEnumTraits<SearchType> {
///     static constexpr std::string_view name = "SearchType";
///     static constexpr std::array members{std::pair{SearchType::NORMAL,
///     std::string_view("normal")},
///                                         ...};
///   };
///
///   enum_value(SearchType::WEB) == "web";  SearchType::WEB == "web";
///   enum_from_value<SearchType>("web") == SearchType::WEB;  // "WEB" throws ValueError
/// @endcode
///
/// The comparison and stream operators are found by argument-dependent lookup for
/// enums declared in namespace vora_plugin; elsewhere, bring them in with
/// `using vora_plugin::operator==;`.
#pragma once

#include <concepts>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "vora_plugin/core/errors.hpp"

namespace vora_plugin {

template <class E>
struct StrEnumTraits;

template <class E>
concept StrEnumType = std::is_enum_v<E> && requires {
  { StrEnumTraits<E>::name } -> std::convertible_to<std::string_view>;
  StrEnumTraits<E>::members.size();
};

/// The member's value.
template <StrEnumType E>
constexpr std::string_view enum_value(E member) noexcept {
  for (const auto& [m, value] : StrEnumTraits<E>::members) {
    if (m == member) return value;
  }
  return {};
}

/// The member whose value is exactly `text`, if any.
template <StrEnumType E>
constexpr std::optional<E> enum_try_from_value(std::string_view text) noexcept {
  for (const auto& [m, value] : StrEnumTraits<E>::members) {
    if (value == text) return m;
  }
  return std::nullopt;
}

/// The values as a message lists them: "'normal', 'smart' or 'web'".
template <StrEnumType E>
std::string enum_choices() {
  std::string out;
  const auto& members = StrEnumTraits<E>::members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += i + 1 == members.size() ? " or " : ", ";
    out += '\'';
    out += members[i].second;
    out += '\'';
  }
  return out;
}

/// The member whose value is exactly `text`; throws ValueError otherwise. The
/// message lists the valid values and does not repeat the input.
template <StrEnumType E>
E enum_from_value(std::string_view text) {
  if (auto member = enum_try_from_value<E>(text)) return *member;
  throw ValueError("not a valid " + std::string(StrEnumTraits<E>::name) + ": expected " +
                   enum_choices<E>());
}

template <StrEnumType E>
constexpr bool operator==(E member, std::string_view text) noexcept {
  return enum_value(member) == text;
}

template <StrEnumType E>
std::ostream& operator<<(std::ostream& out, E member) {
  return out << enum_value(member);
}

template <StrEnumType E>
std::string to_string(E member) {
  return std::string(enum_value(member));
}

}  // namespace vora_plugin
