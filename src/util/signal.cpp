/*
 * Sends and probes signals with kill, using signal 0 to test whether a process is there. The /proc
 * zombie check lets process_running treat an unreaped process as ended. The two waiting functions
 * poll with sleeps.
 */
#include "util/signal.hpp"

#include "util/error.hpp"
#include "util/process_info.hpp"

#include <signal.h>

#include <cerrno>
#include <thread>

namespace zorvane::util {

bool signal_reaches(pid_t pid) { return ::kill(pid, 0) == 0; }

// EPERM means the process exists but this program may not signal it.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void signal_process(pid_t pid, int signal) {
  if (::kill(pid, signal) != 0 && errno != ESRCH) throw IoError::last_os_error();
}

void signal_process_group(pid_t group, int signal) {
  if (group <= 1) throw IoError::from_errno(EINVAL);
  // A negative pid makes kill address the whole group.
  if (::kill(-group, signal) != 0 && errno != ESRCH) throw IoError::last_os_error();
}

bool process_running(pid_t pid) { return process_exists(pid) && !process_is_zombie(pid); }

bool wait_until_ended(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // A zombie ends this wait, whereas in terminate_process it still answers signal 0.
    if (!process_running(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void terminate_process(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!signal_reaches(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
}

}  // namespace zorvane::util
