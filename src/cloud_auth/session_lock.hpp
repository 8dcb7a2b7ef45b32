#pragma once

// The exclusive lock beside auth.json ("auth.lock") that every writer of the session holds:
// sign-in, sign-out and refresh, in any process. A refresh reads the session under it, so it
// never writes back tokens of a session that was replaced or removed meanwhile.

#include "async/asio.hpp"
#include "util/file_lock.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <optional>

namespace zorvane::cloud_auth {

// Held until destroyed (the open lock file); the file itself stays on disk.
class SessionLock {
 public:
  SessionLock() = default;
  explicit SessionLock(util::FileLock lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.has_value(); }

 private:
  std::optional<util::FileLock> lock_;
};

// The lock path: the session path with its extension replaced by "lock".
std::filesystem::path session_lock_path(const std::filesystem::path& session_path);

// Creates the folder (mode 0700) and the lock file (0600, never truncated), then waits for the
// exclusive flock with no time-out. Blocking. Throws util::Error: "session lock path has no
// parent", "failed to create session directory: {}", "failed to secure session directory: {}",
// "failed to open session lock: {}", "failed to lock session: {}".
SessionLock lock_session(const std::filesystem::path& session_path);

// lock_session on `blocking`, so an event-loop thread never waits for another process. Throws
// util::Error with lock_session's texts, or "session lock task failed: {}".
async::Task<SessionLock> acquire_process_lock(async::asio::any_io_executor blocking,
                                              std::filesystem::path session_path);

}  // namespace zorvane::cloud_auth
