/*
 * Binds a Unix stream socket at a path and keeps it as a listener owned by one daemon. Binding
 * opens the acceptor, listens, makes it non-blocking, sets the file's mode to 0600 and records the
 * file's device and inode. On destruction the object removes the socket file, but only when the
 * file at the path still has that identity, and then closes the listener. A failure after bind
 * removes the file again before the error propagates.
 */
#include "daemon_api/socket/owned_socket.hpp"

#include "util/error.hpp"
#include "util/error_code.hpp"
#include "util/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane::daemon_api::socket {

using util::IoError;
using util::IoErrorKind;

namespace {

IoError changed_type() { return IoError(IoErrorKind::InvalidData, "socket path changed type"); }

}  // namespace

SocketIdentity socket_identity(const std::filesystem::path& path) {
  // lstat does not follow a symlink at the path, so a link fails the socket check.
  const struct stat entry = util::lstat_path(path);
  if (!S_ISSOCK(entry.st_mode)) {
    throw changed_type();
  }
  // Device and inode together identify the file even if the path is later reused.
  return {static_cast<std::uint64_t>(entry.st_dev), static_cast<std::uint64_t>(entry.st_ino)};
}

OwnedSocket::OwnedSocket(Acceptor listener, std::filesystem::path path, SocketIdentity identity)
    : listener_(std::move(listener)), path_(std::move(path)), identity_(identity) {}

OwnedSocket::~OwnedSocket() {
  // The file goes before the listener closes, so no client finds a path nobody accepts on.
  try {
    // A destructor must not throw, so cleanup errors are swallowed.
    cleanup();
  } catch (...) {
  }
  boost::system::error_code ignored;
  listener_.close(ignored);
}

void OwnedSocket::cleanup() const {
  struct stat entry;
  // lstat here too, so cleanup never looks through a symlink.
  if (::lstat(path_.c_str(), &entry) != 0) {
    if (errno == ENOENT) {
      return;
    }
    throw IoError::last_os_error();
  }
  if (!S_ISSOCK(entry.st_mode)) {
    throw changed_type();
  }
  if (static_cast<std::uint64_t>(entry.st_dev) != identity_.device ||
      static_cast<std::uint64_t>(entry.st_ino) != identity_.inode) {
    return;  // another daemon bound a new socket here
  }
  // ENOENT is tolerated in case the file vanished between the check and the unlink.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    throw IoError::last_os_error();
  }
}

std::shared_ptr<OwnedSocket> bind_owned_socket(const boost::asio::any_io_executor& executor,
                                               const std::filesystem::path& path) {
  using Protocol = boost::asio::local::stream_protocol;
  Protocol::acceptor listener(executor);
  boost::system::error_code error;
  listener.open(Protocol(), error);
  // Binding fails if anything already exists at the path.
  if (!error) listener.bind(Protocol::endpoint(path.native()), error);
  if (error) {
    throw util::io_error_from(error);
  }
  // From here on the file is ours: remove it again if the remaining steps fail.
  try {
    listener.listen(boost::asio::socket_base::max_listen_connections, error);
    if (!error) listener.non_blocking(true, error);
    if (error) {
      throw util::io_error_from(error);
    }
    // Only the owner may then connect, since connecting needs write permission on the socket file.
    if (::chmod(path.c_str(), 0600) != 0) {
      throw IoError::last_os_error();
    }
    // The identity is read after chmod, from the file this bind created.
    const SocketIdentity identity = socket_identity(path);
    return std::make_shared<OwnedSocket>(std::move(listener), path, identity);
  } catch (...) {
    ::unlink(path.c_str());
    // The unlink's own result is ignored so that the first error propagates.
    throw;
  }
}

}  // namespace zorvane::daemon_api::socket
