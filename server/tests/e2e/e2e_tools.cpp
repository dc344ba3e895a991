// A test module of agent tools, so that the end-to-end tests can show what the
// host does with a tool's input and output:
//
//   lookup_customer  {"email": "..."} gives the customer of that e-mail address:
//                    {"email": ..., "iban": "...", "phone": "+49 30 7654321"};
//                    refuses anything that is not an e-mail address (a
//                    placeholder, say) with an error that quotes it
//   wait_for_file    {"path": "..."} waits until that file exists (30 s at most),
//                    removes it, and gives {"seen": true} (false when it never came)
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "vora_chat_host/tool_shelf.hpp"
#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/host/module.hpp"
#include "vora_plugin/host/tool.hpp"
#include "vora_plugin/tools/decorators.hpp"

namespace e2e_tools {

namespace vp = vora_plugin;

class LookupCustomerTool : public vp::host::BaseTool, public chat_host::FunctionTool {
 public:
  VORA_CLASS(LookupCustomerTool, "e2e_tools", vp::host::BaseTool)

  std::string name() const override { return "lookup_customer"; }
  std::string description() const override { return "Finds a customer by e-mail address."; }
  vp::Map parameters_schema() const override {
    return vp::Map{{"type", "object"},
                   {"properties", vp::Map{{"email", vp::Map{{"type", "string"}}}}},
                   {"required", vp::List{"email"}},
                   {"additionalProperties", false}};
  }
  vp::Value invoke(const vp::Map& input) override {
    const std::string email = input.at("email").as_string();
    if (email.empty() || email.front() == '<' || email.find('@') == std::string::npos) {
      throw vp::ValueError("`" + email + "` is not an e-mail address");
    }
    return vp::Map{
        {"email", email}, {"iban", "GB82 WEST 1234 5698 7654 32"}, {"phone", "+49 30 7654321"}};
  }
};

class WaitForFileTool : public vp::host::BaseTool, public chat_host::FunctionTool {
 public:
  VORA_CLASS(WaitForFileTool, "e2e_tools", vp::host::BaseTool)

  std::string name() const override { return "wait_for_file"; }
  std::string description() const override { return "Waits until a file exists."; }
  vp::Map parameters_schema() const override {
    return vp::Map{{"type", "object"},
                   {"properties", vp::Map{{"path", vp::Map{{"type", "string"}}}}},
                   {"required", vp::List{"path"}},
                   {"additionalProperties", false}};
  }
  vp::Value invoke(const vp::Map& input) override {
    const std::filesystem::path path = input.at("path").as_string();
    std::error_code ec;
    for (int i = 0; i < 3000 && !std::filesystem::exists(path, ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool seen = std::filesystem::remove(path, ec);
    return vp::Map{{"seen", seen}};
  }
};

VORA_TOOL_PLUGIN(LookupCustomerTool, "1.0.0");
VORA_TOOL_PLUGIN(WaitForFileTool, "1.0.0");

VORA_PLUGIN_MODULE("e2e_tools", "1.0.0") {
  module.add_tool<LookupCustomerTool>();
  module.add_tool<WaitForFileTool>();
}

}  // namespace e2e_tools
