#include "util/signal.hpp"

#include "util/error.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

namespace zorvane::util {

bool signal_reaches(pid_t pid) { return ::kill(pid, 0) == 0; }

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void signal_process(pid_t pid, int signal) {
  if (::kill(pid, signal) != 0 && errno != ESRCH) throw IoError::last_os_error();
}

void signal_process_group(pid_t group, int signal) {
  if (group <= 1) throw IoError::from_errno(EINVAL);
  if (::kill(-group, signal) != 0 && errno != ESRCH) throw IoError::last_os_error();
}

namespace {

// A zombie has ended; only its parent's wait is missing.
bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may hold anything.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

bool wait_until_ended(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (!process_exists(pid) || is_zombie(pid)) return true;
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
