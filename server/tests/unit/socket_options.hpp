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
#include <cstdlib>
#include <optional>
#include <string>

namespace chat_host::testing {

/// The TCP_NODELAY setting of the socket of this process whose local address
/// is `local` and whose peer is `peer`; none when no such socket is open.
inline std::optional<bool> no_delay_of(const boost::asio::ip::tcp::endpoint& local,
                                       const boost::asio::ip::tcp::endpoint& peer) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return std::nullopt;
  std::optional<bool> found;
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
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0) {
      found = value != 0;
    }
    break;
  }
  ::closedir(folder);
  return found;
}

}  // namespace chat_host::testing
