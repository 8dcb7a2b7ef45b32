#include "pty_terminal.hpp"
#include "terminal_cli/terminal_view.hpp"
#include "util/base64.hpp"
#include "view_mirror.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::terminal_cli {
namespace {

using test::ViewMirror;

constexpr std::string_view kPageUp = "\x1b[5~";
constexpr std::string_view kPageDown = "\x1b[6~";

// A 5 x 20 view with "line 0" .. "line 29" printed: 25 lines in the scrollback, the cursor just
// after "line 29" on the bottom row. Line L of the copy cursor shows "line {29 - L}".
struct ScrolledView : ::testing::Test {
  ScrolledView() : mirror(5, 20) {
    std::string lines;
    for (int i = 0; i < 30; ++i) lines += (i ? "\r\nline " : "line ") + std::to_string(i);
    mirror.feed(lines);
    mirror.draw(true);
  }
  TerminalView& view() { return mirror.view; }
  // The text copied by the last copy, from the OSC 52 sequence the next redraw writes.
  std::string copied() {
    const std::string drawn = mirror.draw();
    const std::size_t start = drawn.find("\x1b]52;c;");
    if (start == std::string::npos) return "<nothing copied>";
    const std::size_t end = drawn.find('\a', start);
    const auto text = util::base64_decode(drawn.substr(start + 7, end - start - 7));
    return text ? *text : "<bad base64>";
  }
  ViewMirror mirror;
};

TEST_F(ScrolledView, EnteringPutsTheCopyCursorOnTheTerminalCursor) {
  view().enter_scroll_mode();
  EXPECT_TRUE(view().scroll_mode());
  ASSERT_TRUE(view().copy_cursor());
  // "line 29" is on the bottom row, the cursor after it.
  EXPECT_EQ(*view().copy_cursor(), (CopyPosition{0, 7}));
  EXPECT_FALSE(view().selection_anchor());
  EXPECT_EQ(view().emulator().scroll_offset(), 0u);
}

TEST_F(ScrolledView, MovesKeepTheCursorInViewAndStopAtTheEnds) {
  view().enter_scroll_mode();
  view().handle_scroll_input("kkkkk");  // five up: one past the top row
  EXPECT_EQ(view().copy_cursor()->line, 5u);
  EXPECT_EQ(view().emulator().scroll_offset(), 1u);
  view().handle_scroll_input(kPageUp);
  EXPECT_EQ(view().copy_cursor()->line, 10u);
  EXPECT_EQ(view().emulator().scroll_offset(), 6u);
  // Top of the scrollback: 25 lines back plus the screen's 5 rows.
  view().handle_scroll_input("g");
  EXPECT_EQ(view().copy_cursor()->line, 29u);
  EXPECT_EQ(view().emulator().scroll_offset(), 25u);
  view().handle_scroll_input(std::string(kPageUp) + "k");
  EXPECT_EQ(view().copy_cursor()->line, 29u);
  view().handle_scroll_input("G");
  EXPECT_EQ(view().copy_cursor()->line, 0u);
  EXPECT_EQ(view().emulator().scroll_offset(), 0u);
  view().handle_scroll_input(std::string(kPageDown) + "j\x1b[B");
  EXPECT_EQ(view().copy_cursor()->line, 0u);
  // Columns stay within the screen.
  view().handle_scroll_input("$l\x1b[C");
  EXPECT_EQ(view().copy_cursor()->col, 19);
  view().handle_scroll_input("0h\x1b[D");
  EXPECT_EQ(view().copy_cursor()->col, 0);
  EXPECT_TRUE(view().scroll_mode());
}

TEST_F(ScrolledView, ScrolledBackLinesAreDrawn) {
  view().enter_scroll_mode();
  view().handle_scroll_input("g");
  const std::string drawn = mirror.draw();
  EXPECT_EQ(test::row_text(mirror.receiver, 0), "line 0");
  EXPECT_EQ(test::row_text(mirror.receiver, 4), "line 4");
  // Mouse reporting and bracketed paste are off while scrolling; the copy cursor is shown at the top row.
  EXPECT_NE(drawn.find("\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l"), std::string::npos);
  EXPECT_NE(drawn.find("\x1b[1;8H\x1b[?25h"), std::string::npos) << drawn;
  EXPECT_EQ(view().visible_copy_position(29, 7), (std::pair<std::uint16_t, std::uint16_t>{0, 7}));
  EXPECT_EQ(view().visible_copy_position(0, 7), std::nullopt);
  EXPECT_EQ(view().visible_copy_position(25, 99), (std::pair<std::uint16_t, std::uint16_t>{4, 19}));
}

TEST_F(ScrolledView, CopiesTheSelectionWithOsc52AndLeaves) {
  view().enter_scroll_mode();
  // Within "line 28", from column 5 to the end of the row.
  view().handle_scroll_input("k0lllllv$y");
  EXPECT_EQ(copied(), "28");
  EXPECT_FALSE(view().scroll_mode());
  EXPECT_FALSE(view().copy_cursor());
  EXPECT_EQ(view().emulator().scroll_offset(), 0u);
}

TEST_F(ScrolledView, ReverseSelectionCopiesTheSameText) {
  view().enter_scroll_mode();
  view().handle_scroll_input("kkkkk0lllllvjjj0ll\r");
  const std::string forwards_reversed = copied();
  view().enter_scroll_mode();
  view().handle_scroll_input("kk0llvkkk0lllll\n");
  EXPECT_EQ(copied(), forwards_reversed);
  EXPECT_EQ(forwards_reversed, "24\nline 25\nline 26\nlin");
}

TEST_F(ScrolledView, CopyAcrossTheScrollbackRestoresTheWindow) {
  view().enter_scroll_mode();
  view().handle_scroll_input("g0v");
  view().handle_scroll_input(std::string(kPageDown) + std::string(kPageDown) + "$");
  const std::size_t offset = view().emulator().scroll_offset();
  std::string expected;
  for (int i = 0; i <= 10; ++i) expected += (i ? "\nline " : "line ") + std::to_string(i);
  view().handle_scroll_input("y");
  EXPECT_EQ(copied(), expected);
  EXPECT_NE(offset, 0u);
}

TEST_F(ScrolledView, CopyWithoutAnchorRingsAndStays) {
  view().enter_scroll_mode();
  view().handle_scroll_input("y");
  EXPECT_TRUE(view().scroll_mode());
  const std::string drawn = mirror.draw();
  EXPECT_NE(drawn.find('\a'), std::string::npos);
  EXPECT_EQ(drawn.find("]52;"), std::string::npos);
}

TEST_F(ScrolledView, EscOrQLeaveAndReturnTheRest) {
  view().enter_scroll_mode();
  EXPECT_EQ(view().handle_scroll_input("k\x1bls\r"), "ls\r");
  EXPECT_FALSE(view().scroll_mode());
  view().enter_scroll_mode();
  EXPECT_EQ(view().handle_scroll_input("q"), "");
  EXPECT_FALSE(view().scroll_mode());
  // An unknown sequence is a lone Esc followed by ordinary input.
  view().enter_scroll_mode();
  EXPECT_EQ(view().handle_scroll_input("\x1b[Z"), "[Z");
  // The prefix key means nothing here.
  view().enter_scroll_mode();
  EXPECT_EQ(view().handle_scroll_input("\x02"
                                       "d"),
            "");
  EXPECT_TRUE(view().scroll_mode());
}

TEST_F(ScrolledView, SelectionIsDrawnInReverseAndRedrawnInFull) {
  view().enter_scroll_mode();
  // Anchor at the start of "line 29", cursor on "line 28" column 2.
  view().handle_scroll_input("0vllk");
  const std::string drawn = mirror.draw();
  const std::string expected = "\x1b[4;3H\x1b[7mne 28" + std::string(13, ' ') + "\x1b[0m\x1b[5;1H\x1b[7ml\x1b[0m";
  EXPECT_NE(drawn.find(expected), std::string::npos) << drawn;
  // The reverse cells are not part of the emulator's screen: the next redraw is full.
  EXPECT_NE(mirror.draw().find("\x1b[2J"), std::string::npos);
}

TEST_F(ScrolledView, ResizeKeepsScrollMode) {
  view().enter_scroll_mode();
  view().handle_scroll_input("k$");
  view().resize(5, 10);
  EXPECT_TRUE(view().scroll_mode());
  EXPECT_EQ(view().copy_cursor()->line, 1u);
  EXPECT_EQ(view().visible_copy_position(1, view().copy_cursor()->col),
            (std::pair<std::uint16_t, std::uint16_t>{3, 9}));
}

TEST(ScrollMode, AlternateScreenHasNoScrollback) {
  ViewMirror mirror(5, 20);
  mirror.feed("old\r\n" + std::string(40, '\n') + "\x1b[?1049h\x1b[2J\x1b[3;1Hmiddle");
  mirror.view.enter_scroll_mode();
  EXPECT_EQ(*mirror.view.copy_cursor(), (CopyPosition{2, 6}));
  mirror.view.handle_scroll_input(kPageUp);
  EXPECT_EQ(mirror.view.copy_cursor()->line, 4u);
  EXPECT_EQ(mirror.view.emulator().scroll_offset(), 0u);
}

TEST(ScrollMode, WideCharactersAndBlankLinesCopyCleanly) {
  ViewMirror mirror(4, 20);
  // A wide-character line, a blank line, a line with trailing blanks.
  mirror.feed("\xe4\xbd\xa0\xe5\xa5\xbd x\r\n\r\nab   \x1b[1;1H");
  mirror.view.enter_scroll_mode();
  mirror.view.handle_scroll_input(
      "v"
      "jj$y");
  const std::string drawn = mirror.draw();
  const std::size_t start = drawn.find("\x1b]52;c;");
  ASSERT_NE(start, std::string::npos);
  const auto text = util::base64_decode(drawn.substr(start + 7, drawn.find('\a', start) - start - 7));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\xe4\xbd\xa0\xe5\xa5\xbd x\n\nab");
}

TEST(ScrollMode, EmptySelectionCopiesNothing) {
  ViewMirror mirror(3, 10);
  mirror.view.enter_scroll_mode();
  mirror.view.handle_scroll_input("$vy");
  EXPECT_NE(mirror.draw().find("\x1b]52;c;\a"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::terminal_cli
