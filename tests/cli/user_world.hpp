#pragma once

// What the user-session tests share: a private world for the real binary (daemon directories,
// HOME, a PATH on which `zorvane` is the binary under test) and a pseudo-terminal to run a
// command on as its controlling terminal.

#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/pty_output.hpp"
#include "test_support/temp_dir.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::test {

using Env = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class UserWorld {
 public:
  UserWorld();
  // Stops whatever daemon this world still has.
  ~UserWorld();
  UserWorld(const UserWorld&) = delete;
  UserWorld& operator=(const UserWorld&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  // Where "auth.json" lives.
  std::filesystem::path state_root() const { return dir_ / "state"; }
  // Where "control.json" and "catalog.json" live.
  std::filesystem::path state_dir() const { return state_root() / "daemons" / "default"; }
  std::filesystem::path metadata_file() const { return dir_ / "runtime" / "daemons" / "default" / "daemon.json"; }

  // A program with this world's environment plus `extra`; `command` runs `zorvane`.
  util::Command program(const std::filesystem::path& path, const std::vector<std::string>& args,
                        const Env& extra = {}) const;
  util::Command command(const std::vector<std::string>& args, const Env& extra = {}) const {
    return program(zorvane::test::zorvane_bin(), args, extra);
  }
  Outcome run(const std::vector<std::string>& args, const Env& extra = {}) const;

  // The daemon's pid from "daemon.json", while that file exists.
  std::optional<pid_t> daemon_pid() const;
  // `daemon stop`, then SIGKILL for a daemon that left its metadata behind.
  void stop_daemon() const;

 private:
  // The variables every program of this world gets, and those it must not inherit.
  Env variables() const;
  static const std::vector<std::string>& removed_variables();

  TempDir dir_;
};

// A command on a fresh pseudo-terminal, which becomes its controlling terminal; the test types
// into the master side and collects everything the command writes.
class PtyRun {
 public:
  PtyRun(util::Command command, std::uint16_t rows = 24, std::uint16_t cols = 80);
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  void type(std::string_view bytes) const { output_->type(bytes); }
  pid_t pid() const { return child_->pid(); }
  // The terminal's attributes before the command started, and now.
  const termios& initial_mode() const { return initial_mode_; }
  termios mode() const;
  std::string output() const { return output_->output(); }
  bool wait_for(const std::function<bool(const std::string&)>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return output_->wait_for(predicate, timeout);
  }
  bool shows(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The exit code once the command has ended and its last output was collected; nothing when
  // it did not end in time (or ended by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  termios initial_mode_{};
  std::optional<PtyOutput> output_;
  std::optional<util::Child> child_;
};

// Every "\r\n" turned into "\n": a terminal's output processing undone.
std::string without_cr(std::string text);

}  // namespace zorvane::test
