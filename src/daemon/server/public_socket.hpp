#pragma once

// Binding the daemon's public socket: what already stands at the path is probed first, and only a
// dead socket of this user is replaced.

#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/socket/owned_socket.hpp"
#include "util/error.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>

namespace zorvane::daemon::server {

// Another process holds the socket path: "daemon is already listening", or "runtime socket
// repeatedly reset connections; refusing to replace it". Binding again later may succeed.
class SocketInUse : public util::IoError {
 public:
  explicit SocketInUse(const std::string& message) : util::IoError(util::IoErrorKind::Other, message) {}
};

// A probe makes at most this many connection attempts, pausing between them.
inline constexpr int kProbeAttempts = 11;
inline constexpr std::chrono::milliseconds kProbePause{10};

// Checks the path before a socket is bound there. Nothing there is fine. Anything else must be a
// socket of the effective user ("refusing to replace an unowned or non-socket path"); it is
// probed: a live listener is SocketInUse, a refused connection means a dead socket, which is
// removed; a reset connection is tried again. Throws util::IoError.
void prepare_socket_path(const std::filesystem::path& path);

// Prepares the socket's directory (every private directory on the way), prepares the path, then
// binds a listener there with mode 0600. Throws util::IoError (SocketInUse as said above).
std::shared_ptr<daemon_api::socket::OwnedSocket> bind_public_socket(const boost::asio::any_io_executor& executor,
                                                                    const daemon_api::paths::DaemonPaths& paths);

}  // namespace zorvane::daemon::server
