// A module built against a host's plugin API: it includes the API's header
// and declares itself as every module does.
#include "modules/test_host_api.hpp"
#include "vora_plugin/host/tool.hpp"

namespace host_api {

using namespace vora_plugin;

class EchoTool : public host::BaseTool {
 public:
  VORA_CLASS(EchoTool, "host_api", host::BaseTool)
  std::string name() const override { return "echo"; }
  std::string description() const override { return "Gives its text back"; }
  Value invoke(const Map& input) override { return input.get("text"); }
};

VORA_PLUGIN_MODULE("host_api", "1.0.0") { module.add_tool<EchoTool>(); }

}  // namespace host_api
