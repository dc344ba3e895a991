// Uses the installed library through its public headers only.
#include <iostream>
#include <vora_plugin/core/json.hpp>
#include <vora_plugin/core/value.hpp>

int main() {
  vora_plugin::Value v = vora_plugin::parse_json(R"({"chatbots": {}, "user_chatbots": {}})");
  if (!v.is_map() || v.as_map().size() != 2) return 1;
  std::cout << "consumer: ok\n";
  return 0;
}
