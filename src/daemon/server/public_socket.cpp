/*
 * Checks what stands at a socket path and binds the daemon's socket there. prepare_socket_path
 * first inspects the path with lstat, then probes it with probe_once, which makes one non-blocking
 * connect and sorts the result into listening, dead or reset. Only a dead socket owned by the
 * effective user is unlinked. bind_public_socket runs the directory preparation, that check and
 * the bind, in that order.
 */
#include "daemon/server/public_socket.hpp"

#include "util/fd.hpp"
#include "util/fs.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace zorvane::daemon::server {

namespace {

using util::IoError;
using util::IoErrorKind;

enum class ProbeOutcome { Listening, Dead, Reset };

// One non-blocking connection attempt; the errno of anything else is thrown.
ProbeOutcome probe_once(const std::filesystem::path& path) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw IoError::last_os_error();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& native = path.native();
  // The zero-initialised address keeps a terminating null only when the path is strictly shorter
  // than sun_path, hence the >= test.
  if (native.size() >= sizeof(address.sun_path))
    throw IoError(IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN");
  std::memcpy(address.sun_path, native.data(), native.size());
  int error = 0;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error = errno;
    // A pending or interrupted connect is finished by waiting for writability and then reading the
    // socket's pending error, so the switch below sees the final outcome either way.
    if (error == EINPROGRESS || error == EINTR) {
      pollfd waiting{fd.get(), POLLOUT, 0};
      while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t length = sizeof(error);
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) throw IoError::last_os_error();
    }
  }
  switch (error) {
    case 0:
    case EAGAIN:  // a listener whose queue is full is still a listener
      return ProbeOutcome::Listening;
    case ECONNREFUSED:
    case ENOENT:
      return ProbeOutcome::Dead;
    case ECONNRESET:
      return ProbeOutcome::Reset;
    default:
      throw IoError::from_errno(error);
  }
}

}  // namespace

void prepare_socket_path(const std::filesystem::path& path) {
  struct stat entry;
  // lstat does not follow a symbolic link, so a link at the path is not a socket and is refused
  // below.
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT) return;
    throw IoError::last_os_error();
  }
  if (!S_ISSOCK(entry.st_mode) || entry.st_uid != ::geteuid()) {
    throw IoError(IoErrorKind::PermissionDenied, "refusing to replace an unowned or non-socket path");
  }
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    switch (probe_once(path)) {
      case ProbeOutcome::Listening:
        throw SocketInUse("daemon is already listening");
      case ProbeOutcome::Dead:
        // ENOENT is accepted because another process removing the dead socket first leaves the
        // same result.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw IoError::last_os_error();
        return;
      case ProbeOutcome::Reset:
        // With 11 attempts and a 10 ms pause between them, a socket that keeps resetting gets
        // about 100 ms before it counts as in use; no pause follows the last attempt.
        if (attempt + 1 < kProbeAttempts) std::this_thread::sleep_for(kProbePause);
        break;
    }
  }
  throw SocketInUse("runtime socket repeatedly reset connections; refusing to replace it");
}

std::shared_ptr<daemon_api::socket::OwnedSocket> bind_public_socket(const boost::asio::any_io_executor& executor,
                                                                    const daemon_api::paths::DaemonPaths& paths) {
  const std::filesystem::path path = paths.socket();
  if (!path.has_parent_path()) throw IoError(IoErrorKind::InvalidInput, "socket path has no parent directory");
  // The directory is prepared before the path is checked, and the bind comes only after a dead
  // socket has been removed.
  paths.prepare_socket_directory();
  prepare_socket_path(path);
  return daemon_api::socket::bind_owned_socket(executor, path);
}

}  // namespace zorvane::daemon::server
