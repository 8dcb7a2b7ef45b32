/*
 * Wraps flock on a lock file opened through FileLock::open. The lock is held by that open file
 * until unlock() or until the descriptor closes. Blocking and non-blocking attempts both retry
 * interrupted calls.
 */
#include "util/file_lock.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace zorvane::util {

FileLock FileLock::open(const std::filesystem::path& path, mode_t mode) {
  // O_NOFOLLOW refuses a link as the last component; without O_TRUNC, any contents already in the
  // file stay.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    throw IoError::last_os_error();
  }
  return FileLock(path, std::move(fd));
}

void FileLock::lock() {
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw IoError::last_os_error();
    }
  }
}

bool FileLock::try_lock() {
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK only comes from LOCK_NB and means another open file holds the lock.
    if (errno == EWOULDBLOCK) {
      return false;
    }
    if (errno != EINTR) {
      throw IoError::last_os_error();
    }
  }
  return true;
}

void FileLock::lock_or_wait(const std::function<void()>& on_wait) {
  if (try_lock()) {
    return;
  }
  on_wait();
  lock();
}

void FileLock::unlock() {
  if (::flock(fd_.get(), LOCK_UN) != 0) {
    throw IoError::last_os_error();
  }
}

}  // namespace zorvane::util
