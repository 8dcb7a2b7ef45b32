/*
 * Writes state files atomically. The content goes to an exclusively created temporary file beside
 * the target, is flushed, then renamed over the target, after which the directory is flushed. A
 * crash therefore leaves either the old file or the new one whole. The helpers strip trailing
 * separators, find the parent and open the directory for fsync.
 */
#include "daemon/persistence/atomic_file.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/uuid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane::daemon::persistence {

using util::IoError;
using util::IoErrorKind;

namespace {

// The target without trailing separators, so that "dir/state.json/" names "state.json".
std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
  // E.g. dir/state.json/ has no file name but has a relative path, so dir/state.json is returned;
  // / has neither and comes back unchanged.
  if (!path.has_filename() && path.has_relative_path()) {
    return path.parent_path();
  }
  return path;
}

std::filesystem::path parent_of(const std::filesystem::path& target) {
  // An empty path and / are rejected; a bare name such as state.json yields an empty parent,
  // meaning the current directory.
  if (target.empty() || !target.has_relative_path()) {
    throw IoError(IoErrorKind::InvalidInput, "state path has no parent directory");
  }
  return target.parent_path();
}

void sync_directory(const std::filesystem::path& directory) {
  // A bare file name lives in the current directory.
  const std::filesystem::path path = directory.empty() ? std::filesystem::path(".") : directory;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    throw IoError::last_os_error();
  }
  // Syncing the directory makes the rename itself durable, not only the file's bytes.
  if (::fsync(fd.get()) != 0) {
    throw IoError::last_os_error();
  }
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
  const std::filesystem::path target = without_trailing_separator(path);
  const std::string name = target.filename().native();
  // The names ".", ".." and any non-UTF-8 name fall back to state, giving .state.<uuid>.tmp.
  const bool usable = !name.empty() && name != "." && name != ".." && utf8::is_valid(name);
  const std::string temporary = "." + (usable ? name : std::string("state")) + "." + util::new_uuid() + ".tmp";
  return target.parent_path() / temporary;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path target = without_trailing_separator(path);
  const std::filesystem::path parent = parent_of(target);
  if (!parent.empty()) {
    util::create_dir_all(parent);
  }
  const std::filesystem::path temporary = temporary_path_for(target);

  // O_EXCL makes open fail rather than reuse an existing file, and O_NOFOLLOW refuses a symbolic
  // link at the temporary name.
  util::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    throw IoError::last_os_error();
  }
  try {
    util::write_all(file.get(), content);
    if (::fsync(file.get()) != 0) {
      throw IoError::last_os_error();
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      throw IoError::last_os_error();
    }
    sync_directory(parent);
  } catch (...) {
    // The descriptor is closed before unlinking; after a successful rename, the unlink finds
    // nothing under the temporary name.
    file.reset();
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace zorvane::daemon::persistence
