/*
 * Returns lines from a descriptor one at a time, keeping unread bytes in pending_ between calls
 * and recording the end of input in ended_. read_line waits with poll until the deadline and
 * appends what read_some returns. After input ends, it returns any last unterminated line, then
 * nothing.
 */
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

#include <poll.h>

#include <cerrno>
#include <utility>

namespace zorvane::util {

std::optional<std::string> TimedLineReader::read_line(std::chrono::steady_clock::time_point deadline,
                                                      std::chrono::milliseconds limit) {
  std::string chunk(buffer_size_, '\0');
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, std::string());
    }
    const int timeout = remaining_ms(deadline);
    // When the deadline has passed, timed_out(limit) is thrown instead of polling again.
    if (timeout == 0) throw timed_out(limit);
    pollfd fd{fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw IoError::last_os_error();
    }
    // A poll that timed out loops back, so the remaining time is recomputed and an expired
    // deadline throws.
    if (ready == 0) continue;
    const std::size_t count = read_some(fd_, chunk.data(), chunk.size());
    if (count == 0) {
      ended_ = true;
    } else {
      pending_.append(chunk.data(), count);
    }
  }
}

}  // namespace zorvane::util
