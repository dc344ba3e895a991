// Modules that a host must refuse, one per way to be wrong; FAULT picks which
// one this build is.
#include <cstdint>
#include <stdexcept>

#include "vora_plugin/host/module.hpp"
#include "vora_plugin/pipeline/pipeline_plugin.hpp"

namespace faulty {

using namespace vora_plugin;

// A plugin whose pipeline type is the greeting module's.
class OtherGreetingPlugin : public PipelineBuilderPlugin<Map, BasePipelinePresetConfig> {
 public:
  VORA_CLASS(OtherGreetingPlugin, "faulty", PipelineBuilderPlugin<Map, BasePipelinePresetConfig>)
  static void define_class_attributes(const Class& cls) {
    cls.set_attr(plugin_attr::name, "greeting");
  }
  Map build_initial_state(const Map& request, const Map&, const Map&) override { return request; }
  boost::asio::awaitable<std::shared_ptr<host::Pipeline>> build(Map) override { co_return nullptr; }
};

#if FAULT == 1  // the same plugin name as another module
VORA_PLUGIN_MODULE("duplicate", "1.0.0") { module.add_plugin<OtherGreetingPlugin>(); }
#elif FAULT == 2  // registration fails
VORA_PLUGIN_MODULE("throwing", "1.0.0") { throw std::runtime_error("its licence has expired"); }
#elif FAULT == 3 || FAULT == 4 || FAULT == 6 || FAULT == 7 || FAULT == 8
// Headers as a module of another build writes them: another library version,
// ABI, Boost version or header version.
namespace {
void describe(host::ModuleDescriptor& module) { module.add_plugin<OtherGreetingPlugin>(); }

// The header of vora_plugin 0.1.0 before Boost's version and a host API were recorded.
struct ModuleHeaderV1 {
  std::uint32_t magic;
  std::uint32_t header_version;
  const char* library_version;
  const char* abi_tag;
  const char* module_name;
  const char* module_version;
  void (*describe)(host::ModuleDescriptor&);
};

constexpr host::ModuleHeader this_build(const char* name) {
  return {.magic = host::kModuleMagic,
          .header_version = host::kModuleHeaderVersion,
          .library_version = VORA_PLUGIN_VERSION,
          .abi_tag = VORA_PLUGIN_ABI_TAG,
          .boost_version = BOOST_VERSION,
          .host_api = {},
          .module_name = name,
          .module_version = "1.0.0",
          .describe = &describe};
}
}  // namespace

extern "C" __attribute__((visibility("default"))) const host::ModuleHeader*
vora_plugin_module_entry() {
#if FAULT == 3
  static const host::ModuleHeader header = [] {
    host::ModuleHeader h = this_build("future");
    h.library_version = "9.9.0";
    return h;
  }();
#elif FAULT == 4
  static const host::ModuleHeader header = [] {
    host::ModuleHeader h = this_build("foreign");
    h.abi_tag = "msvc;cxx11abi=0";
    return h;
  }();
#elif FAULT == 6
  static const host::ModuleHeader header = [] {
    host::ModuleHeader h = this_build("older_boost");
    h.boost_version = 107900;
    return h;
  }();
#elif FAULT == 7
  static const ModuleHeaderV1 v1{host::kModuleMagic, 1,       "0.1.0",  VORA_PLUGIN_ABI_TAG,
                                 "old_header",       "1.0.0", &describe};
  static const auto& header = *reinterpret_cast<const host::ModuleHeader*>(&v1);
#else
  static const host::ModuleHeader header = [] {
    host::ModuleHeader h = this_build("new_header");
    h.header_version = host::kModuleHeaderVersion + 1;
    h.library_version = "0.9.0";
    return h;
  }();
#endif
  return &header;
}
#elif FAULT == 5  // a shared library with no entry point
extern "C" __attribute__((visibility("default"))) int not_a_module() { return 0; }
#elif FAULT == 9  // built against the module boundary of another major.minor
}  // namespace faulty
namespace vora_plugin::host::v9_9 {
struct ModuleDescriptor {
  void add(int kind);  // what that library would define
};
}  // namespace vora_plugin::host::v9_9
namespace faulty {
VORA_PLUGIN_MODULE("skewed", "1.0.0") {
  vora_plugin::host::v9_9::ModuleDescriptor other;
  other.add(0);
}
#endif

}  // namespace faulty
