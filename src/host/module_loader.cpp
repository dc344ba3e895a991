/*
 * Opens a shared object as a plugin module in two steps: `open` checks it and collects what it
 * registers, and `keep` adds the result to `modules_`. The checks run from the outside in: the
 * header's magic and format version come before its other fields are read, and the library version
 * and ABI tag before `describe` fills a C++ object of this host. A failed check ends in `fail`,
 * which throws ModuleLoadError. Name clashes are looked for among modules already kept, so keep
 * one module before opening the next.
 */
#include "vora_plugin/host/module_loader.hpp"

#include <dlfcn.h>

#include <exception>
#include <string_view>
#include <system_error>

#include "vora_plugin/core/trace.hpp"

namespace vora_plugin::host {

namespace {

// The name a plugin class is offered under: its "name" attribute (the pipeline
// type of a pipeline-builder plugin), or the class name when it sets none.
std::string offered_name(const Class& cls) {
  const Value* name = cls.find_attr("name");
  return name != nullptr && name->is_string() ? name->as_string() : cls.name();
}

// "major.minor" of a version text.
std::string_view major_minor(std::string_view version) {
  // The cut falls at the second dot: "1.4.2" gives "1.4". With one dot, `second` is npos and the
  // whole text stays.
  const auto first = version.find('.');
  if (first == std::string_view::npos) return version;
  const auto second = version.find('.', first + 1);
  return version.substr(0, second);
}

}  // namespace

void ModuleLoader::fail(const std::filesystem::path& path, const std::string& reason) {
  throw ModuleLoadError("cannot load module `" + path.string() + "`: " + reason);
}

ModuleLoader::Opened ModuleLoader::open(const std::filesystem::path& path) const {
  std::error_code ec;
  // With `ec` passed, a path that cannot be examined is reported as missing instead of throwing
  // filesystem_error.
  if (!std::filesystem::is_regular_file(path, ec)) fail(path, "no such file");

  // Never closed: code of the module may run as long as the process does.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears the error as it returns it, so it is called once and the result kept.
    const char* why = dlerror();
    fail(path, std::string("not a loadable shared object (") + (why ? why : "unknown error") + ")");
  }
  using Entry = const ModuleHeader* (*)();
  void* symbol = dlsym(handle, kModuleEntryPoint);
  if (symbol == nullptr) {
    fail(path, std::string("it has no entry point `") + kModuleEntryPoint +
                   "`: it is not a vora_plugin module (declare one with VORA_PLUGIN_MODULE)");
  }
  const ModuleHeader* header = reinterpret_cast<Entry>(symbol)();
  if (header == nullptr || header->magic != kModuleMagic ||
      header->header_version != kModuleHeaderVersion) {
    fail(path, "its entry point does not describe a vora_plugin module of this format");
  }
  const std::string_view built_with = header->library_version ? header->library_version : "";
  // Patch releases may differ: 1.4.2 and 1.4.9 both reduce to 1.4. A null version reads as empty
  // text.
  if (major_minor(built_with) != major_minor(VORA_PLUGIN_VERSION)) {
    fail(path, "it was built against vora_plugin " + std::string(built_with) + ", this host uses " +
                   VORA_PLUGIN_VERSION + ": rebuild it against " + VORA_PLUGIN_VERSION);
  }
  const std::string_view abi = header->abi_tag ? header->abi_tag : "";
  if (abi != VORA_PLUGIN_ABI_TAG) {
    fail(path, "it was built for the ABI `" + std::string(abi) + "`, this host uses `" +
                   VORA_PLUGIN_ABI_TAG + "`");
  }

  Opened opened;
  opened.module.path = path;
  opened.module.name = header->module_name ? header->module_name : "";
  opened.module.version = header->module_version ? header->module_version : "";
  // Whatever the module throws while registering leaves here as a ModuleLoadError that names its
  // path.
  try {
    header->describe(opened.descriptor);
  } catch (...) {
    fail(path, "it failed to register its classes: " + error_message(std::current_exception()));
  }

  opened.module.offered = opened.descriptor.classes();
  for (const ModuleClass& offered : opened.descriptor.classes()) {
    if (offered.kind == ModuleClass::Kind::tool) {
      opened.module.tools.push_back(offered);
      continue;
    }
    const std::string name = offered_name(offered.cls);
    // Offered names are compared, not class names, so two different classes with the same "name"
    // attribute clash. Tools skipped this check above.
    for (const Class& earlier : opened.module.plugins) {
      if (offered_name(earlier) == name) fail(path, "it offers the plugin `" + name + "` twice");
    }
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

const LoadedModule& ModuleLoader::keep(Opened opened) {
  modules_.push_back(std::move(opened.module));
  return modules_.back();
}

}  // namespace vora_plugin::host
