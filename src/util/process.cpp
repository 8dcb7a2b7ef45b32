#include "util/process.hpp"

#include "util/error.hpp"
#include "util/process_info.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace zorvane::util {

std::optional<pid_t> checked_pid(std::int64_t value) {
  if (value < 1 || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::string ExitStatus::to_string() const { return wait_status_text(raw_); }

Stdio Stdio::file(std::filesystem::path path, bool append, mode_t mode) {
  Stdio stdio(Kind::File);
  stdio.path_ = std::move(path);
  stdio.append_ = append;
  stdio.mode_ = mode;
  return stdio;
}

Stdio Stdio::fd(int fd) {
  Stdio stdio(Kind::Fd);
  stdio.fd_ = fd;
  return stdio;
}

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env(const std::string& key, const std::string& value) {
  env_changes_[key] = value;
  return *this;
}

Command& Command::env_remove(const std::string& key) {
  env_changes_[key] = std::nullopt;
  return *this;
}

Command& Command::env_clear() {
  env_clear_ = true;
  env_changes_.clear();
  return *this;
}

Command& Command::current_dir(std::filesystem::path directory) {
  cwd_ = std::move(directory);
  return *this;
}

Command& Command::set_stdin(Stdio stdio) {
  stdin_ = std::move(stdio);
  return *this;
}

Command& Command::set_stdout(Stdio stdio) {
  stdout_ = std::move(stdio);
  return *this;
}

Command& Command::set_stderr(Stdio stdio) {
  stderr_ = std::move(stdio);
  return *this;
}

Command& Command::new_process_group() {
  new_group_ = true;
  return *this;
}

Command& Command::new_session() {
  new_session_ = true;
  return *this;
}

Command& Command::controlling_terminal() {
  controlling_terminal_ = true;
  return *this;
}

Command& Command::keep_fd(int fd) {
  keep_fds_.push_back(fd);
  return *this;
}

Command& Command::parent_death_signal(int signal) {
  parent_death_signal_ = signal;
  return *this;
}

Command& Command::kill_on_drop(KillOnDrop mode) {
  kill_on_drop_ = mode;
  return *this;
}

namespace {

// A duplicate numbered 3 or above, so that installing the standard streams in the child never
// overwrites another source descriptor.
UniqueFd duplicate_high(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    throw IoError::last_os_error();
  }
  return UniqueFd(copy);
}

UniqueFd open_high(const std::filesystem::path& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) {
    throw IoError::last_os_error();
  }
  if (fd.get() >= 3) {
    return fd;
  }
  return duplicate_high(fd.get());
}

// The parent's and the child's ends of one standard stream, prepared before the child starts.
struct PreparedStdio {
  UniqueFd child_end;   // installed as the standard stream; invalid means inherit
  UniqueFd parent_end;  // the parent's end of a pipe
};

PreparedStdio prepare_stdio(const Stdio& stdio, bool is_input, const std::filesystem::path& path, bool append,
                            mode_t mode, int fd) {
  PreparedStdio prepared;
  switch (stdio.kind()) {
    case Stdio::Kind::Inherit:
      break;
    case Stdio::Kind::Null:
      prepared.child_end = open_high("/dev/null", is_input ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stdio::Kind::Pipe: {
      auto [read_end, write_end] = make_pipe();
      UniqueFd child = duplicate_high(is_input ? read_end.get() : write_end.get());
      prepared.parent_end = is_input ? std::move(write_end) : std::move(read_end);
      prepared.child_end = std::move(child);
      break;
    }
    case Stdio::Kind::File: {
      const int flags = is_input ? O_RDONLY : O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
      prepared.child_end = open_high(path, flags, mode);
      break;
    }
    case Stdio::Kind::Fd:
      prepared.child_end = duplicate_high(fd);
      break;
  }
  return prepared;
}

// The executable candidates in lookup order, resolved before the child starts because it may not
// allocate.
std::vector<std::string> program_candidates(const std::filesystem::path& program, const char* path_value) {
  const std::string& name = program.native();
  if (name.find('/') != std::string::npos) {
    return {name};
  }
  std::vector<std::string> candidates;
  if (name.empty()) {
    return candidates;
  }
  std::string_view search = path_value != nullptr ? path_value : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = search.find(':');
    std::string directory(search.substr(0, colon));
    // An empty entry means the current directory.
    candidates.push_back(directory.empty() ? name : directory + "/" + name);
    if (colon == std::string_view::npos) {
      break;
    }
    search.remove_prefix(colon + 1);
  }
  return candidates;
}

// Milliseconds until the deadline, rounded up, 0 once it has passed.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// Reports errno to the parent over the error pipe and ends the child. Async-signal-safe.
[[noreturn]] void child_fail(int error_pipe) {
  const int error = errno;
  ssize_t ignored = ::write(error_pipe, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Makes `source` the child's descriptor `target`; dup2 clears close-on-exec on the copy.
void install(int source, int target, int error_pipe) {
  if (source >= 0 && ::dup2(source, target) < 0) {
    child_fail(error_pipe);
  }
}

// What the child of Command::spawn needs, all prepared by the parent: the child shares the
// parent's memory until it execs, so it only reads this and makes system calls.
struct ChildSetup {
  bool new_session = false;
  bool new_group = false;
  bool controlling_terminal = false;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  const std::vector<int>* keep_fds = nullptr;
  const char* cwd = nullptr;
  const std::vector<std::string>* candidates = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int error_pipe = -1;
  int parent_death_signal = 0;
  pid_t parent = 0;
};

// The child's side of spawn(): runs on its own small stack in the parent's memory (the parent's
// thread is suspended until the exec), with every signal blocked.
int run_child(void* argument) {
  const ChildSetup& setup = *static_cast<const ChildSetup*>(argument);
  const int error_pipe = setup.error_pipe;
  // A handler inherited from the parent would run on the parent's memory; the exec resets them
  // anyway. Ignored signals stay ignored, as they would across the exec.
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL) {
      struct sigaction reset {};
      reset.sa_handler = SIG_DFL;
      ::sigaction(number, &reset, nullptr);
    }
  }
  if (setup.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, setup.parent_death_signal) < 0) child_fail(error_pipe);
    // The parent may have gone before the request took effect: then nobody would send it.
    if (::getppid() != setup.parent) ::_exit(127);
  }
  if (setup.new_session) {
    if (::setsid() < 0) child_fail(error_pipe);
  } else if (setup.new_group) {
    if (::setpgid(0, 0) < 0) child_fail(error_pipe);
  }
  install(setup.stdin_fd, STDIN_FILENO, error_pipe);
  install(setup.stdout_fd, STDOUT_FILENO, error_pipe);
  install(setup.stderr_fd, STDERR_FILENO, error_pipe);
  if (setup.controlling_terminal && ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) < 0) {
    child_fail(error_pipe);
  }
  // Nothing else of the parent's reaches the program: descriptors opened without
  // close-on-exec (Asio's sockets, a daemon's listener) would otherwise leak into every child.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  for (const int fd : *setup.keep_fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) child_fail(error_pipe);
  }
  if (setup.cwd != nullptr && ::chdir(setup.cwd) < 0) {
    child_fail(error_pipe);
  }
  // The parent may block or ignore signals (a server ignores SIGPIPE, a world run SIGINT); the
  // child starts clean.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);

  int saved_error = ENOENT;
  for (const std::string& candidate : *setup.candidates) {
    ::execve(candidate.c_str(), setup.argv, setup.envp);
    // Like execvp: keep looking after a missing file or a refused one, remembering the refusal.
    if (errno == EACCES) {
      saved_error = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      saved_error = errno;
      break;
    }
  }
  errno = saved_error;
  child_fail(error_pipe);
}

// Starts run_child(setup) as a new process that shares this one's memory until it execs or
// ends, while the calling thread waits: unlike fork(), nothing of a large, many-threaded parent
// is copied or write-protected. Returns the pid, or -1 with errno.
pid_t start_child(ChildSetup& setup) {
  constexpr std::size_t kChildStackBytes = 64 * 1024;
  auto stack = std::make_unique<char[]>(kChildStackBytes);
  // The stack grows down from its 16-byte aligned top.
  const auto top = reinterpret_cast<std::uintptr_t>(stack.get() + kChildStackBytes) & ~std::uintptr_t{15};
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(run_child, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = clone_error;
  return pid;
}

}  // namespace

Child Command::spawn() const {
  // Everything the child needs is built here: until its exec it may only make system calls.
  std::vector<std::string> env_strings;
  if (!env_clear_) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      const std::string key(text.substr(0, text.find('=')));
      if (env_changes_.find(key) == env_changes_.end()) {
        env_strings.emplace_back(text);
      }
    }
  }
  for (const auto& [key, value] : env_changes_) {
    if (value) {
      env_strings.push_back(key + "=" + *value);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string arg0 = program_.native();
  std::vector<std::string> argv_strings;
  argv_strings.push_back(arg0);
  argv_strings.insert(argv_strings.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (std::string& entry : argv_strings) argv.push_back(entry.data());
  argv.push_back(nullptr);

  const char* path_value = nullptr;
  std::optional<std::string> child_path;
  if (auto found = env_changes_.find("PATH"); found != env_changes_.end()) {
    child_path = found->second;
    path_value = child_path ? child_path->c_str() : nullptr;
  } else if (!env_clear_) {
    path_value = std::getenv("PATH");
  }
  const std::vector<std::string> candidates = program_candidates(program_, path_value);

  PreparedStdio in = prepare_stdio(stdin_, true, stdin_.path_, stdin_.append_, stdin_.mode_, stdin_.fd_);
  PreparedStdio out = prepare_stdio(stdout_, false, stdout_.path_, stdout_.append_, stdout_.mode_, stdout_.fd_);
  PreparedStdio err = prepare_stdio(stderr_, false, stderr_.path_, stderr_.append_, stderr_.mode_, stderr_.fd_);
  auto [error_read, error_write] = make_pipe();
  const char* cwd = cwd_ ? cwd_->c_str() : nullptr;

  ChildSetup setup;
  setup.new_session = new_session_;
  setup.new_group = new_group_;
  setup.controlling_terminal = controlling_terminal_;
  setup.stdin_fd = in.child_end.get();
  setup.stdout_fd = out.child_end.get();
  setup.stderr_fd = err.child_end.get();
  setup.keep_fds = &keep_fds_;
  setup.cwd = cwd;
  setup.candidates = &candidates;
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.error_pipe = error_write.get();
  setup.parent_death_signal = parent_death_signal_;
  setup.parent = ::getpid();
  const pid_t pid = start_child(setup);
  if (pid < 0) {
    throw IoError::last_os_error();
  }

  // Parent: the child's ends belong to the child now.
  error_write.reset();
  in.child_end.reset();
  out.child_end.reset();
  err.child_end.reset();
  if (new_group_ && !new_session_) {
    // Also set from this side so the group exists once spawn() returns; losing the race to exec
    // (EACCES) is harmless because the child has set it itself by then.
    ::setpgid(pid, pid);
  }

  int child_error = 0;
  std::size_t received = 0;
  while (received < sizeof child_error) {
    const ssize_t count =
        ::read(error_read.get(), reinterpret_cast<char*>(&child_error) + received, sizeof child_error - received);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    received += static_cast<std::size_t>(count);
  }
  if (received == sizeof child_error) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw IoError::from_errno(child_error);
  }
  // Killing a group the child does not lead would miss it, and the reap after would hang.
  const KillOnDrop kill_mode =
      kill_on_drop_ == KillOnDrop::Group && !new_group_ && !new_session_ ? KillOnDrop::Process : kill_on_drop_;
  return Child(pid, kill_mode, new_group_ || new_session_, std::move(in.parent_end), std::move(out.parent_end),
               std::move(err.parent_end));
}

Output Command::output() const {
  Command command = *this;
  if (stdin_.kind() == Stdio::Kind::Inherit) command.stdin_ = Stdio::null();
  if (stdout_.kind() == Stdio::Kind::Inherit) command.stdout_ = Stdio::piped();
  if (stderr_.kind() == Stdio::Kind::Inherit) command.stderr_ = Stdio::piped();
  return command.spawn().wait_with_output();
}

Output Command::output_within(std::chrono::milliseconds limit) const {
  Command command = *this;
  if (stdin_.kind() == Stdio::Kind::Inherit) command.stdin_ = Stdio::null();
  if (stdout_.kind() == Stdio::Kind::Inherit) command.stdout_ = Stdio::piped();
  if (stderr_.kind() == Stdio::Kind::Inherit) command.stderr_ = Stdio::piped();
  // In a group of its own, so that what it started ends with it and cannot keep the pipes open.
  command.new_group_ = command.new_group_ || !command.new_session_;
  return command.spawn().wait_with_output_within(limit);
}

Child::Child(pid_t pid, KillOnDrop kill_on_drop, bool leads_group, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid),
      kill_on_drop_(kill_on_drop),
      leads_group_(leads_group),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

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
  if (pid_ <= 0 || status_ || kill_on_drop_ == KillOnDrop::No) {
    return;
  }
  ::kill(kill_on_drop_ == KillOnDrop::Group ? -pid_ : pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<ExitStatus> Child::try_wait() {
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
  if (result == 0) {
    return std::nullopt;
  }
  status_ = ExitStatus(status);
  return status_;
}

ExitStatus Child::wait() {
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
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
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
        fds[i].fd = -1;
      } else {
        data[i].append(buffer, count);
      }
    }
  }
  stdout_.reset();
  stderr_.reset();
  const ExitStatus status = deadline ? wait_until(*deadline, limit) : wait();
  return Output{status, std::move(data[0]), std::move(data[1])};
}

ExitStatus Child::wait_within(std::chrono::milliseconds limit) {
  return wait_until(std::chrono::steady_clock::now() + limit, limit);
}

ExitStatus Child::wait_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
  stdin_.reset();
  if (auto status = poll_until(deadline)) return *status;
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
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void Child::kill_and_reap() {
  if (pid_ <= 0 || status_) return;
  ::kill(leads_group_ ? -pid_ : pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = ExitStatus(status);
}

std::optional<ExitStatus> Child::ended_status() {
  if (status_) return status_;
  siginfo_t info{};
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
  if (::kill(target, SIGTERM) != 0 && errno != ESRCH) throw IoError::last_os_error();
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

IoError timed_out(std::chrono::milliseconds limit) {
  return IoError(IoErrorKind::TimedOut, fmt::format("timed out after {} seconds", limit.count() / 1000.0));
}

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
    if (timeout == 0) throw timed_out(limit);
    pollfd fd{fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw IoError::last_os_error();
    }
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
