/*
 * Implements the deadline table: each call holds the one mutex, and a sweep removes each expired
 * entry as it shuts that connection down.
 */
#include "agent_control/proxy/deadlines.hpp"

#include <sys/socket.h>

namespace zorvane::agent_control::proxy {

void Deadlines::set(int fd, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  deadlines_[fd] = deadline;
}

void Deadlines::clear(int fd) {
  std::lock_guard lock(mutex_);
  deadlines_.erase(fd);
}

void Deadlines::sweep(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto entry = deadlines_.begin(); entry != deadlines_.end();) {
    // Strictly before: a deadline equal to `now` survives until the next sweep.
    if (entry->second < now) {
      ::shutdown(entry->first, SHUT_RDWR);
      entry = deadlines_.erase(entry);
    } else {
      ++entry;
    }
  }
}

}  // namespace zorvane::agent_control::proxy
