/// @file
/// A transparent string hash, so that string-keyed hash maps can be searched
/// with a std::string_view without building a std::string.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "vora_plugin/export.hpp"

namespace vora_plugin::detail {

struct VORA_PLUGIN_EXPORT StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

}  // namespace vora_plugin::detail
