/*
 * Validates process ids read from outside, decodes waitpid statuses, and builds Command
 * descriptions through chained setters that each store one setting and return the same object.
 * output() and output_within() copy the command, fill in the streams left as Inherit, spawn the
 * copy and hand it to the Child's output waits.
 */
#include "util/process.hpp"

#include "util/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace zorvane::util {

std::optional<pid_t> checked_pid(std::int64_t value) {
  // The upper bound is the largest 32-bit signed value, so the cast below cannot wrap: 2147483648
  // is refused rather than turned into a negative pid.
  if (value < 1 || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

// Needs a normal exit with code 0; an end by a signal is never success.
bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

// A normal exit or a stopped status gives nothing here.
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

// The number is only recorded here, neither duplicated nor closed, so the caller keeps owning it.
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
  // A later env or env_remove on the same key replaces the earlier change: the last call wins.
  env_changes_[key] = value;
  return *this;
}

Command& Command::env_remove(const std::string& key) {
  // Kept as an entry holding nothing rather than erased, so the key is removed from the inherited
  // environment instead of simply left untouched.
  env_changes_[key] = std::nullopt;
  return *this;
}

Command& Command::env_clear() {
  env_clear_ = true;
  // Drops only the changes made before this call; env and env_remove calls made after it are kept.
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

Output Command::output() const {
  // Works on a copy, so this command keeps its own stream settings and can be run again.
  Command command = *this;
  // Only streams left as Inherit are replaced: input from the null device, output and error piped
  // so wait_with_output can capture them.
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
  // A new session already puts the child in its own group, so new_group_ is forced above only when
  // no session was asked for; the bounded wait then kills that whole group on timeout.
  return command.spawn().wait_with_output_within(limit);
}

IoError timed_out(std::chrono::milliseconds limit) {
  // The fraction is kept: a limit of 1500 ms reads "timed out after 1.5 seconds".
  return IoError(IoErrorKind::TimedOut, fmt::format("timed out after {} seconds", limit.count() / 1000.0));
}

}  // namespace zorvane::util
