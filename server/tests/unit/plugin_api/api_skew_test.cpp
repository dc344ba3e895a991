// A module built against another minor version of the plugin API does not
// load: its declarations name the API's inline namespace of that version,
// which this library does not have, so loading fails before any of its code
// runs rather than at a call.
#include <gtest/gtest.h>

#include <string>

#include "vora_chat_host/version.hpp"
#include "vora_plugin/host/module_loader.hpp"

namespace {

namespace vh = vora_plugin::host;

TEST(PluginApiVersion, ModuleOfThisVersionLoads) {
  vh::ModuleLoader loader{chat_host::kPluginApi};
  const vh::LoadedModule& module = loader.load_unregistered(CURRENT_API_MODULE);
  EXPECT_EQ(module.name, "skew_current");
  ASSERT_EQ(module.plugins.size(), 1u);
}

TEST(PluginApiVersion, ModuleOfTheNextMinorVersionIsRefusedAtLoad) {
  vh::ModuleLoader loader{chat_host::kPluginApi};
  try {
    loader.load_unregistered(NEXT_MINOR_API_MODULE);
    FAIL() << "a module built against the next minor version of the plugin API loaded";
  } catch (const vh::ModuleLoadError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("not a loadable shared object"), std::string::npos) << message;
    // The symbol it misses is of the other version's namespace.
    EXPECT_NE(message.find(NEXT_MINOR_API_NAMESPACE), std::string::npos) << message;
  }
  EXPECT_TRUE(loader.modules().empty());
}

}  // namespace
