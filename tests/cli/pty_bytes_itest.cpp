// The exact bytes the attach client of the real binary writes to the user's terminal: what it
// sets on entry, what it mirrors, what scroll mode copies, and what it resets on the way out.
// A pseudo-terminal sees them all; a terminal multiplexer would interpret some away.

#include "user_world.hpp"

#include <gtest/gtest.h>

#include <termios.h>

#include <string>

namespace zorvane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[2J\x1b[H\x1b[?25l";
constexpr std::string_view kLeaveScreen =
    "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?25h\x1b[0m\x1b[?1049l";
// Written by every redraw in scroll mode: no mouse reports or paste markers while scrolling.
constexpr std::string_view kScrollModes = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l";

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class AttachBytes : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(world_.run({"daemon", "ensure"}).status, 0); }

  // The terminal is left as it was found.
  static void expect_restored(const test::PtyRun& run) {
    const termios before = run.initial_mode();
    const termios after = run.mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
  }

  test::UserWorld world_;
};

TEST_F(AttachBytes, EntryMirroredModesCopyAndExit) {
  // The program turns on bracketed paste and mouse reports, prints a line and waits.
  test::PtyRun run(world_.command(
      {"terminal", "--name", "bytes", "--", "sh", "-c", "printf '\\033[?2004h\\033[?1000hcopy me\\r\\n'; exec cat"}));
  ASSERT_TRUE(run.shows("copy me")) << run.output();
  // Nothing comes before the switch to the alternate screen.
  EXPECT_TRUE(run.output().starts_with(kEnterScreen)) << run.output();
  // The program's input modes reach the user's terminal, so pastes and clicks come back marked.
  EXPECT_TRUE(run.shows("\x1b[?2004h")) << run.output();
  EXPECT_TRUE(run.shows("\x1b[?1000h")) << run.output();

  // Ctrl+B [: scroll mode; up one line to "copy me", select the row, copy.
  const std::size_t before_scroll = run.output().size();
  run.type("\x02[");
  ASSERT_TRUE(run.wait_for([&](const std::string& out) {
    return out.find(kScrollModes, before_scroll) != std::string::npos;
  })) << run.output();
  run.type("k0v$y");
  // OSC 52 with the Base64 of the text, trailing blanks of the row left out.
  ASSERT_TRUE(run.shows("\x1b]52;c;Y29weSBtZQ==\x07")) << run.output();
  EXPECT_EQ(count_of(run.output(), "\x1b]52;"), 1u);

  // Out of scroll mode, the keys reach the program again; cat echoes them back.
  run.type("typed");
  EXPECT_TRUE(run.shows("typed")) << run.output();

  run.type(
      "\x02"
      "d");
  EXPECT_EQ(run.wait_exit(), 0);
  const std::string shown = run.output();
  // Everything switched off and the alternate screen left, then the notice on the user's screen.
  EXPECT_TRUE(shown.ends_with(std::string(kLeaveScreen) + "\r\ndetached\r\n")) << shown;
  EXPECT_EQ(count_of(shown, kLeaveScreen), 1u);
  expect_restored(run);
}

TEST_F(AttachBytes, AReplacedDaemonShowsTheNoticeAndDrawsAgain) {
  ASSERT_EQ(
      world_.run({"terminal", "--detach", "--name", "kept", "--", "sh", "-c", "echo still here; exec cat"}).status, 0);
  test::PtyRun run(world_.command({"attach", "kept"}));
  ASSERT_TRUE(run.shows("still here")) << run.output();
  const std::size_t before = run.output().size();
  ASSERT_EQ(world_.run({"daemon", "replace"}).status, 0);
  // Cleared, cursor hidden, the notice without a line end; then the screen drawn again.
  ASSERT_TRUE(run.wait_for([&](const std::string& out) {
    const std::size_t notice = out.find("\x1b[2J\x1b[H\x1b[?25l[zorvane] reconnecting...", before);
    return notice != std::string::npos && out.find("still here", notice) != std::string::npos;
  })) << run.output().substr(before);
  run.type(
      "\x02"
      "d");
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_TRUE(run.output().ends_with(std::string(kLeaveScreen) + "\r\ndetached\r\n")) << run.output();
  expect_restored(run);
}

TEST_F(AttachBytes, ARefusedAttachLeavesTheTerminalUntouched) {
  test::PtyRun run(world_.command({"attach", "missing"}));
  EXPECT_EQ(run.wait_exit(), 1);
  EXPECT_EQ(run.output(), "Error: terminal not found: missing\r\n");
  expect_restored(run);

  test::PtyRun nested(world_.command({"terminal"}, {{"ZORVANE_TERMINAL_RUNTIME_ID", "outer"}}));
  EXPECT_EQ(nested.wait_exit(), 1);
  EXPECT_EQ(nested.output().find('\x1b'), std::string::npos) << nested.output();
  expect_restored(nested);
}

}  // namespace
}  // namespace zorvane
