/*
 * Feeds escape sequences to a vt::Terminal whose callbacks are a HostTerminalCallbacks, then
 * checks what the callbacks collected. That covers replies to device attribute and status queries,
 * cursor reports taken from the active screen, and the latest title change. Replies and titles are
 * drained by take_ calls, so each check sees only what was fed since the previous take.
 */
#include "daemon/terminal/host_terminal_callbacks.hpp"
#include "vt/terminal.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::terminal {
namespace {

// An emulator wired to the daemon's callbacks, as a terminal has it.
struct Emulator {
  // The callbacks are held through a shared pointer, so the test keeps its own handle for draining
  // after the terminal has been fed.
  Emulator() : callbacks(std::make_shared<HostTerminalCallbacks>()), terminal(24, 80, 100) {
    terminal.set_callbacks(callbacks);
  }
  // Feeds and then drains, so the result holds only the replies caused by these bytes.
  std::vector<std::string> replies_to(std::string_view bytes) {
    terminal.feed(bytes);
    return callbacks->take_replies();
  }
  std::shared_ptr<HostTerminalCallbacks> callbacks;
  vt::Terminal terminal;
};

struct QueryCase {
  std::string query;
  std::vector<std::string> replies;
};

TEST(HostTerminalCallbacks, AnswersDeviceAttributeAndStatusQueries) {
  // Supported forms get fixed replies. A nonzero or '=' parameter, a status query without a
  // parameter and private status 5 get none. Several queries in one feed are answered in order.
  const std::vector<QueryCase> cases{
      {"\x1b[c", {"\x1b[?62;22c"}},
      {"\x1b[0c", {"\x1b[?62;22c"}},
      {"\x1b[>c", {"\x1b[>0;0;0c"}},
      {"\x1b[>0c", {"\x1b[>0;0;0c"}},
      {"\x1b[5n", {"\x1b[0n"}},
      {"\x1b[6n", {"\x1b[1;1R"}},
      {"\x1b[?6n", {"\x1b[?1;1R"}},
      {"\x1b[n", {}},
      {"\x1b[1c", {}},
      {"\x1b[=c", {}},
      {"\x1b[>1c", {}},
      {"\x1b[?5n", {}},
      {"\x1b[c\x1b[5n\x1b[>c", {"\x1b[?62;22c", "\x1b[0n", "\x1b[>0;0;0c"}},
  };
  for (const QueryCase& c : cases) {
    // A fresh emulator per case, so no cursor position or leftover reply carries over from the
    // previous case.
    Emulator emulator;
    EXPECT_EQ(emulator.replies_to(c.query), c.replies) << testing::PrintToString(c.query);
  }
}

TEST(HostTerminalCallbacks, ReportsTheCursorOfTheActiveScreen) {
  Emulator emulator;
  // CSI 3;7H puts the cursor at row 3, column 7 (1-based), which the report repeats. Printing "hi"
  // then moves it two columns, to 3;9.
  EXPECT_EQ(emulator.replies_to("\x1b[3;7H\x1b[6n"), (std::vector<std::string>{"\x1b[3;7R"}));
  EXPECT_EQ(emulator.replies_to("hi\x1b[6n"), (std::vector<std::string>{"\x1b[3;9R"}));
  // After 1049h switches to the alternate screen, the report comes from that screen's cursor, and
  // the private ?6n form answers with a ? prefix.
  EXPECT_EQ(emulator.replies_to("\x1b[?1049h\x1b[12;40H\x1b[?6n"), (std::vector<std::string>{"\x1b[?12;40R"}));
  EXPECT_TRUE(emulator.callbacks->take_replies().empty());  // taking leaves none
}

TEST(HostTerminalCallbacks, KeepsTheLastTitleChangeUntilTaken) {
  Emulator emulator;
  EXPECT_EQ(emulator.callbacks->take_title_change(), std::nullopt);
  emulator.terminal.feed("\x1b]0;first\x07\x1b]2;  second   one \x07");
  // Of two changes before a take, only the last is kept. Outer blanks are trimmed and the inner
  // run of spaces becomes one.
  EXPECT_EQ(emulator.callbacks->take_title_change(), std::optional<std::string>("second one"));
  EXPECT_EQ(emulator.callbacks->take_title_change(), std::nullopt);

  emulator.terminal.feed("\x1b]2;\x1b\\");
  // A TitleChange is an optional inside an optional. The outer one is set when a change happened;
  // the inner one is nullopt when an empty title cleared it, here ended by ST instead of BEL.
  const HostTerminalCallbacks::TitleChange cleared = emulator.callbacks->take_title_change();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, std::nullopt);
}

}  // namespace
}  // namespace zorvane::daemon::terminal
