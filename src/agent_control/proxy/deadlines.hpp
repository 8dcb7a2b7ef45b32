#pragma once

// The times by which a proxy's blocking waits on a connection must be over: a client's hello, the
// daemon's answers. The waits themselves are plain blocking reads; the accept thread sweeps the
// table and shuts down each connection whose time has passed, which ends the wait on it.
//
// Thread safety: every member takes the one mutex; a connection is shut down only while it is in
// the table, and it leaves the table before it is closed, so its descriptor is never another's.

#include <chrono>
#include <map>
#include <mutex>

namespace zorvane::agent_control::proxy {

using Clock = std::chrono::steady_clock;

class Deadlines {
 public:
  void set(int fd, Clock::time_point deadline);
  void clear(int fd);
  // Shuts down (both ways) every connection whose deadline is before `now`, and forgets it.
  void sweep(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<int, Clock::time_point> deadlines_;  // guarded
};

// A deadline for one connection for as long as the scope lasts; declared after what owns the
// descriptor, so that it is left before the descriptor is closed.
class DeadlineScope {
 public:
  DeadlineScope(Deadlines& deadlines, int fd, Clock::time_point deadline) : deadlines_(deadlines), fd_(fd) {
    deadlines_.set(fd_, deadline);
  }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  ~DeadlineScope() { deadlines_.clear(fd_); }

 private:
  Deadlines& deadlines_;
  int fd_;
};

}  // namespace zorvane::agent_control::proxy
