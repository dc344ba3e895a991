// libFuzzer target: JSON text -> AppConfig -> PipelineHandler construction ->
// the four configuration look-ups for every chatbot id.
#include <cstddef>
#include <cstdint>

#include "app_config_program.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vora_plugin::fuzzing::run_app_config_program(data, size);
  return 0;
}
