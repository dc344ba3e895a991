// Modules that a host must refuse, one per way to be wrong; FAULT picks which
// one this build is.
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
#elif FAULT == 2                // registration fails
VORA_PLUGIN_MODULE("throwing", "1.0.0") { throw std::runtime_error("its licence has expired"); }
#elif FAULT == 3 || FAULT == 4  // built against another library version, or for another ABI
namespace {
void describe(host::ModuleDescriptor& module) { module.add_plugin<OtherGreetingPlugin>(); }
}  // namespace
extern "C" __attribute__((visibility("default"))) const host::ModuleHeader*
vora_plugin_module_entry() {
#if FAULT == 3
  static const host::ModuleHeader header{host::kModuleMagic,
                                         host::kModuleHeaderVersion,
                                         "9.9.0",
                                         VORA_PLUGIN_ABI_TAG,
                                         "future",
                                         "1.0.0",
                                         &describe};
#else
  static const host::ModuleHeader header{host::kModuleMagic,
                                         host::kModuleHeaderVersion,
                                         VORA_PLUGIN_VERSION,
                                         "msvc;cxx11abi=0",
                                         "foreign",
                                         "1.0.0",
                                         &describe};
#endif
  return &header;
}
#elif FAULT == 5  // a shared library with no entry point
extern "C" __attribute__((visibility("default"))) int not_a_module() { return 0; }
#endif

}  // namespace faulty
