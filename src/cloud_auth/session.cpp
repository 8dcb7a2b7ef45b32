/*
 * Reads, writes and removes the session file. write_session secures the folder before the atomic
 * replace and narrows the file afterwards; delete_session tells a missing file apart from a real
 * failure.
 */
#include "cloud_auth/session.hpp"

#include "persistence/state_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane::cloud_auth {

std::optional<HumanSession> read_session(const std::filesystem::path& path) {
  return persistence::read_json<HumanSession>(path);
}

void write_session(const std::filesystem::path& path, const HumanSession& session) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) throw util::IoError(util::IoErrorKind::InvalidInput, "session path has no parent");
  util::create_dir_all(folder);
  // The chmod runs on an existing folder too, so one made earlier with a wider mode is narrowed to
  // 0700.
  if (::chmod(folder.c_str(), 0700) != 0) throw util::IoError::last_os_error();
  persistence::write_json_atomic(path, session);
  // The temporary file was made 0600; this also covers a file system that ignores creation modes.
  if (::chmod(path.c_str(), 0600) != 0) throw util::IoError::last_os_error();
}

bool delete_session(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  // errno is checked straight after unlink, before any other call can change it.
  if (errno == ENOENT) return false;
  throw util::IoError::last_os_error();
}

}  // namespace zorvane::cloud_auth
