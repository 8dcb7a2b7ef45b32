#pragma once

// The Unix socket a world capability proxy also serves on, for an agent in a sandbox of its own
// network: a relay inside the sandbox forwards the agent-facing port to it.

#include "util/fd.hpp"

#include <sys/types.h>

#include <filesystem>

namespace zorvane::proxy {

struct UnixListener {
  util::UniqueFd fd;
  // The socket file made by the bind, so that only it is removed.
  dev_t device = 0;
  ino_t inode = 0;
};

// Binds and listens (non-blocking) at `path`, whatever its length, after removing a stale socket
// there (anything else at the path makes the bind fail). Throws util::Error
// "failed to bind world capability proxy socket {path}: {}".
UnixListener listen_unix(const std::filesystem::path& path);

// Removes the socket file at `path` when it is still the one `listener` made.
void remove_unix_socket(const std::filesystem::path& path, const UnixListener& listener);

}  // namespace zorvane::proxy
