/*
 * Probes and opens Unix stream socket connections, using a fresh non-blocking, close-on-exec
 * socket for each attempt. start_connect begins the connect and throws for any error except "in
 * progress" or "try again". can_connect and refuses_connections turn one attempt into a yes/no
 * answer. connect_within retries until a connect completes or its deadline passes, then makes the
 * socket blocking with a send time-out.
 */
#include "agent_runtime/lifecycle/unix_peer.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace zorvane::agent_runtime::lifecycle {

namespace {

// Starts a non-blocking connect; true when it completed at once. Throws util::IoError.
bool start_connect(int fd, const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep a terminating zero. The address is zero-initialized, so the memcpy leaves
  // that zero in place.
  if (socket.native().size() >= sizeof(address.sun_path)) {
    throw util::IoError(util::IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN");
  }
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return true;
  // Neither errno means failure: the connect did not complete at once, and each caller decides
  // what that means.
  if (errno == EINPROGRESS || errno == EAGAIN) return false;
  throw util::IoError::last_os_error();
}

util::UniqueFd new_socket() {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw util::IoError::last_os_error();
  return fd;
}

}  // namespace

// Only an immediate success counts. An in-progress connect or any error gives false, and UniqueFd
// closes the socket either way.
bool can_connect(const std::filesystem::path& socket) {
  try {
    util::UniqueFd fd = new_socket();
    return start_connect(fd.get(), socket);
  } catch (const util::IoError&) {
    return false;
  }
}

bool refuses_connections(const std::filesystem::path& socket) {
  try {
    util::UniqueFd fd = new_socket();
    start_connect(fd.get(), socket);
    return false;
  } catch (const util::IoError& error) {
    // Only a refusal or a missing socket file counts. Any other error, such as a permission error,
    // gives false because a listener may still be there.
    return error.raw_os_error() == ECONNREFUSED || error.raw_os_error() == ENOENT;
  }
}

util::UniqueFd connect_within(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    util::UniqueFd fd = new_socket();
    bool connected = false;
    try {
      connected = start_connect(fd.get(), socket);
    } catch (const util::IoError& error) {
      if (error.raw_os_error() != EAGAIN) throw;
    }
    // A false result drops this socket, and the next pass of the loop tries a new one.
    if (connected) {
      // Writes block again, each bounded by the send time-out.
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
      // Example: a limit of 2500 ms gives tv_sec 2 and tv_usec 500000.
      const timeval bound{static_cast<time_t>(limit.count() / 1000),
                          static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      return fd;
    }
    // A Unix socket refuses a full backlog with EAGAIN: try again shortly, within the bound.
    if (std::chrono::steady_clock::now() >= deadline) {
      // The deadline is checked only after an attempt, so even a zero limit makes one attempt.
      throw util::IoError(util::IoErrorKind::TimedOut, "connection timed out");
    }
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace zorvane::agent_runtime::lifecycle
