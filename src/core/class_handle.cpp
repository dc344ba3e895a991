/*
 * Implements class handles over a shared ClassData record. Copies of a handle point at the same
 * record, so an attribute set through one is seen through the others. Inheritance is a chain of
 * base handles that lookups walk upwards, and identity is the record's address, not the name.
 */
#include "vora_plugin/core/class_handle.hpp"

#include <functional>

#include "vora_plugin/core/value.hpp"

namespace vora_plugin {

namespace detail {
struct ClassData {
  std::string name;
  std::string module;
  std::optional<Class> base;
  const RecordOps* record_ops = nullptr;
  const std::type_info* cpp_type = nullptr;
  Map attributes;
};
}  // namespace detail

Class Class::make(std::string name, std::string module, std::optional<Class> base,
                  const RecordOps* record_ops, const std::type_info* cpp_type) {
  auto data = std::make_shared<detail::ClassData>();
  data->name = std::move(name);
  data->module = std::move(module);
  data->base = std::move(base);
  data->record_ops = record_ops;
  data->cpp_type = cpp_type;
  return Class(std::move(data));
}

const std::string& Class::name() const noexcept { return data_->name; }
const std::string& Class::module() const noexcept { return data_->module; }
std::optional<Class> Class::base() const { return data_->base; }
const RecordOps* Class::record_ops() const noexcept { return data_->record_ops; }
const std::type_info* Class::cpp_type() const noexcept { return data_->cpp_type; }

// A class derives from itself, since the walk starts at its own record. Two classes made with
// equal names stay unrelated.
bool Class::derives_from(const Class& other) const noexcept {
  for (const detail::ClassData* c = data_.get(); c != nullptr;
       c = c->base ? c->base->data_.get() : nullptr) {
    if (c == other.data_.get()) return true;
  }
  return false;
}

// Writes to this class's own record alone: a base's attribute of the same name is hidden, not
// changed.
void Class::set_attr(std::string_view name, Value value) const {
  data_->attributes.set(std::string(name), std::move(value));
}

const Value* Class::find_attr(std::string_view name) const {
  for (const detail::ClassData* c = data_.get(); c != nullptr;
       c = c->base ? c->base->data_.get() : nullptr) {
    if (const Value* value = c->attributes.find(name)) return value;
  }
  return nullptr;
}

Value Class::get_attr(std::string_view name, Value fallback) const {
  // A stored null value counts as found and is returned; the fallback serves only when no class in
  // the chain has the name.
  if (const Value* value = find_attr(name)) return *value;
  return fallback;
}

bool Class::has_own_attr(std::string_view name) const { return data_->attributes.contains(name); }

std::size_t Class::identity_hash() const noexcept { return std::hash<const void*>{}(data_.get()); }

}  // namespace vora_plugin
