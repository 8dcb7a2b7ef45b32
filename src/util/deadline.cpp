/*
 * Polls one descriptor for input and works out the remaining time again on each pass, so an
 * interrupted poll never extends the deadline.
 */
#include "util/deadline.hpp"

#include "util/error.hpp"

#include <poll.h>

#include <cerrno>

namespace zorvane::util {

bool readable_before(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw IoError::last_os_error();
  }
}

}  // namespace zorvane::util
