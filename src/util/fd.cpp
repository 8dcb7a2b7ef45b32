/*
 * Thin wrappers over POSIX descriptors. UniqueFd owns one descriptor and closes it. The read and
 * write helpers retry interrupted calls until the kernel gives a final answer, and turn failures
 * into IoError from errno.
 */
#include "util/fd.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane::util {

// The old descriptor is closed before the new one is stored, so one object never holds two; a
// negative value means nothing is held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // The descriptor is gone after close() on Linux even when it reports EINTR; never retry.
    ::close(fd_);
  }
  fd_ = fd;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw IoError::last_os_error();
    }
    // Without this check, a write that keeps accepting zero bytes would loop forever.
    if (written == 0) {
      throw IoError(IoErrorKind::WriteZero, "write zero");
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer, size);
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      throw IoError::last_os_error();
    }
  }
}

std::string read_to_end(int fd) {
  std::string out;
  // Reads go through a 64 KiB stack buffer; each chunk is appended, so memory grows with the file.
  char buffer[65536];
  for (;;) {
    const std::size_t count = read_some(fd, buffer, sizeof buffer);
    if (count == 0) {
      return out;
    }
    out.append(buffer, count);
  }
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  // pipe2 sets close-on-exec on both ends in the same call that creates them, so no moment exists
  // where they lack it.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw IoError::last_os_error();
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace zorvane::util
