/// @file
/// What bounds the reading of one HTTP message beyond the parser's own header
/// and body limits: the server reads its clients' requests with it, and a
/// module that calls a model server its answers.
///
/// Beast's parser takes a chunk header line, or the whole trailer, only once
/// it is entirely in the read buffer, so a buffer with a maximum size bounds
/// both: a longer one fails the read with http::error::buffer_overflow. The
/// chunk extensions of one message are bounded in total by a budget.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>

#include "vora_chat_host/version.hpp"

namespace chat_host {
VORA_CHAT_HOST_API_BEGIN

/// Room in a read buffer beyond a full header, which a chunk header line or
/// the trailer must fit in.
inline constexpr std::size_t kReadBufferSlack = 4 * 1024;

/// The maximum size of the read buffer (beast::flat_buffer's max_size) for
/// messages whose header may take up to `header_limit` bytes.
constexpr std::size_t read_buffer_limit(std::size_t header_limit) {
  return header_limit + kReadBufferSlack;
}

/// Counts the chunk extension bytes of one message and fails its parse with
/// http::error::body_limit once they pass `limit`; exceeded() then tells that
/// failure from a body over its limit. Give it to the parser's
/// on_chunk_header, which keeps a reference: it must outlive the parser's reads.
class ChunkExtensionBudget {
 public:
  explicit ChunkExtensionBudget(std::size_t limit) : limit_(limit) {}
  ChunkExtensionBudget(const ChunkExtensionBudget&) = delete;
  ChunkExtensionBudget& operator=(const ChunkExtensionBudget&) = delete;

  void operator()(std::uint64_t, boost::beast::string_view extensions,
                  boost::beast::error_code& ec) {
    used_ += extensions.size();
    if (used_ > limit_) {
      exceeded_ = true;
      ec = boost::beast::http::error::body_limit;
    }
  }

  std::size_t limit() const noexcept { return limit_; }
  bool exceeded() const noexcept { return exceeded_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  bool exceeded_ = false;
};

VORA_CHAT_HOST_API_END
}  // namespace chat_host
