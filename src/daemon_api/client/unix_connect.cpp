/*
 * Connects to Unix stream sockets with a deadline and checks who serves them. connect_unix routes
 * a path that is too long through a temporary symbolic link to its parent directory.
 * connect_unix_direct then bounds connect with the socket's send time-out and clears that time-out
 * on success. UnixPathAlias owns the link and unlinks it when dropped or overwritten, and the
 * credential helpers read SO_PEERCRED from a connected descriptor.
 */
#include "daemon_api/client/unix_connect.hpp"

#include "util/error.hpp"
#include "util/uuid.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zorvane::daemon_api::client {

using util::IoError;
using util::IoErrorKind;

namespace {

IoError timed_out() { return IoError(IoErrorKind::TimedOut, "connection timed out"); }

void set_send_timeout(int fd, std::chrono::microseconds timeout) {
  timeval value{};
  // Splits microseconds into a timeval, e.g. 2,500,000 becomes 2 s and 500,000 µs; a zero value
  // removes the time-out.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
    throw IoError::last_os_error();
  }
}

}  // namespace

UnixPathAlias UnixPathAlias::create(const std::filesystem::path& target, const std::string& label) {
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; the random uuid suffix keeps concurrent aliases
  // apart.
  const std::filesystem::path directory = tmpdir && *tmpdir ? tmpdir : "/tmp";
  std::filesystem::path link = directory / ("zorvane-" + label + "-" + util::new_uuid_simple());
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    throw util::Error("failed to create short Unix socket alias " + link.string() + ": " +
                      IoError::last_os_error().what());
  }
  return UnixPathAlias(std::move(link));
}

// The moved-from alias is left with an empty path, so its destructor unlinks nothing and only one
// object removes the link.
UnixPathAlias::UnixPathAlias(UnixPathAlias&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

UnixPathAlias& UnixPathAlias::operator=(UnixPathAlias&& other) noexcept {
  if (this != &other) {
    // The link this object held is removed before it takes over the other's.
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

UnixPathAlias::~UnixPathAlias() { remove(); }

void UnixPathAlias::remove() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

sockaddr_un unix_socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path must keep room for the terminating NUL that address{} already zeroed, so a path as
  // long as sun_path is refused.
  if (text.size() >= sizeof address.sun_path) {
    throw IoError(IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN");
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

util::UniqueFd connect_unix_direct(const std::filesystem::path& path, Clock::time_point deadline) {
  const sockaddr_un address = unix_socket_address(path);
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    throw IoError::last_os_error();
  }
  for (;;) {
    // Rounding up keeps a deadline less than a microsecond away from becoming a zero time-out,
    // which would mean no time-out at all.
    const auto remaining = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      throw timed_out();
    }
    // A Unix connect waits only while the listener's backlog is full; the send time-out bounds
    // that wait (EAGAIN when it runs out).
    set_send_timeout(fd.get(), remaining);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN) {
      throw timed_out();
    }
    throw IoError::last_os_error();
  }
  // Later reads and writes have no time-out.
  set_send_timeout(fd.get(), std::chrono::microseconds(0));
  return fd;
}

std::filesystem::path connectable_path(const std::filesystem::path& path, std::optional<UnixPathAlias>& alias) {
  if (path.native().size() < kAliasSocketPathBytes) {
    return path;
  }
  if (!path.has_parent_path()) {
    throw IoError(IoErrorKind::InvalidInput, "Unix socket path has no parent directory");
  }
  if (!path.has_filename()) {
    throw IoError(IoErrorKind::InvalidInput, "Unix socket path has no file name");
  }
  try {
    // The alias points at the parent directory, so a long ".../daemon.sock" is reached as
    // "<tmp>/zorvane-connect-<uuid>/daemon.sock"; errors become IoError for callers.
    alias.emplace(UnixPathAlias::create(path.parent_path(), "connect"));
  } catch (const util::Error& error) {
    throw IoError(IoErrorKind::Other, error.what());
  }
  return alias->path() / path.filename();
}

util::UniqueFd connect_unix(const std::filesystem::path& path, Clock::time_point deadline) {
  // The alias, if any, is removed when this returns or throws.
  std::optional<UnixPathAlias> alias;
  return connect_unix_direct(connectable_path(path, alias), deadline);
}

void require_peer_is_current_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    throw IoError::last_os_error();
  }
  // Compared with the effective uid, the identity this process acts with.
  if (credentials.uid != ::geteuid()) {
    throw IoError(IoErrorKind::PermissionDenied,
                  "socket is served by another user (uid " + std::to_string(credentials.uid) + ")");
  }
}

pid_t peer_process_id(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    throw IoError::last_os_error();
  }
  // SO_PEERCRED reports the peer's process id as of the connect.
  return credentials.pid;
}

}  // namespace zorvane::daemon_api::client
