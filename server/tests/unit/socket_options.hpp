// Socket options of this process's own TCP connections, looked up by their
// addresses: a test that holds one end of a connection finds the other end,
// which code under test opened in the same process, among /proc/self/fd.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace chat_host::testing {

/// What `read(fd)` (an optional) says of the socket of this process whose
/// local address is `local` and whose peer is `peer`; none when no such
/// socket is open.
template <class Read>
auto with_socket_of(const boost::asio::ip::tcp::endpoint& local,
                    const boost::asio::ip::tcp::endpoint& peer, Read read) -> decltype(read(0)) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return std::nullopt;
  decltype(read(0)) found;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    struct stat status {};
    if (::fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    boost::asio::ip::tcp::endpoint mine;
    boost::asio::ip::tcp::endpoint theirs;
    socklen_t mine_size = static_cast<socklen_t>(mine.capacity());
    socklen_t theirs_size = static_cast<socklen_t>(theirs.capacity());
    if (::getsockname(static_cast<int>(fd), mine.data(), &mine_size) != 0 ||
        ::getpeername(static_cast<int>(fd), theirs.data(), &theirs_size) != 0) {
      continue;
    }
    mine.resize(mine_size);
    theirs.resize(theirs_size);
    if (mine != local || theirs != peer) continue;
    found = read(static_cast<int>(fd));
    break;
  }
  ::closedir(folder);
  return found;
}

/// The TCP_NODELAY setting of the socket of this process whose local address
/// is `local` and whose peer is `peer`; none when no such socket is open.
inline std::optional<bool> no_delay_of(const boost::asio::ip::tcp::endpoint& local,
                                       const boost::asio::ip::tcp::endpoint& peer) {
  return with_socket_of(local, peer, [](int fd) -> std::optional<bool> {
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0) return std::nullopt;
    return value != 0;
  });
}

/// How many segments with data that socket has sent (the kernel's
/// tcpi_data_segs_out, Linux 4.6 and later); none when it cannot say.
inline std::optional<std::uint32_t> data_segments_sent(const boost::asio::ip::tcp::endpoint& local,
                                                       const boost::asio::ip::tcp::endpoint& peer) {
  // The kernel's tcp_info goes on past the part the C library declares; its
  // layout never changes, only grows.
  struct Info {
    tcp_info known;
    std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
    std::uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
  };
  return with_socket_of(local, peer, [](int fd) -> std::optional<std::uint32_t> {
    Info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(Info, data_segs_out) + sizeof info.data_segs_out) {
      return std::nullopt;
    }
    return info.data_segs_out;
  });
}

}  // namespace chat_host::testing
