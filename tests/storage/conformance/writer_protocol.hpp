// What the writer helper writes, so that the test can tell a whole batch.
#pragma once

#include <string>

namespace vora_plugin::storage::testing {

inline constexpr int kBatch = 20;
inline constexpr int kMaxBatches = 100000;
inline constexpr const char* kWriterUser = "writer";

/// The content of message `index` of batch `batch`: a numbered header and
/// padding, so that a batch takes a while to write.
inline std::string batch_content(int batch, int index) {
  return std::to_string(batch) + ":" + std::to_string(index) + ":" + std::string(8192, 'x');
}

}  // namespace vora_plugin::storage::testing
