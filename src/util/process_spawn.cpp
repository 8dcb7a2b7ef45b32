// Starting a Command's process: everything the child needs is prepared by the parent, and the
// child, which shares the parent's memory until it execs, only reads it and makes system calls.

#include "util/error.hpp"
#include "util/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

extern char** environ;

namespace zorvane::util {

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

}  // namespace zorvane::util
