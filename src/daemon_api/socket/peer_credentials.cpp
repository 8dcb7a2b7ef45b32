/*
 * Compares the user the kernel reports for a Unix socket's peer with this process's effective
 * user.
 */
#include "daemon_api/socket/peer_credentials.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace zorvane::daemon_api::socket {

bool peer_is_current_user(int socket_fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  // A failed lookup or a short answer denies the peer.
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) {
    return false;
  }
  return peer.uid == ::geteuid();
}

}  // namespace zorvane::daemon_api::socket
