// A started process: its waits (each bounded where it says so), its output and its end.

#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/process.hpp"
#include "util/process_info.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace zorvane::util {

Child::Child(pid_t pid, KillOnDrop kill_on_drop, bool leads_group, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid),
      kill_on_drop_(kill_on_drop),
      leads_group_(leads_group),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

// The moved-from Child is left with pid -1 and KillOnDrop::No, so its destructor neither kills nor
// reaps the process now owned here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      kill_on_drop_(std::exchange(other.kill_on_drop_, KillOnDrop::No)),
      leads_group_(other.leads_group_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process this object held is dropped first, killed and reaped by its own mode, before the
    // other's is taken over.
    drop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    kill_on_drop_ = std::exchange(other.kill_on_drop_, KillOnDrop::No);
    leads_group_ = other.leads_group_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { drop(); }

void Child::drop() {
  // Nothing to do without a pid, after the child was reaped, or when it is to be left running.
  if (pid_ <= 0 || status_ || kill_on_drop_ == KillOnDrop::No) {
    return;
  }
  ::kill(kill_on_drop_ == KillOnDrop::Group ? -pid_ : pid_, SIGKILL);
  int status;
  // Reaps after the SIGKILL, retrying only on EINTR, so no zombie stays behind.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<ExitStatus> Child::try_wait() {
  // Once reaped, the kept status is returned: waiting on the pid again could reach a process that
  // reused it.
  if (status_) {
    return status_;
  }
  int status;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    throw IoError::last_os_error();
  }
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (result == 0) {
    return std::nullopt;
  }
  status_ = ExitStatus(status);
  return status_;
}

ExitStatus Child::wait() {
  // Input is closed before the status check, so even a wait on a child already reaped releases the
  // pipe.
  stdin_.reset();
  if (status_) {
    return *status_;
  }
  int status;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      throw IoError::last_os_error();
    }
  }
  status_ = ExitStatus(status);
  return *status_;
}

Output Child::wait_with_output() { return collect_output(std::nullopt, {}); }

Output Child::wait_with_output_within(std::chrono::milliseconds limit) {
  return collect_output(std::chrono::steady_clock::now() + limit, limit);
}

Output Child::collect_output(std::optional<std::chrono::steady_clock::time_point> deadline,
                             std::chrono::milliseconds limit) {
  stdin_.reset();
  std::string data[2];
  pollfd fds[2] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}};
  char buffer[65536];
  // Both pipes are read together, so a child filling one while the other goes unread cannot stall;
  // each stream leaves the loop at end of file.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // Without a deadline, -1 makes poll wait without limit.
    const int timeout = deadline ? remaining_ms(*deadline) : -1;
    if (deadline && timeout == 0) {
      kill_and_reap();
      throw timed_out(limit);
    }
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw IoError::last_os_error();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const std::size_t count = read_some(fds[i].fd, buffer, sizeof buffer);
      if (count == 0) {
        // A read of 0 is end of file; a negative fd is skipped by poll and ends this stream's part
        // of the loop.
        fds[i].fd = -1;
      } else {
        data[i].append(buffer, count);
      }
    }
  }
  stdout_.reset();
  stderr_.reset();
  // The status is taken only after both streams ended, and with a deadline the same deadline still
  // bounds this wait.
  const ExitStatus status = deadline ? wait_until(*deadline, limit) : wait();
  return Output{status, std::move(data[0]), std::move(data[1])};
}

ExitStatus Child::wait_within(std::chrono::milliseconds limit) {
  return wait_until(std::chrono::steady_clock::now() + limit, limit);
}

ExitStatus Child::wait_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
  stdin_.reset();
  if (auto status = poll_until(deadline)) return *status;
  // On timeout the child is killed and reaped before throwing, so nothing stays behind.
  kill_and_reap();
  throw timed_out(limit);
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  return poll_until(std::chrono::steady_clock::now() + limit);
}

std::optional<ExitStatus> Child::poll_until(std::chrono::steady_clock::time_point deadline) {
  // Polls with growing pauses: a pidfd would wake at once, but this needs nothing of the kernel.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = try_wait()) return status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Pauses double from 1 ms up to 50 ms and never run past the deadline: with 3 ms left, a 4 ms
    // pause becomes 3 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void Child::kill_and_reap() {
  // Skipped once reaped, so a pid that may have been reused is never signalled.
  if (pid_ <= 0 || status_) return;
  ::kill(leads_group_ ? -pid_ : pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Kept, so later waits return this status instead of waiting on the pid again.
  status_ = ExitStatus(status);
}

std::optional<ExitStatus> Child::ended_status() {
  if (status_) return status_;
  siginfo_t info{};
  // WNOWAIT reads the end without reaping, so the pid and group id stay taken; with WNOHANG,
  // si_pid is 0 while the child runs.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) throw IoError::last_os_error();
  }
  if (info.si_pid == 0) return std::nullopt;
  // The wait status waitpid would give for the same end.
  if (info.si_code == CLD_EXITED) return ExitStatus((info.si_status & 0xff) << 8);
  return ExitStatus(info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0));
}

ExitStatus Child::end_with_group(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  const pid_t target = leads_group_ ? -pid_ : pid_;
  // ESRCH means nothing was left to signal, which is fine: the wait below still reaps.
  if (::kill(target, SIGTERM) != 0 && errno != ESRCH) throw IoError::last_os_error();
  // For a group, waits on every member, not only the child, which stays unreaped and so keeps the
  // group id.
  const auto running = [&] { return leads_group_ ? group_has_running_members(pid_) : !has_ended(); };
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto pause = std::chrono::milliseconds(1);
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (::kill(target, SIGKILL) != 0 && errno != ESRCH) throw IoError::last_os_error();
  return wait();
}

void Child::kill(int signal) {
  if (status_ || pid_ <= 0) {
    return;
  }
  // Signals the child alone; kill_group reaches its group.
  if (::kill(pid_, signal) != 0) {
    throw IoError::last_os_error();
  }
}

void Child::kill_group(int signal) {
  if (status_ || pid_ <= 0) {
    return;
  }
  if (::kill(-pid_, signal) != 0) {
    throw IoError::last_os_error();
  }
}

}  // namespace zorvane::util
