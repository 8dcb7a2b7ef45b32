/*
 * Tests the local terminal helpers on a pseudo-terminal from PtyTerminal. TerminalModeGuard::enter
 * switches the slave into raw mode and writes its enter sequence; when the guard goes, the saved
 * mode comes back and the leave sequence is written. The other tests cover require_interactive,
 * the size lookup with its fallbacks, and the nested-session check driven by an environment
 * variable. same_mode compares only the four flag words and the VMIN and VTIME entries, so other
 * control characters may differ.
 */
#include "pty_terminal.hpp"
#include "terminal_cli/local_terminal.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zorvane::terminal_cli {
namespace {

using zorvane::test::expect_error;
using zorvane::test::ScopedEnv;

using test::PtyTerminal;

// On a failed tcgetattr the failure is recorded and the zeroed struct is returned.
termios mode_of(int fd) {
  termios mode{};
  EXPECT_EQ(::tcgetattr(fd, &mode), 0);
  return mode;
}

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(TerminalModeGuard, RawModeAndAlternateScreenUntilDropped) {
  PtyTerminal pty(24, 80);
  const termios before = mode_of(pty.slave());
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    TerminalModeGuard guard = TerminalModeGuard::enter(pty.io());
    const termios raw = mode_of(pty.slave());
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
    EXPECT_FALSE(raw.c_oflag & OPOST);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    // 21 is the length of the enter sequence: 8 + 4 + 3 + 6 bytes.
    ASSERT_TRUE(pty.wait_for([](const std::string& out) { return out.size() >= 21; }));
    EXPECT_EQ(pty.output(), "\x1b[?1049h\x1b[2J\x1b[H\x1b[?25l");
    // Moving the guard hands over the restoring.
    TerminalModeGuard moved = std::move(guard);
  }
  // After the scope the mode equals the one read before enter, so the move did not leave the
  // terminal raw.
  EXPECT_TRUE(same_mode(mode_of(pty.slave()), before));
  // The leave sequence is 58 bytes (seven 8-byte sequences less two bytes for the shorter ones)
  // and starts at offset 21, right after the enter sequence.
  ASSERT_TRUE(pty.wait_for([](const std::string& out) { return out.size() >= 21 + 58; }));
  EXPECT_EQ(pty.output_since(21), "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?25h\x1b[0m\x1b[?1049l");
}

TEST(TerminalModeGuard, RefusesWhatIsNotATerminal) {
  auto [read_end, write_end] = util::make_pipe();
  PtyTerminal pty(24, 80);
  const std::string expected = "terminal attach requires an interactive stdin and stdout";
  // Input and output must each be a terminal: a pipe on either side gives the same refusal, both
  // from enter and from require_interactive.
  EXPECT_EQ(expect_error([&] { TerminalModeGuard::enter({read_end.get(), pty.slave(), "/dev/null"}); }), expected);
  EXPECT_EQ(expect_error([&] { TerminalModeGuard::enter({pty.slave(), write_end.get(), "/dev/null"}); }), expected);
  EXPECT_EQ(expect_error([&] { require_interactive({pty.slave(), write_end.get(), "/dev/null"}); }), expected);
  EXPECT_NO_THROW(require_interactive(pty.io()));
}

TEST(LocalTerminalSize, OutputThenInputThenDefault) {
  PtyTerminal output(30, 100);
  PtyTerminal input(40, 120);
  auto [read_end, write_end] = util::make_pipe();
  // The output fd's size is preferred. When the output is a pipe the input's size is used, and
  // with neither side a terminal the result is 24 x 80.
  EXPECT_EQ(local_terminal_size({input.slave(), output.slave(), ""}), (TerminalSize{30, 100}));
  EXPECT_EQ(local_terminal_size({input.slave(), write_end.get(), ""}), (TerminalSize{40, 120}));
  EXPECT_EQ(local_terminal_size({read_end.get(), write_end.get(), ""}), (TerminalSize{24, 80}));
  // A size with a zero in it does not count.
  output.set_size(0, 100);
  // With the output at 0 rows the input's 40 x 120 is taken. Once the input also has a zero column
  // both are skipped and the result falls back to 24 x 80, which terminal_pty_size gives too.
  EXPECT_EQ(local_terminal_size({input.slave(), output.slave(), ""}), (TerminalSize{40, 120}));
  input.set_size(40, 0);
  EXPECT_EQ(local_terminal_size({input.slave(), output.slave(), ""}), (TerminalSize{24, 80}));
  EXPECT_EQ(terminal_pty_size({input.slave(), output.slave(), ""}), (TerminalSize{24, 80}));
}

TEST(RequireNotNested, RefusesInsideADaemonTerminalEvenWhenEmpty) {
  const std::string refusal =
      "nested Zorvane terminals are disabled; detach with Ctrl+B D before starting or attaching to another terminal";
  {
    // The variable counts as soon as it is set, even to an empty string; only unsetting it,
    // through nullopt, lets the check pass.
    ScopedEnv env("ZORVANE_TERMINAL_RUNTIME_ID", "");
    EXPECT_EQ(expect_error([] { require_not_nested(); }), refusal);
  }
  {
    ScopedEnv env("ZORVANE_TERMINAL_RUNTIME_ID", "abc");
    EXPECT_EQ(expect_error([] { require_not_nested(); }), refusal);
  }
  ScopedEnv env("ZORVANE_TERMINAL_RUNTIME_ID", std::nullopt);
  EXPECT_NO_THROW(require_not_nested());
}

}  // namespace
}  // namespace zorvane::terminal_cli
