// `terminal` and `attach` from a real pseudo-terminal: how an attach session's end is reported.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AttachFromATerminal : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"runtime", "state", "home"}) fs::create_directories(dir_ / name);
  }
  void TearDown() override { command({"daemon", "stop"}).output(); }

  util::Command command(const std::vector<std::string>& args) {
    util::Command c(ZORVANE_BIN_PATH);
    c.args(args)
        .env("ZORVANE_DAEMON_RUNTIME_DIR", (dir_ / "runtime").string())
        .env("ZORVANE_DAEMON_STATE_DIR", (dir_ / "state").string())
        .env("ZORVANE_HOME", (dir_ / "home").string())
        .env("HOME", (dir_ / "home").string())
        .env("SHELL", "/bin/sh")
        .env("TERM", "xterm-256color");
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "ZORVANE_TERMINAL_RUNTIME_ID",
                             "ZORVANE_AGENT_CONTROL_SOCKET", "ZORVANE_AGENT_CONTROL_TOKEN",
                             "ZORVANE_AGENT_CONTROL_TOKEN_FILE"}) {
      c.env_remove(name);
    }
    return c;
  }

  // Runs the command on a fresh pseudo-terminal; `keys` are typed once `ready` shows on it.
  // Yields everything the terminal showed and the exit status.
  std::pair<std::string, int> on_terminal(const std::vector<std::string>& args, const std::string& ready,
                                          const std::string& keys) {
    util::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(master.valid());
    ::grantpt(master.get());
    ::unlockpt(master.get());
    util::UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    util::Command c = command(args);
    c.set_stdin(util::Stdio::fd(slave.get()))
        .set_stdout(util::Stdio::fd(slave.get()))
        .set_stderr(util::Stdio::fd(slave.get()))
        .new_session()
        .controlling_terminal()
        .kill_on_drop(util::KillOnDrop::Process);
    util::Child child = c.spawn();
    slave.reset();
    std::string shown;
    bool typed = keys.empty();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
        if (n <= 0) {
          // Every holder of the terminal is gone: the command has ended.
          return {shown, child.wait().code().value_or(-1)};
        }
        shown.append(buffer, static_cast<std::size_t>(n));
      }
      if (!typed && shown.find(ready) != std::string::npos) {
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(::write(master.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        typed = true;
      }
      if (auto status = child.try_wait()) return {shown, status->code().value_or(-1)};
    }
    ADD_FAILURE() << "the command did not end; it showed: " << shown;
    return {shown, -1};
  }

  test::TempDir dir_;
};

TEST_F(AttachFromATerminal, DetachingSaysDetachedAndKeepsTheTerminal) {
  const util::Output started = command({"terminal", "--detach", "--name", "keep"}).output();
  ASSERT_EQ(started.status.code(), 0) << started.stderr_data;
  // The alternate screen is entered before the prefix key is read; Ctrl+B d detaches.
  const auto [shown, status] = on_terminal({"attach", "keep"}, "\x1b[?1049h", "\x02" "d");
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("\r\ndetached\r\n"), std::string::npos) << shown;
  const util::Output listed = command({"list"}).output();
  EXPECT_NE(listed.stdout_data.find("keep"), std::string::npos) << listed.stdout_data;
}

TEST_F(AttachFromATerminal, AnEndedProgramEndsTheSession) {
  const auto [shown, status] = on_terminal({"terminal", "--", "sh", "-c", "sleep 1"}, "", "");
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("\r\nterminal session ended\r\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace zorvane
