/// @file
/// Modules: shared objects that offer plugin and tool classes to a host.
///
/// A module is a shared library built against the shared vora_plugin. Next to
/// its classes it declares, once, what it offers:
///
/// @code
///   VORA_PLUGIN_MODULE("weather", "1.2.0") {
///     module.add_plugin<WeatherPipelinePlugin>();
///     module.add_tool<WeatherTool>();
///   }
/// @endcode
///
/// The macro defines the module's one exported entry point. A host loads the
/// module with `host::ModuleLoader` (module_loader.hpp), which checks that the
/// module was built against this library's version and ABI before it touches
/// anything else of it. Modules stay loaded for the life of the process: a
/// pipeline a module built may still run its code, so a module is never
/// unloaded.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vora_plugin/core/class_handle.hpp"
#include "vora_plugin/core/host_object.hpp"
#include "vora_plugin/export.hpp"
#include "vora_plugin/host/plugin.hpp"
#include "vora_plugin/host/tool.hpp"
#include "vora_plugin/version.hpp"

/// The ABI a module and the library must share: the C++ ABI and standard
/// library, and libstdc++'s string ABI. The library's version is checked apart.
#if defined(__GLIBCXX__)
#define VORA_PLUGIN_DETAIL_STRINGIFY(x) #x
#define VORA_PLUGIN_DETAIL_TO_STRING(x) VORA_PLUGIN_DETAIL_STRINGIFY(x)
#define VORA_PLUGIN_ABI_TAG \
  "itanium;libstdc++;cxx11abi=" VORA_PLUGIN_DETAIL_TO_STRING(_GLIBCXX_USE_CXX11_ABI)
#else
#define VORA_PLUGIN_ABI_TAG "unknown"
#endif

namespace vora_plugin::host {

/// One class a module offers, with the factory that makes its objects.
struct ModuleClass {
  enum class Kind { plugin, tool };
  Kind kind;
  Class cls;
  std::function<std::shared_ptr<HostObject>()> factory;
};

/// What a module offers, filled in by the block of VORA_PLUGIN_MODULE.
class VORA_PLUGIN_EXPORT ModuleDescriptor {
 public:
  /// Offers plugin class P, made with `args` (copied) whenever a host creates one.
  template <class P, class... Args>
  requires std::derived_from<P, Plugin>
  void add_plugin(Args... args) {
    add(ModuleClass::Kind::plugin, class_of<P>(), [... args = std::move(args)] {
      return std::static_pointer_cast<HostObject>(std::make_shared<P>(args...));
    });
  }

  /// Offers agent-tool class T, made with `args` (copied) whenever a host creates one.
  template <class T, class... Args>
  requires std::derived_from<T, BaseTool>
  void add_tool(Args... args) {
    add(ModuleClass::Kind::tool, class_of<T>(), [... args = std::move(args)] {
      return std::static_pointer_cast<HostObject>(std::make_shared<T>(args...));
    });
  }

  /// The classes offered, in the order they were added.
  const std::vector<ModuleClass>& classes() const noexcept { return classes_; }

 private:
  void add(ModuleClass::Kind kind, const Class& cls,
           std::function<std::shared_ptr<HostObject>()> factory) {
    classes_.push_back({kind, cls, std::move(factory)});
  }

  std::vector<ModuleClass> classes_;
};

/// The first thing a module's entry point gives: plain data, read and checked
/// before anything that depends on the C++ ABI is used.
struct ModuleHeader {
  std::uint32_t magic;
  std::uint32_t header_version;
  const char* library_version;  ///< VORA_PLUGIN_VERSION the module was built against
  const char* abi_tag;          ///< VORA_PLUGIN_ABI_TAG the module was built with
  const char* module_name;
  const char* module_version;
  void (*describe)(ModuleDescriptor&);  ///< fills in the classes; may throw
};

inline constexpr std::uint32_t kModuleMagic = 0x61726f76;  // "vora"
inline constexpr std::uint32_t kModuleHeaderVersion = 1;
/// The name of the entry point, `extern "C" const ModuleHeader* vora_plugin_module_entry()`.
inline constexpr const char* kModuleEntryPoint = "vora_plugin_module_entry";

}  // namespace vora_plugin::host

/// Declares the module's name and version and, in the block that follows, the
/// classes it offers (through `module`, a `host::ModuleDescriptor&`). Use it
/// once per module, at namespace scope.
#define VORA_PLUGIN_MODULE(Name, Version)                                                    \
  static void vora_plugin_module_describe(::vora_plugin::host::ModuleDescriptor&);           \
  extern "C" __attribute__((visibility("default"))) const ::vora_plugin::host::ModuleHeader* \
  vora_plugin_module_entry() {                                                               \
    static const ::vora_plugin::host::ModuleHeader header{                                   \
        ::vora_plugin::host::kModuleMagic,                                                   \
        ::vora_plugin::host::kModuleHeaderVersion,                                           \
        VORA_PLUGIN_VERSION,                                                                 \
        VORA_PLUGIN_ABI_TAG,                                                                 \
        Name,                                                                                \
        Version,                                                                             \
        &vora_plugin_module_describe};                                                       \
    return &header;                                                                          \
  }                                                                                          \
  static void vora_plugin_module_describe(                                                   \
      [[maybe_unused]] ::vora_plugin::host::ModuleDescriptor& module)
