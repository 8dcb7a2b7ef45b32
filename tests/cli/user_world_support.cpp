#include "test_support/build_paths.hpp"
#include "user_world.hpp"
#include "util/fs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace zorvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

UserWorld::UserWorld() {
  for (const char* name : {"runtime", "state", "home", "bin"}) fs::create_directories(dir_ / name);
  // Typed commands say `zorvane`, as a user would.
  fs::create_symlink(zorvane::test::zorvane_bin(), dir_ / "bin" / "zorvane");
}

UserWorld::~UserWorld() { stop_daemon(); }

Env UserWorld::variables() const {
  const char* path = std::getenv("PATH");
  return {
      {"ZORVANE_DAEMON_RUNTIME_DIR", (dir_ / "runtime").string()},
      {"ZORVANE_DAEMON_STATE_DIR", state_root().string()},
      {"ZORVANE_HOME", (dir_ / "home").string()},
      {"HOME", (dir_ / "home").string()},
      {"ZORVANE_BIN", zorvane::test::zorvane_bin()},
      {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"SHELL", "/bin/sh"},
      {"TERM", "xterm-256color"},
  };
}

const std::vector<std::string>& UserWorld::removed_variables() {
  // A test run from inside a daemon terminal, a tmux session or an agent must not leak that.
  static const std::vector<std::string> names = {"XDG_RUNTIME_DIR",
                                                 "XDG_STATE_HOME",
                                                 "ZORVANE_TERMINAL_RUNTIME_ID",
                                                 "NO_COLOR",
                                                 "TMUX",
                                                 "TMUX_PANE",
                                                 "ZORVANE_AGENT_CONTROL_SOCKET",
                                                 "ZORVANE_AGENT_CONTROL_TOKEN",
                                                 "ZORVANE_AGENT_CONTROL_TOKEN_FILE"};
  return names;
}

util::Command UserWorld::program(const fs::path& path, const std::vector<std::string>& args, const Env& extra) const {
  util::Command command(path);
  command.args(args);
  for (const std::string& name : removed_variables()) command.env_remove(name);
  for (const auto& [key, value] : variables()) command.env(key, value);
  for (const auto& [key, value] : extra) command.env(key, value);
  return command;
}

Outcome UserWorld::run(const std::vector<std::string>& args, const Env& extra) const {
  const util::Output output = command(args, extra).output();
  return {output.status.code().value_or(-1), output.stdout_data, output.stderr_data};
}

std::optional<pid_t> UserWorld::daemon_pid() const {
  const auto metadata = util::read_file_if_exists(metadata_file());
  if (!metadata) return std::nullopt;
  const auto pid = nlohmann::json::parse(*metadata, nullptr, false).value("pid", 0);
  if (pid <= 1) return std::nullopt;
  return static_cast<pid_t>(pid);
}

void UserWorld::stop_daemon() const {
  if (!daemon_pid()) return;
  run({"daemon", "stop"});
  // The daemon removes its metadata last; one still there after a while is ended by its pid.
  eventually([&] { return !fs::exists(metadata_file()); }, 3s);
  if (const auto pid = daemon_pid()) ::kill(*pid, SIGKILL);
}

PtyRun::PtyRun(util::Command command, std::uint16_t rows, std::uint16_t cols) {
  int master = -1;
  int slave = -1;
  winsize size{rows, cols, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  util::UniqueFd slave_fd(slave);
  ::tcgetattr(slave, &initial_mode_);
  output_.emplace(util::UniqueFd(master));
  command.set_stdin(util::Stdio::fd(slave))
      .set_stdout(util::Stdio::fd(slave))
      .set_stderr(util::Stdio::fd(slave))
      .new_session()
      .controlling_terminal()
      .kill_on_drop(util::KillOnDrop::Process);
  child_.emplace(command.spawn());
  // Only the command holds the terminal now: its end shows as the end of the output.
}

PtyRun::~PtyRun() {
  // The command goes first, then the reader.
  child_.reset();
}

termios PtyRun::mode() const {
  termios mode{};
  ::tcgetattr(output_->master(), &mode);
  return mode;
}

bool PtyRun::shows(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_for([&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

std::optional<int> PtyRun::wait_exit(std::chrono::milliseconds timeout) {
  std::optional<util::ExitStatus> status;
  eventually([&] { return (status = child_->try_wait()).has_value(); }, timeout);
  if (!status) return std::nullopt;
  // Something the command started may still hold the terminal; the output is complete anyway
  // once the reader has seen its end or nothing more arrives for a moment.
  eventually([&] { return output_->drained(); }, 5s);
  return status->code();
}

std::string without_cr(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace zorvane::test
