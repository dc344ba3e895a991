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
/// module with `host::ModuleLoader` (module_loader.hpp), which reads the
/// module's plain-data `ModuleHeader` and refuses it, naming both sides,
/// unless everything a module and its host share by layout agrees, before it
/// touches anything else of it. Modules stay loaded for the life of the
/// process: a pipeline a module built may still run its code, so a module is
/// never unloaded.
///
/// ## When a module must be rebuilt
///
/// - **vora_plugin.** A module loads into a host whose vora_plugin has the
///   same major.minor as the one it was built against. A patch release
///   (x.y.z to x.y.z+1) changes no layout, virtual table, inline function or
///   signature of a public header, so modules built against any patch of x.y
///   load into a host with any other. A minor or major release may change any
///   of them: its shared library has another SONAME (`libvora_plugin.so.x.y`),
///   its module boundary another inline namespace (`vora_plugin::host::vX_Y`,
///   spelled `vora_plugin::host` all the same), and modules built against an
///   earlier one must be rebuilt.
/// - **The C++ ABI and standard library** (`VORA_PLUGIN_ABI_TAG`) and **Boost**
///   (`BOOST_VERSION`) must be those the library was built with, exactly:
///   strings, containers, Asio's awaitables and executors cross the boundary by
///   layout, and Boost promises no ABI from one release to the next. The tag
///   names the standard library by its release and ABI macros rather than by a
///   hash of its headers: those macros are what its vendor promises
///   compatibility by, and a hash would both refuse a module over a
///   distribution's patch that changes no layout and miss a flag such as
///   `_GLIBCXX_DEBUG`, which changes layouts without touching a header.
/// - **A host's plugin API.** A host that offers modules types of its own (a
///   pipeline base, services) declares its API's name and major.minor once, in
///   its API header, with `VORA_PLUGIN_DECLARE_HOST_API`; every module that
///   includes that header records it without doing anything, and the host's
///   `ModuleLoader` is told what it offers. A minor release of a host API may
///   only add: classes, free functions, non-virtual members, services. It
///   never removes or changes a signature, the layout of a type a module sees,
///   or the virtual table of a class a module derives from or calls; those
///   take a new major. A module loads when its API has the host's name and
///   major and a minor no greater than the host's; a module that records no
///   host API loads into any host.
/// - **The header itself** has a version of its own (`kModuleHeaderVersion`),
///   raised whenever its fields change; a host reads only its own. Its first
///   three fields (`magic`, `header_version`, `library_version`) keep their
///   place in every version, so that a host can still name the library a
///   module of another header version was built against.
///
/// ## What a module exports
///
/// Its entry point, and of its own nothing else: link it with
/// `vora_plugin_module_exports(target)` (CMake, installed with the package).
/// The one-per-process objects of inline code it shares with its host (static
/// members of templates, static locals of inline functions, such as Asio's
/// per-thread call stack and the class handles of this library's classes)
/// stay exported, since the dynamic linker must merge them with the host's;
/// building a module with `-fvisibility=hidden` instead would give it copies
/// of its own, and a module that keeps its own Asio call stack crashes the
/// host's scheduler.
#pragma once

#include <boost/version.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>
#include <version>

#include "vora_plugin/core/class_handle.hpp"
#include "vora_plugin/core/host_object.hpp"
#include "vora_plugin/export.hpp"
#include "vora_plugin/host/plugin.hpp"
#include "vora_plugin/host/tool.hpp"
#include "vora_plugin/version.hpp"

#define VORA_PLUGIN_DETAIL_STRINGIFY(x) #x
#define VORA_PLUGIN_DETAIL_TO_STRING(x) VORA_PLUGIN_DETAIL_STRINGIFY(x)
#if defined(_GLIBCXX_DEBUG)
#define VORA_PLUGIN_DETAIL_STDLIB_MODE ";debug"
#else
#define VORA_PLUGIN_DETAIL_STDLIB_MODE ""
#endif
#if defined(__cpp_exceptions)
#define VORA_PLUGIN_DETAIL_EXCEPTIONS ""
#else
#define VORA_PLUGIN_DETAIL_EXCEPTIONS ";no-exceptions"
#endif
/// The ABI a module and the library must share: the C++ ABI, the standard
/// library with its release and ABI macros, and whether exceptions pass. The
/// library's version and Boost's are checked apart.
#if defined(_LIBCPP_VERSION)
#define VORA_PLUGIN_ABI_TAG                                               \
  "itanium;libc++;abi=" VORA_PLUGIN_DETAIL_TO_STRING(_LIBCPP_ABI_VERSION) \
      VORA_PLUGIN_DETAIL_STDLIB_MODE VORA_PLUGIN_DETAIL_EXCEPTIONS
#elif defined(__GLIBCXX__)
#define VORA_PLUGIN_ABI_TAG                                                               \
  "itanium;libstdc++ " VORA_PLUGIN_DETAIL_TO_STRING(                                      \
      _GLIBCXX_RELEASE) ";cxx11abi=" VORA_PLUGIN_DETAIL_TO_STRING(_GLIBCXX_USE_CXX11_ABI) \
      VORA_PLUGIN_DETAIL_STDLIB_MODE VORA_PLUGIN_DETAIL_EXCEPTIONS
#else
#define VORA_PLUGIN_ABI_TAG "unknown"
#endif

/// @cond internal
namespace vora_plugin::detail {
// Ranks the overloads of `host::declared_host_api`: a host API's (rank 1)
// beats the library's default (rank 0).
template <int N>
struct HostApiRank : HostApiRank<N - 1> {};
template <>
struct HostApiRank<0> {};
}  // namespace vora_plugin::detail
/// @endcond

namespace vora_plugin::host {
inline namespace VORA_PLUGIN_ABI_NAMESPACE {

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
  // Compiled into the library, so that a module that offers a class needs
  // this major.minor's symbol to load at all.
  void add(ModuleClass::Kind kind, const Class& cls,
           std::function<std::shared_ptr<HostObject>()> factory);

  std::vector<ModuleClass> classes_;
};

/// A host's plugin API: the name its headers declare and their major.minor.
/// An empty name is no host API.
struct HostApi {
  const char* name = "";
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

/// The first thing a module's entry point gives: plain data, read and checked
/// before anything that depends on the C++ ABI is used. Made by
/// VORA_PLUGIN_MODULE; its texts live as long as the module (forever).
struct ModuleHeader {
  std::uint32_t magic;           ///< kModuleMagic
  std::uint32_t header_version;  ///< kModuleHeaderVersion of the module's build
  const char* library_version;   ///< VORA_PLUGIN_VERSION the module was built against
  const char* abi_tag;           ///< VORA_PLUGIN_ABI_TAG the module was built with
  std::uint32_t boost_version;   ///< BOOST_VERSION the module was built with
  HostApi host_api;              ///< the host plugin API the module was built against, if any
  const char* module_name;
  const char* module_version;
  void (*describe)(ModuleDescriptor&);  ///< fills in the classes; may throw
};

inline constexpr std::uint32_t kModuleMagic = 0x61726f76;  // "vora"
/// 1: the library version and ABI tag only; 2: also Boost's version and a host API.
inline constexpr std::uint32_t kModuleHeaderVersion = 2;
/// The name of the entry point, `extern "C" const ModuleHeader* vora_plugin_module_entry()`.
inline constexpr const char* kModuleEntryPoint = "vora_plugin_module_entry";

}  // namespace VORA_PLUGIN_ABI_NAMESPACE

/// The host API a module records when it includes no host's API header: none.
/// A host's header adds the better match with VORA_PLUGIN_DECLARE_HOST_API.
constexpr HostApi declared_host_api(::vora_plugin::detail::HostApiRank<0>) noexcept { return {}; }

}  // namespace vora_plugin::host

/// Declares, in a host's plugin API header and at global scope, the API's
/// name and major.minor (unsigned literals): every module whose
/// VORA_PLUGIN_MODULE sees this declaration records them. A translation unit
/// that sees two such declarations does not compile.
#define VORA_PLUGIN_DECLARE_HOST_API(Name, Major, Minor)                                \
  namespace vora_plugin::host {                                                         \
  constexpr HostApi declared_host_api(::vora_plugin::detail::HostApiRank<1>) noexcept { \
    return {Name, Major, Minor};                                                        \
  }                                                                                     \
  }                                                                                     \
  static_assert(true, "VORA_PLUGIN_DECLARE_HOST_API ends with a semicolon")

/// Declares the module's name and version and, in the block that follows, the
/// classes it offers (through `module`, a `host::ModuleDescriptor&`). Use it
/// once per module, at namespace scope, after the headers of the host API it
/// builds against (if any).
#define VORA_PLUGIN_MODULE(Name, Version)                                                    \
  static void vora_plugin_module_describe(::vora_plugin::host::ModuleDescriptor&);           \
  extern "C" __attribute__((visibility("default"))) const ::vora_plugin::host::ModuleHeader* \
  vora_plugin_module_entry() {                                                               \
    static const ::vora_plugin::host::ModuleHeader header{                                   \
        .magic = ::vora_plugin::host::kModuleMagic,                                          \
        .header_version = ::vora_plugin::host::kModuleHeaderVersion,                         \
        .library_version = VORA_PLUGIN_VERSION,                                              \
        .abi_tag = VORA_PLUGIN_ABI_TAG,                                                      \
        .boost_version = BOOST_VERSION,                                                      \
        .host_api =                                                                          \
            ::vora_plugin::host::declared_host_api(::vora_plugin::detail::HostApiRank<1>{}), \
        .module_name = Name,                                                                 \
        .module_version = Version,                                                           \
        .describe = &vora_plugin_module_describe};                                           \
    return &header;                                                                          \
  }                                                                                          \
  static void vora_plugin_module_describe(                                                   \
      [[maybe_unused]] ::vora_plugin::host::ModuleDescriptor& module)
