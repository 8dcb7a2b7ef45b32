/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked or be
 * interrupted by a signal.
 */
#include "util/random.hpp"

#include "util/error.hpp"

#include <sys/random.h>

#include <cerrno>

namespace zorvane::util {

void fill_random(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t count = ::getrandom(out, size, 0);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw IoError::last_os_error();
    }
    out += count;
    size -= static_cast<std::size_t>(count);
  }
}

}  // namespace zorvane::util
