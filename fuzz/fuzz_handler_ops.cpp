// libFuzzer target: bytes read as a program of interleaved handler operations
// (see handler_ops_program.hpp), with the registry invariants checked after
// every step.
#include <cstddef>
#include <cstdint>

#include "handler_ops_program.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vora_plugin::fuzzing::run_handler_ops_program(data, size);
  return 0;
}
