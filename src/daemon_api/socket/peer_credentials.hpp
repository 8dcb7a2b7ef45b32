#pragma once

namespace zorvane::daemon_api::socket {

// True when the process at the other end of the connected Unix socket runs as this process's
// effective user. The socket file's mode is not trusted alone: anyone who can reach the file
// could otherwise drive the daemon's terminals or a session.
bool peer_is_current_user(int socket_fd);

}  // namespace zorvane::daemon_api::socket
