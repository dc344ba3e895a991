/// @file
/// Model records: plain C++ structs with a declared field table.
///
/// A record type declares, next to its members, a `Schema` that names each
/// field, the member that holds it, and whether it is required or its default:
///
/// @code
///   struct Greeting {
///     std::string text;
///     std::int64_t repeat = 1;
///     static const vora_plugin::Schema<Greeting>& schema() {
///       static const auto s = vora_plugin::Schema<Greeting>("Greeting", "demo.records")
///                                 .field("text", &Greeting::text)
///                                 .field("repeat", &Greeting::repeat, 1);
///       return s;
///     }
///   };
///
///   auto g = model_validate<Greeting>(Map{{"text", "hi"}});   // throws ValidationError
///   Map dumped = model_dump(g);                               // {"text": "hi", "repeat": 1}
/// @endcode
///
/// Guarantees:
/// - Building validates every field and reports every failing one in a single
///   ValidationError; no record is made when any field fails.
/// - Types are strict: a string is not an integer, a boolean is not an integer;
///   an integer is accepted where a double is declared. Inputs that are not
///   fields are ignored.
/// - A derived record (`.extends<Base>()`) lists the base's fields first. It
///   defaults them all from one base object (`.extends<Base>({.field = ...})`)
///   or one at a time by member (`.default_for(&Base::field, value)`); either
///   way the member names the field, so the two cannot disagree.
/// - Host-object fields (`std::shared_ptr<T>`, T a HostObject) are checked by
///   dynamic type only and need `static constexpr ConfigDict model_config{.arbitrary_types_allowed
///   = true}`.
/// - `model_dump` gives a new map in declaration order; maps and lists held by
///   the record are shared, not copied.
#pragma once

#include "vora_plugin/core/record_field.hpp"
#include "vora_plugin/core/record_schema.hpp"
#include "vora_plugin/core/value.hpp"

namespace vora_plugin {

/// Builds a record of type R from a map of named fields; throws ValidationError.
template <class R>
R model_validate(const Map& input) {
  return R::schema().build(input);
}

/// The record's fields as a new map in declaration order, base fields first.
template <class R>
Map model_dump(const R& record, DumpOptions options = {}) {
  return R::schema().dump(record, options);
}

/// The class handle of record type R.
template <class R>
const Class& record_class() {
  return R::schema().record_class();
}

}  // namespace vora_plugin
