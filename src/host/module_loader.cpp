/*
 * Loads plugin modules from shared objects, refuses those built incompatibly with this host and
 * collects the classes they register. open() maps the object, asks its entry point for a header,
 * has check() compare that header with the host, and only then lets the module fill a descriptor.
 * The result stays apart from the loader's own state until keep() adds it to modules_, the list in
 * which later open() calls look for clashing plugin names. A refused module ends in fail(), which
 * throws ModuleLoadError with the path and the reason.
 */
#include "vora_plugin/host/module_loader.hpp"

#include <dlfcn.h>

#include <boost/version.hpp>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "vora_plugin/core/trace.hpp"

namespace vora_plugin::host {

namespace {

// The name a plugin class is offered under: its "name" attribute (the pipeline
// type of a pipeline-builder plugin), or the class name when it sets none.
std::string offered_name(const Class& cls) {
  // A "name" attribute that is not a string is passed over, and the class name is used.
  const Value* name = cls.find_attr("name");
  return name != nullptr && name->is_string() ? name->as_string() : cls.name();
}

// "major.minor" of a version text.
std::string_view major_minor(std::string_view version) {
  const auto first = version.find('.');
  if (first == std::string_view::npos) return version;
  const auto second = version.find('.', first + 1);
  // "1.4.2" gives "1.4"; with no second dot the count is npos, so "1.4" comes back whole.
  return version.substr(0, second);
}

// "1.81.0" of a BOOST_VERSION.
std::string boost_text(std::uint32_t version) {
  // For 108100: 108100 / 100000 is 1, 1081 % 1000 is 81 and 108100 % 100 is 0.
  return std::to_string(version / 100000) + "." + std::to_string(version / 100 % 1000) + "." +
         std::to_string(version % 100);
}

std::string api_text(std::string_view name, std::uint32_t major, std::uint32_t minor) {
  // Appended piece by piece: GCC 12's -Wrestrict misreads `"`" + std::string`
  // at -O2 and fails the release build.
  std::string text = "`";
  text += name;
  text += "` ";
  text += std::to_string(major);
  text += '.';
  text += std::to_string(minor);
  return text;
}

// Header fields and dlerror() are plain C pointers that may be null, and building a string_view
// from null is undefined.
std::string_view text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

ModuleLoader::ModuleLoader(const HostApi& offered)
    : host_api_name_(text_or_empty(offered.name)),
      host_api_major_(offered.major),
      host_api_minor_(offered.minor) {
  // check() reads an empty host_api_name_ as "this host offers no plugin API", so an offer with a
  // null or empty name is refused here.
  if (host_api_name_.empty()) {
    throw std::invalid_argument(
        "a module loader's host API needs a name: construct the loader without one when the host "
        "offers no plugin API");
  }
}

void ModuleDescriptor::add(ModuleClass::Kind kind, const Class& cls,
                           std::function<std::shared_ptr<HostObject>()> factory) {
  classes_.push_back({kind, cls, std::move(factory)});
}

// Never returns normally. Callers depend on that: open() uses the entry point and the header right
// after the tests that call this.
void ModuleLoader::fail(const std::filesystem::path& path, const std::string& reason) {
  throw ModuleLoadError("cannot load module `" + path.string() + "`: " + reason);
}

ModuleLoader::Opened ModuleLoader::open(const std::filesystem::path& path) const {
  std::error_code ec;
  // With the error_code overload a failed lookup yields false instead of throwing, so a directory
  // or an unreadable parent is also reported as "no such file".
  if (!std::filesystem::is_regular_file(path, ec)) fail(path, "no such file");

  // Never closed: code of the module may run as long as the process does.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves undefined symbols during dlopen, so a missing function is reported here and
  // not at its first call.
  if (handle == nullptr) {
    // Copied at once, because the text dlerror() returns may be overwritten by the next dl call.
    const std::string why(text_or_empty(dlerror()));
    std::string reason =
        "not a loadable shared object (" + (why.empty() ? "unknown error" : why) + ")";
    // The module boundary's symbols carry the major.minor (module.hpp), so a
    // module of another vora_plugin fails here before its header is read.
    if (why.find("undefined symbol") != std::string::npos &&
        why.find("11vora_plugin") != std::string::npos) {
      // The mangled form of a namespace puts its length before its name, hence the 11. The hint is
      // added only when the message mentions such a symbol.
      reason += ": it needs a symbol that vora_plugin " VORA_PLUGIN_VERSION
                " lacks; rebuild it against vora_plugin " VORA_PLUGIN_VERSION;
    }
    fail(path, reason);
  }
  using Entry = const ModuleHeader* (*)();
  void* symbol = dlsym(handle, kModuleEntryPoint);
  if (symbol == nullptr) {
    fail(path, std::string("it has no entry point `") + kModuleEntryPoint +
                   "`: it is not a vora_plugin module (declare one with VORA_PLUGIN_MODULE)");
  }
  const ModuleHeader* header = reinterpret_cast<Entry>(symbol)();
  if (header == nullptr || header->magic != kModuleMagic) {
    fail(path, "its entry point does not describe a vora_plugin module");
  }
  // Must precede describe(), which hands a C++ object across the boundary: both sides have to
  // agree on its layout first.
  check(path, *header);

  Opened opened;
  opened.module.path = path;
  opened.module.name = header->module_name ? header->module_name : "";
  opened.module.version = header->module_version ? header->module_version : "";
  // Whatever the module throws while registering leaves as a ModuleLoadError.
  try {
    header->describe(opened.descriptor);
  } catch (...) {
    fail(path, "it failed to register its classes: " + error_message(std::current_exception()));
  }

  opened.module.offered = opened.descriptor.classes();
  for (const ModuleClass& offered : opened.descriptor.classes()) {
    // Tools keep their whole entry, factory included, and skip the name tests below, which cover
    // plugins only.
    if (offered.kind == ModuleClass::Kind::tool) {
      opened.module.tools.push_back(offered);
      continue;
    }
    const std::string name = offered_name(offered.cls);
    // The class is added after this loop, so it meets only earlier ones. An attribute "qa" clashes
    // with a class named "qa" that sets no name.
    for (const Class& earlier : opened.module.plugins) {
      if (offered_name(earlier) == name) fail(path, "it offers the plugin `" + name + "` twice");
    }
    // Only modules passed to keep() are compared; one opened but not yet kept is not seen here.
    for (const LoadedModule& other : modules_) {
      for (const Class& theirs : other.plugins) {
        if (offered_name(theirs) == name) {
          fail(path, "it offers the plugin `" + name + "`, which module `" + other.path.string() +
                         "` already offers");
        }
      }
    }
    opened.module.plugins.push_back(offered.cls);
  }
  return opened;
}

void ModuleLoader::check(const std::filesystem::path& path, const ModuleHeader& header) const {
  // Every header version starts with the magic, its version and the library version.
  const std::string built_with(text_or_empty(header.library_version));
  // Comes before the later fields are read, since their layout may differ in another header
  // version.
  if (header.header_version != kModuleHeaderVersion) {
    const std::string which =
        "it was built against vora_plugin " + built_with + " with a module header of version " +
        std::to_string(header.header_version) + ", this host reads version " +
        std::to_string(kModuleHeaderVersion) + " (vora_plugin " + VORA_PLUGIN_VERSION + ")";
    fail(path, which + (header.header_version < kModuleHeaderVersion
                            ? ": rebuild it against vora_plugin " VORA_PLUGIN_VERSION
                            : ": load it in a host of its own vora_plugin, or rebuild it against "
                              "vora_plugin " VORA_PLUGIN_VERSION));
  }
  // Patch releases may differ: 1.4.2 matches 1.4.9 but not 1.5.0.
  if (major_minor(built_with) != major_minor(VORA_PLUGIN_VERSION)) {
    fail(path, "it was built against vora_plugin " + built_with + ", this host uses " +
                   VORA_PLUGIN_VERSION + ": rebuild it against " + VORA_PLUGIN_VERSION);
  }
  const std::string_view abi = text_or_empty(header.abi_tag);
  if (abi != VORA_PLUGIN_ABI_TAG) {
    fail(path, "it was built for the ABI `" + std::string(abi) + "`, this host uses `" +
                   VORA_PLUGIN_ABI_TAG +
                   "`: rebuild it with the compiler and standard library "
                   "of vora_plugin's build");
  }
  // Compares the full number, so even a different Boost patch level is refused.
  if (header.boost_version != BOOST_VERSION) {
    fail(path, "it was built with Boost " + boost_text(header.boost_version) +
                   ", this host uses Boost " + boost_text(BOOST_VERSION) +
                   ": rebuild it with Boost " + boost_text(BOOST_VERSION));
  }

  const std::string_view api = text_or_empty(header.host_api.name);
  // A module that names no host API passes on any host, whatever its major and minor say.
  if (api.empty()) return;
  const std::string wanted = api_text(api, header.host_api.major, header.host_api.minor);
  if (host_api_name_.empty()) {
    fail(path, "it was built against the host plugin API " + wanted +
                   ", this host offers no plugin API: load it in a host that offers " + wanted);
  }
  const std::string offered = api_text(host_api_name_, host_api_major_, host_api_minor_);
  if (api != host_api_name_ || header.host_api.major != host_api_major_) {
    fail(path, "it was built against the host plugin API " + wanted + ", this host offers " +
                   offered + ": rebuild it against " + offered);
  }
  // The minor may be lower than the host's but not higher: a host offering 2.3 takes modules built
  // for 2.0 to 2.3 and refuses 2.4.
  if (header.host_api.minor > host_api_minor_) {
    fail(path, "it was built against the host plugin API " + wanted + ", this host offers " +
                   offered + ": load it in a host that offers " + wanted +
                   " or later, or rebuild it against " + offered);
  }
}

// Does no checking of its own. Only the module part is stored; the descriptor goes away with
// `opened`.
const LoadedModule& ModuleLoader::keep(Opened opened) {
  modules_.push_back(std::move(opened.module));
  return modules_.back();
}

}  // namespace vora_plugin::host
