#pragma once

#include "util/error.hpp"
#include "util/fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::util {

// A process id read from outside (a state file, a request) as a value that may be signalled:
// 1 to 2147483647. Zero and negative values would signal process groups or everything.
std::optional<pid_t> checked_pid(std::int64_t value);

// How a child ended, as waitpid reports it.
class ExitStatus {
 public:
  explicit ExitStatus(int raw_wait_status) : raw_(raw_wait_status) {}

  int raw() const { return raw_; }
  bool success() const;
  // The exit code when the child exited normally.
  std::optional<int> code() const;
  // The signal that ended it.
  std::optional<int> signal() const;
  // "exit status: N" or "signal: N (SIGNAME)".
  std::string to_string() const;

 private:
  int raw_;
};

// One of a child's standard streams.
class Stdio {
 public:
  enum class Kind { Inherit, Null, Pipe, File, Fd };

  static Stdio inherit() { return Stdio(Kind::Inherit); }
  static Stdio null() { return Stdio(Kind::Null); }
  static Stdio piped() { return Stdio(Kind::Pipe); }
  // A file opened for the child (created with `mode` when missing), truncated or appended to.
  static Stdio file(std::filesystem::path path, bool append = false, mode_t mode = 0644);
  // A descriptor the caller keeps owning; the child gets a duplicate.
  static Stdio fd(int fd);

  Kind kind() const { return kind_; }

 private:
  explicit Stdio(Kind kind) : kind_(kind) {}
  friend class Command;

  Kind kind_;
  std::filesystem::path path_;
  bool append_ = false;
  mode_t mode_ = 0644;
  int fd_ = -1;
};

// What a destroyed Child does to a process that has not been waited for.
enum class KillOnDrop {
  No,       // leave it running
  Process,  // SIGKILL the process, then reap it
  Group,    // SIGKILL its process group, then reap it (Process when it leads no group)
};

class Child;
struct Output;

// Describes a process to start. Every process the program starts goes through this class.
class Command {
 public:
  // A program name without "/" is looked up in PATH (the child's PATH when it is set here).
  explicit Command(std::filesystem::path program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);

  Command& env(const std::string& key, const std::string& value);
  Command& env_remove(const std::string& key);
  // Starts from an empty environment instead of the parent's.
  Command& env_clear();

  Command& current_dir(std::filesystem::path directory);

  Command& set_stdin(Stdio stdio);
  Command& set_stdout(Stdio stdio);
  Command& set_stderr(Stdio stdio);

  // The child becomes the leader of a new process group (its pid is the group id).
  Command& new_process_group();
  // The child starts a new session (and so a new process group).
  Command& new_session();
  // After new_session: makes the child's standard input its controlling terminal.
  Command& controlling_terminal();

  // The descriptor stays open in the child at the same number.
  Command& keep_fd(int fd);

  // The child gets `signal` when the thread that spawned it ends (Linux's parent-death signal),
  // and ends at once when that thread ended before it could ask. Spawn from a thread that lives
  // as long as the child should (a pool thread of a server), not from a short-lived one.
  Command& parent_death_signal(int signal);

  Command& kill_on_drop(KillOnDrop mode);

  // Starts the process. Throws IoError with the operating system's error when the program cannot
  // be started, e.g. "No such file or directory (os error 2)".
  Child spawn() const;

  // Runs to completion: standard input from the null device unless set, standard output and
  // error captured unless set. Throws IoError.
  Output output() const;
  // As output(), bounded: once `limit` has passed the child (its process group when it leads
  // one) is killed and reaped, and timed_out(limit) is thrown. Throws IoError.
  Output output_within(std::chrono::milliseconds limit) const;

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  bool env_clear_ = false;
  // Set (value) or removed (nothing), applied over the inherited environment.
  std::map<std::string, std::optional<std::string>> env_changes_;
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_ = Stdio::inherit();
  Stdio stdout_ = Stdio::inherit();
  Stdio stderr_ = Stdio::inherit();
  bool new_group_ = false;
  bool new_session_ = false;
  bool controlling_terminal_ = false;
  std::vector<int> keep_fds_;
  int parent_death_signal_ = 0;
  KillOnDrop kill_on_drop_ = KillOnDrop::No;
};

// A started process. Move-only; see KillOnDrop for what destruction does.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The status when the child has ended, without blocking. Throws IoError.
  std::optional<ExitStatus> try_wait();
  // Closes a piped standard input (so a child reading it can finish), then blocks until the
  // child ends. Throws IoError.
  ExitStatus wait();
  // Closes a piped standard input, reads piped output to its end, then waits. Throws IoError.
  Output wait_with_output();
  // The bounded forms: once `limit` has passed the child (its process group when it leads one)
  // is killed and reaped, and timed_out(limit) is thrown. Throws IoError.
  ExitStatus wait_within(std::chrono::milliseconds limit);
  // Waits at most `limit` for the child to end, leaving it running when it has not: nothing
  // then. Unlike wait(), a piped standard input stays open. Throws IoError.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  Output wait_with_output_within(std::chrono::milliseconds limit);

  // Sends a signal to the process; does nothing once it has been waited for. Throws IoError.
  void kill(int signal = SIGKILL);
  // Sends a signal to the process group the child leads; does nothing once it has been waited
  // for, since its pid, and so the group id, may then belong to others. Throws IoError.
  void kill_group(int signal = SIGKILL);
  // SIGKILL to the child (its whole group when it leads one), then reaps it. Never throws.
  void kill_and_reap();

  // Whether the child has ended, leaving it unreaped (so its pid, and the id of the group it
  // leads, stay taken). Throws IoError.
  bool has_ended() { return ended_status().has_value(); }
  // How the child ended, leaving it unreaped as has_ended does; nothing while it runs. Throws
  // IoError.
  std::optional<ExitStatus> ended_status();
  // Ends the child with its process group when it leads one (else alone): SIGTERM, up to `grace`
  // for every process of the group to end, SIGKILL to what remains, then reaps the child and
  // gives its status. The child is reaped last, so the group's id is not reused before the
  // SIGKILL: processes the child left behind in its group end with it, even one ignoring SIGTERM.
  // Throws IoError.
  ExitStatus end_with_group(std::chrono::milliseconds grace);

  // The parent's ends of piped streams (invalid when not piped or already taken).
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Gives up the child: destruction will neither kill nor reap it.
  void detach() { kill_on_drop_ = KillOnDrop::No; }

 private:
  friend class Command;
  Child(pid_t pid, KillOnDrop kill_on_drop, bool leads_group, UniqueFd in, UniqueFd out, UniqueFd err);
  void drop();
  ExitStatus wait_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit);
  std::optional<ExitStatus> poll_until(std::chrono::steady_clock::time_point deadline);
  Output collect_output(std::optional<std::chrono::steady_clock::time_point> deadline, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  KillOnDrop kill_on_drop_ = KillOnDrop::No;
  bool leads_group_ = false;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

struct Output {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

// The failure of a bounded wait: a TimedOut IoError reading "timed out after {} seconds".
IoError timed_out(std::chrono::milliseconds limit);

// Reads lines from a descriptor (a child's output) through a buffer, each read bounded by a
// deadline so that a silent peer cannot hold the reader forever.
class TimedLineReader {
 public:
  explicit TimedLineReader(int fd, std::size_t buffer_size = 8192) : fd_(fd), buffer_size_(buffer_size) {}

  // The next line without its line feed; a last line without one counts; nothing at the end of
  // input. Throws IoError, timed_out(limit) once `deadline` has passed.
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit);

 private:
  int fd_;
  std::size_t buffer_size_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace zorvane::util
