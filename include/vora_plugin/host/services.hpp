// A map from service type to service object: what a plugin handler offers the
// plugins it drives, keyed by the C++ type of each service.
#pragma once

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace vora_plugin::host {

class ServiceMap {
 public:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> service;
  };

  // Adds (or replaces in place) the service offered under type T.
  template <class T>
  void add(std::shared_ptr<T> service) {
    const std::type_index type(typeid(T));
    for (auto& entry : entries_) {
      if (entry.type == type) {
        entry.service = std::move(service);
        return;
      }
    }
    entries_.push_back({type, std::shared_ptr<void>(std::move(service))});
  }

  // The service offered under type T, or null when there is none.
  template <class T>
  std::shared_ptr<T> get() const {
    for (const auto& entry : entries_) {
      if (entry.type == std::type_index(typeid(T)))
        return std::static_pointer_cast<T>(entry.service);
    }
    return nullptr;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  // Entries in the order they were added.
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace vora_plugin::host
