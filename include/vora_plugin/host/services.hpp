/// @file
/// A map from service type to service object: what a plugin handler offers the
/// plugins it drives, keyed by the C++ type of each service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "vora_plugin/core/detail/insertion_ordered_map.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/core/trace.hpp"
#include "vora_plugin/export.hpp"

namespace vora_plugin::host {

class VORA_PLUGIN_EXPORT ServiceMap {
 public:
  struct Service {
    std::shared_ptr<void> object;  ///< never written through when `read_only`
    bool read_only = false;
  };
  /// The service type, without `const`, and the service.
  using Entry = std::pair<std::type_index, Service>;

  /// Adds (or replaces in place) the service offered under type T. A service
  /// added as `std::shared_ptr<const T>` is read-only: plugins get it only as
  /// `get<const T>()`.
  template <class T>
  void add(std::shared_ptr<T> service) {
    using Plain = std::remove_const_t<T>;
    const std::type_index type(typeid(Plain));
    constexpr bool read_only = std::is_const_v<T>;
    entries_.set(type, Service{std::const_pointer_cast<Plain>(std::move(service)), read_only});
  }

  /// Adds (or replaces in place) an entry as `entries()` gives it.
  void set(const std::type_index& type, Service service) { entries_.set(type, std::move(service)); }

  /// The service offered under type T, or null when there is none. Asking for a
  /// writable T (`get<AppConfig>()`) of a read-only service throws TypeError.
  template <class T>
  std::shared_ptr<T> get() const {
    using Plain = std::remove_const_t<T>;
    const Service* service = entries_.find(std::type_index(typeid(Plain)));
    if (service == nullptr) return nullptr;
    if constexpr (!std::is_const_v<T>) {
      if (service->read_only) {
        throw TypeError("the service " + type_name(typeid(Plain)) +
                        " is read-only: ask for it as `const " + type_name(typeid(Plain)) + "`");
      }
    }
    return std::static_pointer_cast<Plain>(service->object);
  }

  std::size_t size() const noexcept { return entries_.size(); }
  /// Entries in the order they were added.
  const std::vector<Entry>& entries() const noexcept { return entries_.entries(); }

 private:
  detail::InsertionOrderedMap<std::type_index, Service, std::hash<std::type_index>> entries_;
};

}  // namespace vora_plugin::host
