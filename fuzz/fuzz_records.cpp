// libFuzzer target: JSON text -> the preset base record, a derived preset
// with defaults, and build_additional_runtime_config of a plugin with an
// additional configuration class.
#include <cstddef>
#include <cstdint>

#include "records_program.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vora_plugin::fuzzing::run_records_program(data, size);
  return 0;
}
