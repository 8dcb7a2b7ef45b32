#pragma once

#include "util/fd.hpp"

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::daemon_api::client {

using Clock = std::chrono::steady_clock;

// A symbolic link "zorvane-{label}-{uuid}" in the temporary directory, pointing at a target,
// removed (errors ignored) when the value goes. It lets a socket whose path is too long for a
// Unix address be reached through a short one.
class UnixPathAlias {
 public:
  // Throws util::Error "failed to create short Unix socket alias {link}: {error}".
  static UnixPathAlias create(const std::filesystem::path& target, const std::string& label);

  UnixPathAlias(UnixPathAlias&& other) noexcept;
  UnixPathAlias& operator=(UnixPathAlias&& other) noexcept;
  UnixPathAlias(const UnixPathAlias&) = delete;
  UnixPathAlias& operator=(const UnixPathAlias&) = delete;
  ~UnixPathAlias();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit UnixPathAlias(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

// Paths from this length on are connected through an alias of their directory.
inline constexpr std::size_t kAliasSocketPathBytes = 100;

// The socket address of the path. Throws util::IoError (InvalidInput) when it does not fit.
sockaddr_un unix_socket_address(const std::filesystem::path& path);

// The path a connect to `path` goes through: the path itself when shorter than 100 bytes, else
// its file name under a fresh alias of its directory, kept in `alias` until the connect is done.
// Throws util::IoError.
std::filesystem::path connectable_path(const std::filesystem::path& path, std::optional<UnixPathAlias>& alias);

// Connects a blocking stream socket (close-on-exec) to the path directly. Throws util::IoError;
// kind TimedOut when the deadline passes first (the listener's backlog stays full).
util::UniqueFd connect_unix_direct(const std::filesystem::path& path, Clock::time_point deadline);

// Connects to the path, through a temporary alias of its directory when the path is 100 bytes or
// longer; the alias is gone when this returns, whatever the outcome. Throws util::IoError.
util::UniqueFd connect_unix(const std::filesystem::path& path, Clock::time_point deadline);

// Fails unless the process at the other end of the connected socket runs as the effective user:
// a socket path under a shared directory could be served by anyone. Throws util::IoError.
void require_peer_is_current_user(int fd);

// The id of the process at the other end of the connected socket. Throws util::IoError.
pid_t peer_process_id(int fd);

}  // namespace zorvane::daemon_api::client
