/*
 * Exercises the helpers that bring a second view of a vt::Terminal up to date. Handoffs capture
 * both screens as bytes and redraw them, and a row-level diff turns one formatted state into
 * another. Attachment snapshots choose between replaying retained OutputHistory chunks and a full
 * reset, and viewport corrections feed a client emulator the bytes it lacks. Each test drives a
 * real emulator with escape bytes, then feeds the produced bytes into a fresh or client Terminal
 * and compares screens. The capture and snapshot tests also check that the source emulator's
 * screen is unchanged afterwards.
 */
#include "daemon/terminal/screen_snapshot.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::terminal {
namespace {

// The alternate-screen switch sequences. Handoff output and screen-switching corrections are
// expected to begin with one of them.
constexpr std::string_view kLeave = "\x1b[?1049l";
constexpr std::string_view kEnter = "\x1b[?1049h";

// Clears the alternate flag so that two screens compare by content alone. It is used where the
// client switched buffers through a correction rather than through the terminal's own bytes.
vt::Screen comparable(vt::Screen screen) {
  screen.alternate = false;
  return screen;
}

TEST(ScreenHandoff, FormattedJoinsTheScreens) {
  // Without an alternate screen, only the primary bytes follow the leave sequence. With one, the
  // enter sequence and the alternate bytes come after them, so a replaying emulator ends on the
  // alternate screen.
  EXPECT_EQ((TerminalScreenHandoff{"P", std::nullopt}.formatted()), std::string(kLeave) + "P");
  EXPECT_EQ((TerminalScreenHandoff{"P", "A"}.formatted()), std::string(kLeave) + "P" + std::string(kEnter) + "A");
}

TEST(ScreenHandoff, CaptureRestoresTheEmulatorAndRedrawsBothScreens) {
  vt::Terminal terminal(4, 12, 100);
  // Writes a prompt line, switches to the alternate screen, then draws styled text at row 2 column
  // 3 and a status line on row 4.
  terminal.feed("$ vim\r\n\x1b[?1049h\x1b[?1h\x1b[2;3H\x1b[1;32medit me\x1b[0m\x1b[4;1Hstatus");
  const vt::Screen alternate = terminal.screen();
  // The program's output may end in the middle of a sequence: capturing must not disturb it.
  terminal.feed("\x1b[3");
  // Capture happens while the emulator's parser sits in the unfinished sequence fed just above.
  const TerminalScreenHandoff screen = capture_screen(terminal);
  ASSERT_TRUE(screen.alternate.has_value());
  EXPECT_EQ(terminal.screen(), alternate);
  // Completing the pending sequence moves the cursor to row 3 column 1, so x lands at row index 2,
  // column 0. This only works if the capture kept the parser state.
  terminal.feed(";1Hx");
  EXPECT_EQ(terminal.cell(2, 0)->code(), U'x');

  vt::Terminal copy(4, 12);
  // The copy starts plain and must end on the alternate screen from the handoff bytes alone.
  copy.feed(screen.formatted());
  EXPECT_TRUE(copy.alternate_screen());
  // Both write a blank at the same place. This overwrites the x the copy never saw and leaves both
  // cursors in one position.
  terminal.feed("\x1b[3;1H ");
  copy.feed("\x1b[3;1H ");
  EXPECT_EQ(copy.screen(), terminal.screen());
  // Leaving the alternate screen on both shows that the captured primary screen matched too.
  copy.feed(std::string(kLeave));
  terminal.feed(std::string(kLeave));
  EXPECT_EQ(copy.screen(), terminal.screen());
}

TEST(ScreenHandoff, ResizeRedrawsAtTheNewSize) {
  vt::Terminal terminal(3, 10);
  terminal.feed("hello\r\nworld");
  // A 0 by 0 target is accepted. Feeding its primary bytes into a 1x1 emulator must leave that
  // emulator one row high.
  const TerminalScreenHandoff resized = resize_handoff_screen(capture_screen(terminal), 0, 0);
  vt::Terminal one(1, 1);
  one.feed(resized.primary);
  EXPECT_EQ(one.rows(), 1);
  EXPECT_FALSE(resized.alternate.has_value());

  // Growing to 5x20 keeps world on row index 1, with its d at column 4 and the cursor just after
  // it at column 5.
  const TerminalScreenHandoff wider = resize_handoff_screen(capture_screen(terminal), 5, 20);
  vt::Terminal check(5, 20);
  check.feed(wider.primary);
  EXPECT_EQ(check.cell(1, 4)->code(), U'd');
  EXPECT_EQ(check.cursor_row(), 1);
  EXPECT_EQ(check.cursor_col(), 5);
}

TEST(ScreenStateDiff, EmptyForEqualBytesAndTurnsOldIntoNew) {
  vt::Terminal a(3, 10);
  a.feed("same");
  const std::string bytes = a.formatted_state();
  // Identical formatted states give an empty diff.
  EXPECT_EQ(screen_state_diff::diff(bytes, bytes, 3, 10), "");

  vt::Terminal b(3, 10);
  b.feed("same\r\n\x1b[1mnew");
  // The new state comes first and the old second; the diff is then applied to the emulator that
  // holds the old state.
  const std::string diff = screen_state_diff::diff(b.formatted_state(), bytes, 3, 10);
  EXPECT_EQ(diff.find("same"), std::string::npos);  // only the changed row is drawn
  // Applying the diff to the old emulator must reproduce the new screen, bold text included.
  a.feed(diff);
  EXPECT_EQ(a.screen(), b.screen());
}

// after is the last sequence the attaching client already holds, or none on a first attach. reset
// and replayed are the expected decision and the number of chunks replayed.
struct SnapshotCase {
  const char* name;
  std::optional<std::uint64_t> after;
  bool reset;
  std::size_t replayed;
};

TEST(AttachmentSnapshot, DecidesBetweenReplayAndReset) {
  vt::Terminal terminal(3, 20, 100);
  OutputHistory history;
  // Five chunks of which the first two no longer fit in the history.
  const std::string big(OutputHistory::kMaxBytes / 2, 'x');
  for (int i = 0; i < 2; ++i) history.append(big);
  for (int i = 0; i < 3; ++i) history.append("line\r\n");
  // The case table relies on the oldest retained sequence being 2. For example, after 1 continues
  // with chunks 2 through 5 (four of them), while after 0 would need a dropped chunk and resets.
  ASSERT_EQ(history.chunks().front().sequence, 2u);
  // The emulator only sees the short lines; the big chunks exist only in the history.
  terminal.feed("line\r\nline\r\nline\r\n");

  const SnapshotCase cases[] = {
      {"first attach", std::nullopt, true, 0},    {"up to date", 5, false, 0},
      {"oldest retained minus one", 1, false, 4}, {"gap already dropped", 0, true, 0},
      {"ahead of the terminal", 9, true, 0},      {"within the history", 3, false, 2},
  };
  // Whatever the decision, the screen and last sequence are the same. A transcript accompanies a
  // reset and nothing else.
  for (const auto& test : cases) {
    const AttachmentSnapshot snapshot = attachment_snapshot(terminal, history, 3, 20, test.after);
    EXPECT_EQ(snapshot.reset, test.reset) << test.name;
    EXPECT_EQ(snapshot.replay.size(), test.replayed) << test.name;
    EXPECT_EQ(snapshot.transcript.empty(), !test.reset) << test.name;
    EXPECT_EQ(snapshot.last_sequence, 5u) << test.name;
    EXPECT_EQ(snapshot.screen, viewport_snapshot(terminal, 3, 20)) << test.name;
  }
}

TEST(AttachmentSnapshot, FirstAttachToASilentTerminal) {
  vt::Terminal terminal(3, 10, 100);
  OutputHistory history;
  const AttachmentSnapshot snapshot = attachment_snapshot(terminal, history, 3, 10, std::nullopt);
  EXPECT_TRUE(snapshot.reset);
  EXPECT_TRUE(snapshot.replay.empty());
  // With three blank rows, the transcript is one line break between each pair of rows.
  EXPECT_EQ(snapshot.transcript, "\r\n\r\n");
  EXPECT_EQ(snapshot.last_sequence, 0u);
  // With no chunk retained, only the last sequence itself continues.
  EXPECT_FALSE(attachment_snapshot(terminal, history, 3, 10, 0).reset);
  // A client claiming sequence 1 is ahead of last_sequence 0, so it must reset.
  EXPECT_TRUE(attachment_snapshot(terminal, history, 3, 10, 1).reset);
}

TEST(AttachmentSnapshot, FullScreenProgramKeepsRunning) {
  vt::Terminal terminal(3, 10, 100);
  OutputHistory history;
  terminal.feed("prompt\r\n\x1b[?1049hFULL");
  const vt::Screen before = terminal.screen();
  const AttachmentSnapshot snapshot = attachment_snapshot(terminal, history, 3, 10, std::nullopt);
  // The transcript comes from the primary screen only: the prompt row, then a break after each of
  // the two blank rows.
  EXPECT_EQ(snapshot.transcript, "prompt\r\n\r\n");
  EXPECT_NE(snapshot.screen.find(kEnter), std::string::npos);
  EXPECT_NE(snapshot.screen.find("FULL"), std::string::npos);
  EXPECT_NE(snapshot.screen.find("prompt"), std::string::npos);
  // Building the snapshot switches nothing visible: the emulator is left exactly as before.
  EXPECT_EQ(terminal.screen(), before);
}

TEST(ViewportCorrection, BringsTheClientToTheTerminal) {
  vt::Terminal terminal(4, 20, 100);
  vt::Terminal client(4, 20);
  // Each call computes the target from the terminal and feeds the returned correction into client
  // as well, which is why client.screen() is compared right after.
  const auto correct = [&] { return correct_viewport(viewport_target(terminal, 4, 20), client, 4, 20); };

  terminal.feed("$ ls\r\nfile\r\n$ ");
  EXPECT_FALSE(correct().empty());
  EXPECT_EQ(client.screen(), terminal.screen());
  EXPECT_EQ(correct(), "");  // already up to date

  terminal.feed("\x1b[?1049h\x1b[Hfull screen");  // client primary, terminal alternate
  const std::string enter = correct();
  // The switch must come first so that the redraw that follows lands on the alternate screen.
  EXPECT_EQ(enter.substr(0, kEnter.size()), kEnter);
  EXPECT_TRUE(client.alternate_screen());
  EXPECT_EQ(comparable(client.screen()), comparable(terminal.screen()));

  terminal.feed("\x1b[2;1Hmore");  // both alternate
  EXPECT_FALSE(correct().empty());
  EXPECT_EQ(client.screen(), terminal.screen());

  terminal.feed("\x1b[?1049lexit");  // client alternate, terminal primary
  const std::string leave = correct();
  // Here the leave sequence leads, so the primary redraw reaches the primary buffer.
  EXPECT_EQ(leave.substr(0, kLeave.size()), kLeave);
  EXPECT_FALSE(client.alternate_screen());
  EXPECT_EQ(comparable(client.screen()), comparable(terminal.screen()));
}

TEST(ViewportCorrection, AfterAResizeRedrawsOnlyWhatDiffers) {
  vt::Terminal terminal(4, 20, 100);
  terminal.feed("first\r\nsecond\r\n$ ");
  vt::Terminal client(3, 10);
  // The first correction brings the 3x10 client level with a 3x10 view of the 4x20 terminal.
  correct_viewport(viewport_target(terminal, 3, 10), client, 3, 10);
  terminal.feed("x");
  // After one more character, the correction redraws only differing rows, so the earlier line the
  // client already shows is absent.
  const std::string correction = correct_viewport(viewport_target(terminal, 3, 10), client, 3, 10);
  EXPECT_EQ(correction.find("first"), std::string::npos);
  EXPECT_NE(correction.find('x'), std::string::npos);
}

// The skipped redraws are safe only where the full correction finds nothing either: a client fed
// the same bytes as the terminal shows its screen, and the correction of it is empty.
TEST(ViewportCorrection, AClientShowingTheScreenNeedsNoCorrection) {
  // Each case feeds byte streams that touch one area of emulator state: attributes, wide and
  // combining text, wrapping, scroll regions, tab stops and modes, scrollback, and the alternate
  // screen.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain lines", "$ ls\r\nfile\r\n$ echo"},
      {"every attribute",
       "\x1b[1;2;3;4;5;7;8;9mall\x1b[22;23;24;25;27;28;29moff\x1b[38;5;200;48;2;1;2;3mcolour\x1b[0m"},
      {"wide and combining", "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"},
      {"wrapped line", std::string(45, 'w')},
      {"scroll region and saved cursor",
       "\x1b[2;4r\x1b[3;5H\x1b"
       "7text\x1b[1;1Hhome\x1b"
       "8"},
      {"tab stops and modes", "\x1b[3g\x1bH\x1b[?25l\x1b[?2004h\x1b[?1000h\ta\tb"},
      {"scrolled off", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7"},
      {"alternate screen", "primary\x1b[?1049h\x1b[Hfull \x1b[7mscreen"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    vt::Terminal terminal(4, 20, 100);
    vt::Terminal client(4, 20);
    terminal.feed(bytes);
    client.feed(bytes);
    // viewport_shows is the cheap check. The full correction on the next line must agree with it
    // by finding nothing to send.
    EXPECT_TRUE(viewport_shows(terminal, client, 4, 20));
    EXPECT_EQ(correct_viewport(viewport_target(terminal, 4, 20), client, 4, 20), "");
    // A size mismatch alone is enough for viewport_shows to report false.
    EXPECT_FALSE(viewport_shows(terminal, client, 3, 20));
    terminal.feed("x");
    // One extra character on the terminal side also makes it false.
    EXPECT_FALSE(viewport_shows(terminal, client, 4, 20));
  }
}

}  // namespace
}  // namespace zorvane::daemon::terminal
