#include "daemon_api/socket/private_directory.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane::daemon_api::socket {

using util::IoError;
using util::IoErrorKind;

namespace {

IoError not_a_real_directory() {
  return IoError(IoErrorKind::PermissionDenied, "runtime path must be a real directory");
}

}  // namespace

void ensure_private_directory(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    throw IoError(IoErrorKind::InvalidInput, "runtime directory must be absolute");
  }
  util::create_dir_all(path);
  const struct stat entry = util::lstat_path(path);
  if (!S_ISDIR(entry.st_mode)) {
    throw not_a_real_directory();
  }
  if (entry.st_uid != ::geteuid()) {
    throw IoError(IoErrorKind::PermissionDenied, "runtime directory is not owned by the current user");
  }
  // Change the mode through a descriptor of the very entry that was checked, so that a swap of the
  // path for a link between the check and the change cannot redirect it.
  util::UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) {
    if (errno == ELOOP || errno == ENOTDIR) {
      throw not_a_real_directory();
    }
    if (errno != EACCES) {
      throw IoError::last_os_error();
    }
    // Our own directory without read permission cannot be opened; its owner may still chmod it.
    if (::chmod(path.c_str(), 0700) != 0) {
      throw IoError::last_os_error();
    }
    return;
  }
  struct stat opened;
  if (::fstat(directory.get(), &opened) != 0) {
    throw IoError::last_os_error();
  }
  if (opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino) {
    throw not_a_real_directory();
  }
  if (::fchmod(directory.get(), 0700) != 0) {
    throw IoError::last_os_error();
  }
}

}  // namespace zorvane::daemon_api::socket
