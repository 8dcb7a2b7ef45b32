/*
 * Unit tests of the Terminal emulator. A table of cases feeds control sequences and checks the
 * screen text and the cursor. Further tests cover feeds split mid-sequence, the wrapped flag,
 * scrollback and its view offset, row order after scrolls, alternate screens, SGR parsing and
 * Style::write. Input modes, cursor state, callbacks, resizing, size limits and the formatted
 * state are covered too. Text checks go through row_text, which reflects the current scroll view;
 * style checks read cell(...)->style().
 */
#include "test_support/row_text.hpp"
#include "vt/render.hpp"
#include "vt/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::vt {
namespace {

using zorvane::test::row_text;

// Collects the visible rows from top to bottom. The expectations show that trailing blanks are
// dropped and leading ones kept.
std::vector<std::string> screen_text(const Terminal& terminal) {
  std::vector<std::string> rows;
  for (std::uint16_t r = 0; r < terminal.rows(); ++r) rows.push_back(row_text(terminal, r));
  return rows;
}

// One table case: the input fed to a rows x cols terminal, the expected text per row, and the
// zero-based cursor position afterwards.
struct SequenceCase {
  const char* name;
  std::uint16_t rows;
  std::uint16_t cols;
  std::string input;
  std::vector<std::string> screen;
  std::uint16_t cursor_row;
  std::uint16_t cursor_col;
};

TEST(Terminal, ControlSequencesEditTheScreen) {
  // Pending wrap works like this: in four columns, "abcd" leaves the cursor on column 3 rather
  // than on the next row. In "LF keeps the column", "cd" lands at columns 2 and 3 and the cursor
  // at 4.
  const SequenceCase cases[] = {
      {"plain text and CR LF", 3, 10, "ab\r\ncd", {"ab", "cd", ""}, 1, 2},
      {"LF keeps the column", 3, 10, "ab\ncd", {"ab", "  cd", ""}, 1, 4},
      {"autowrap", 3, 4, "abcdef", {"abcd", "ef", ""}, 1, 2},
      {"pending wrap waits for the next character", 3, 4, "abcd", {"abcd", "", ""}, 0, 3},
      {"scrolling at the bottom", 2, 5, "1\r\n2\r\n3", {"2", "3"}, 1, 1},
      {"cursor position and erase to end", 3, 10, "hello\x1b[1;3H\x1b[K", {"he", "", ""}, 0, 2},
      {"erase to start of line", 3, 10, "hello\x1b[1;3H\x1b[1K", {"   lo", "", ""}, 0, 2},
      {"erase display below", 3, 5, "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[J", {"aaa", "b", ""}, 1, 1},
      {"erase display above", 3, 5, "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[1J", {"", "  b", "ccc"}, 1, 1},
      {"insert characters", 1, 8, "abcdef\x1b[1;2H\x1b[2@", {"a  bcdef"}, 0, 1},
      {"delete characters", 1, 8, "abcdef\x1b[1;2H\x1b[2P", {"adef"}, 0, 1},
      {"erase characters", 1, 8, "abcdef\x1b[1;2H\x1b[2X", {"a  def"}, 0, 1},
      {"insert lines", 3, 5, "a\r\nb\r\nc\x1b[2H\x1b[L", {"a", "", "b"}, 1, 0},
      {"delete lines", 3, 5, "a\r\nb\r\nc\x1b[1H\x1b[M", {"b", "c", ""}, 0, 0},
      {"scroll region", 4, 5, "top\x1b[2;3r\x1b[3H\r\nx\r\ny", {"top", "x", "y", ""}, 2, 1},
      {"reverse index at region top", 3, 5, "a\r\nb\r\nc\x1b[2;3r\x1b[2H\x1bM", {"a", "", "b"}, 1, 0},
      {"origin mode addresses the region", 4, 5, "\x1b[2;3r\x1b[?6h\x1b[1;1Hx\x1b[9;1Hy", {"", "x", "y", ""}, 2, 1},
      {"tabs every 8 columns", 1, 20, "a\tb\tc", {"a       b       c"}, 0, 17},
      {"cleared and set tab stops", 1, 20, "\x1b[3g\x1b[4G\x1bH\rx\ty", {"x  y"}, 0, 4},
      {"save and restore cursor",
       2,
       10,
       "ab\x1b"
       "7\r\ncd\x1b"
       "8x",
       {"abx", "cd"},
       0,
       3},
      {"repeat last character", 1, 10, "a\x1b[3b", {"aaaa"}, 0, 4},
      {"backspace from pending wrap", 1, 3, "abc\bx", {"axc"}, 0, 2},
      {"DEC line drawing", 1, 10, "\x1b(0lqk\x1b(Bq", {"┌─┐q"}, 0, 4},
      {"shift out to G1", 1, 10, "\x1b)0a\x0eq\x0fq", {"a─q"}, 0, 3},
      {"wide characters take two columns", 1, 6, "漢字x", {"漢字x"}, 0, 5},
      {"a wide character at the last column wraps", 2, 5, "abcd漢", {"abcd", "漢"}, 1, 2},
      {"overwriting half of a wide character blanks it", 1, 6, "漢字\x1b[1;2Hx", {" x字"}, 0, 2},
      {"combining mark joins the previous cell", 1, 6, "e\xcc\x81x", {"e\xcc\x81x"}, 0, 2},
      {"invalid UTF-8 becomes U+FFFD",
       1,
       6,
       "a\xff"
       "b",
       {"a\xef\xbf\xbd"
        "b"},
       0,
       3},
      {"unknown sequences are skipped",
       1,
       10,
       "a\x1bP1$qm\x1b\\b\x1b[>4;1mc\x1b]52;c;eA==\x07"
       "d",
       {"abcd"},
       0,
       4},
      {"screen alignment pattern", 2, 3, "\x1b#8", {"EEE", "EEE"}, 0, 0},
  };
  for (const auto& test : cases) {
    // Each case gets a fresh terminal with ten lines of scrollback, so no state carries over from
    // the previous case.
    Terminal terminal(test.rows, test.cols, 10);
    terminal.feed(test.input);
    EXPECT_EQ(screen_text(terminal), test.screen) << test.name;
    EXPECT_EQ(terminal.cursor_row(), test.cursor_row) << test.name;
    EXPECT_EQ(terminal.cursor_col(), test.cursor_col) << test.name;
  }
}

TEST(Terminal, SequencesSplitAcrossFeedsAreKept) {
  const std::string input = "\x1b[1;31m漢\x1b]2;split title\x1b\\x\x1b[2;3Hy";
  Terminal whole(3, 10);
  whole.feed(input);
  for (std::size_t split = 1; split < input.size(); ++split) {
    Terminal parts(3, 10);
    parts.feed(input.substr(0, split));
    parts.feed(input.substr(split));
    ASSERT_EQ(parts.screen(), whole.screen()) << "split at " << split;
    ASSERT_EQ(parts.title(), "split title");
  }
  // SGR 31 becomes indexed colour 1, and SGR 1 sets bold on the cell.
  EXPECT_EQ(whole.cell(0, 0)->style().foreground, Color::indexed(1));
  EXPECT_TRUE(whole.cell(0, 0)->style().bold());
}

TEST(Terminal, WrappedFlagMarksRowsThatContinue) {
  Terminal terminal(4, 5, 10);
  // In five columns, "abcdefgh" wraps after e, so row 0 is marked. CR LF ends row 1 without a
  // wrap.
  terminal.feed("abcdefgh\r\nxyz");
  EXPECT_TRUE(terminal.row_wrapped(0));
  EXPECT_FALSE(terminal.row_wrapped(1));
  EXPECT_FALSE(terminal.row_wrapped(2));
  terminal.feed("\x1b[1;1H\x1b[K");  // erasing to the end of the row ends the continuation
  EXPECT_FALSE(terminal.row_wrapped(0));

  Terminal no_wrap(2, 3);
  // With autowrap off, c lands on the last column. Each later character overwrites that column, so
  // f is left there.
  no_wrap.feed("\x1b[?7labcdef");
  EXPECT_EQ(row_text(no_wrap, 0), "abf");
  EXPECT_FALSE(no_wrap.row_wrapped(0));
}

TEST(Terminal, ScrollbackKeepsLinesAndClampsTheView) {
  Terminal terminal(3, 10, 5);
  for (int i = 0; i < 10; ++i) terminal.feed("line " + std::to_string(i) + "\r\n");
  EXPECT_EQ(terminal.scrollback_lines(), 5u);
  terminal.set_scroll_offset(1000);
  EXPECT_EQ(terminal.scroll_offset(), 5u);
  EXPECT_EQ(row_text(terminal, 0), "line 3");
  EXPECT_EQ(row_text(terminal, 2), "line 5");
  terminal.set_scroll_offset(2);
  EXPECT_EQ(row_text(terminal, 0), "line 6");
  EXPECT_EQ(row_text(terminal, 2), "line 8");
  terminal.set_scroll_offset(0);
  EXPECT_EQ(screen_text(terminal), (std::vector<std::string>{"line 8", "line 9", ""}));

  // A scroll region that does not start at the top keeps nothing.
  Terminal region(3, 10, 5);
  // Lines scrolled out of rows 2 and 3 are dropped, because only scrolls of a region starting at
  // the top row feed the scrollback.
  region.feed("\x1b[2;3r\x1b[3H\n\n\n");
  EXPECT_EQ(region.scrollback_lines(), 0u);
  // The alternate screen has no scrollback.
  Terminal alternate(3, 10, 5);
  // On the alternate screen the offset clamps to zero.
  alternate.feed("\x1b[?1049h\r\n\r\n\r\n\r\n");
  alternate.set_scroll_offset(10);
  EXPECT_EQ(alternate.scroll_offset(), 0u);
}

// Rows must keep their order however the screen was scrolled before: region scrolls, reverse
// index and resizes after the top row has moved, and eviction from a full scrollback.
TEST(Terminal, RowsKeepTheirOrderAfterFullScreenScrolls) {
  using Lines = std::vector<std::string>;
  Terminal terminal(4, 10, 3);
  // Five lines in four rows push a into the scrollback.
  terminal.feed("a\r\nb\r\nc\r\nd\r\ne");
  EXPECT_EQ(screen_text(terminal), (Lines{"b", "c", "d", "e"}));
  // Scrolling rows 2 and 3 drops c, leaving a blank at row 3; row 4 is untouched.
  terminal.feed("\x1b[2;3r\x1b[3H\n");  // scrolls rows 2-3 only
  EXPECT_EQ(screen_text(terminal), (Lines{"b", "d", "", "e"}));
  // Reverse index at the region's top inserts a blank row there, and the region's bottom row falls
  // out.
  terminal.feed("\x1b[2H\x1bM");  // reverse index at the region's top
  EXPECT_EQ(screen_text(terminal), (Lines{"b", "", "d", "e"}));
  // With the region reset, two scrolls at the bottom add b and the blank row, filling the
  // three-line scrollback as a, b, blank.
  terminal.feed("\x1b[r\x1b[4H\r\nx\r\ny");  // b and the blank row go to the scrollback
  EXPECT_EQ(screen_text(terminal), (Lines{"d", "e", "x", "y"}));
  EXPECT_EQ(terminal.scrollback_lines(), 3u);

  // Shrinking keeps the bottom rows. d enters the full scrollback, so a, the oldest line, is
  // evicted.
  terminal.resize(3, 10);  // d leaves at the top; a is evicted
  EXPECT_EQ(screen_text(terminal), (Lines{"e", "x", "y"}));
  terminal.set_scroll_offset(3);
  // The full offset shows the scrollback, b, blank and d, from oldest to newest.
  EXPECT_EQ(screen_text(terminal), (Lines{"b", "", "d"}));
  terminal.set_scroll_offset(1);
  EXPECT_EQ(screen_text(terminal), (Lines{"d", "e", "x"}));
  terminal.set_scroll_offset(0);
  // The scroll pushes e into the scrollback and evicts b, leaving blank, d, e.
  terminal.feed("\r\nw");  // evicts b
  terminal.set_scroll_offset(3);
  EXPECT_EQ(screen_text(terminal), (Lines{"", "d", "e"}));
  terminal.set_scroll_offset(0);

  terminal.resize(5, 10);
  // Growing adds blank rows below, giving x, y, w and two blanks. Scrolling down one row gives
  // blank, x, y, w, blank; z goes on row 5; scrolling rows 2 to 4 up by two leaves only w.
  terminal.feed("\x1b[T\x1b[5Hz\x1b[2;4r\x1b[2S");
  EXPECT_EQ(screen_text(terminal), (Lines{"", "w", "", "", "z"}));
}

TEST(Terminal, AlternateScreenModes) {
  Terminal terminal(3, 10, 10);
  // The red pen is set on the primary screen before switching. Entering with 1049 shows a cleared
  // screen.
  terminal.feed("shell\x1b[1;31m\x1b[?1049h");
  EXPECT_TRUE(terminal.alternate_screen());
  EXPECT_EQ(screen_text(terminal), (std::vector<std::string>{"", "", ""}));
  terminal.feed("\x1b[0m\x1b[3;3Happ");
  terminal.feed("\x1b[?1049l");
  EXPECT_FALSE(terminal.alternate_screen());
  EXPECT_EQ(screen_text(terminal), (std::vector<std::string>{"shell", "", ""}));
  // Leaving 1049 restores the cursor saved on entry, just after "shell".
  EXPECT_EQ(terminal.cursor_col(), 5);
  EXPECT_EQ(terminal.screen().cursor.pen.foreground, Color::indexed(1));  // restored with the cursor

  // 47 keeps the alternate contents; 1047 clears them on leaving.
  terminal.feed("\x1b[?47hkept\x1b[?47l\x1b[?47h");
  // With 47, text written on the alternate screen is still there after leaving and re-entering.
  EXPECT_EQ(row_text(terminal, 0).find("kept") != std::string::npos, true);
  // Leaving 1047 clears the alternate screen, so re-entering shows only blanks.
  terminal.feed("\x1b[?47l\x1b[?1047h\x1b[?1047l\x1b[?1047h");
  EXPECT_EQ(screen_text(terminal), (std::vector<std::string>{"", "", ""}));
}

TEST(Terminal, GraphicRenditionParsesColoursAndAttributes) {
  struct Case {
    const char* sgr;
    Style want;
  };
  // The cases show that 22 clears both bold and dim. Colon colours work with or without the
  // colour-space slot. 4:3 counts as plain underline, and 4:0 turns underline off. 39 and 0 reset,
  // and an empty list means reset.
  const Case cases[] = {
      {"1;2;3;4;7", Style{kBold | kDim | kItalic | kUnderline | kInverse, {}, {}}},
      {"5;8;9", Style{kBlink | kConcealed | kStrikethrough, {}, {}}},
      {"1;2;3;4;5;7;8;9;22;23;24;25;27;28;29", Style{}},
      {"1;22", Style{}},
      {"31;42", Style{0, Color::indexed(1), Color::indexed(2)}},
      {"93;104", Style{0, Color::indexed(11), Color::indexed(12)}},
      {"38;5;208;48;5;17", Style{0, Color::indexed(208), Color::indexed(17)}},
      {"38;2;1;2;3;48;2;4;5;6", Style{0, Color::rgb(1, 2, 3), Color::rgb(4, 5, 6)}},
      {"38:2::1:2:3;1", Style{kBold, Color::rgb(1, 2, 3), {}}},
      {"38:2:1:2:3", Style{0, Color::rgb(1, 2, 3), {}}},
      {"38:5:9", Style{0, Color::indexed(9), {}}},
      {"4:3", Style{kUnderline, {}, {}}},
      {"4;4:0", Style{}},
      {"31;39", Style{}},
      {"1;31;0", Style{}},
      {"", Style{}},
  };
  for (const auto& test : cases) {
    Terminal terminal(1, 5);
    // Each case first sets and then resets bold, inverse and a blue background, so the case's own
    // codes start from a default pen.
    terminal.feed("\x1b[1;7;44m\x1b[0m\x1b[" + std::string(test.sgr) + "mx");
    EXPECT_EQ(terminal.cell(0, 0)->style(), test.want) << test.sgr;
  }
}

// Each attribute, set and then reset by its own code, survives the formatted state and a diff.
TEST(Terminal, EveryAttributeSurvivesTheStateAndTheDiff) {
  struct Case {
    const char* name;
    const char* set;
    const char* reset;
    std::uint8_t attribute;
  };
  // Rapid blink, code 6, sets the same bit as blink, and both are cleared by 25.
  const Case cases[] = {
      {"bold", "1", "22", kBold},
      {"dim", "2", "22", kDim},
      {"italic", "3", "23", kItalic},
      {"underline", "4", "24", kUnderline},
      {"blink", "5", "25", kBlink},
      {"rapid blink", "6", "25", kBlink},
      {"inverse", "7", "27", kInverse},
      {"concealed", "8", "28", kConcealed},
      {"strikethrough", "9", "29", kStrikethrough},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Terminal source(2, 8);
    // "on" is written with the attribute and "off" after its reset. The attribute is then set
    // again after CR LF without writing anything, so only the pen carries it.
    source.feed(std::string("\x1b[31;") + test.set + "mon\x1b[" + test.reset + "moff\r\n\x1b[" + test.set + "m");
    EXPECT_EQ(source.cell(0, 0)->style(), (Style{test.attribute, Color::indexed(1), {}}));
    EXPECT_EQ(source.cell(0, 2)->style(), (Style{0, Color::indexed(1), {}}));
    // The pen keeps the attribute even though no cell has it yet.
    EXPECT_EQ(source.screen().cursor.pen.attributes, test.attribute);

    Terminal copy(2, 8);
    copy.feed(source.formatted_state());
    // Both terminals stay on the primary screen, so whole screens are compared here, pen included.
    EXPECT_EQ(copy.screen(), source.screen());

    Terminal receiver(2, 8);
    const Screen blank = receiver.screen();
    receiver.feed(source.state_diff(blank));
    // Only the rows are compared after the diff; the cursor and pen are not part of this check.
    EXPECT_EQ(receiver.screen().lines, source.screen().lines);
  }
}

TEST(Terminal, EraseUsesThePenBackground) {
  Terminal terminal(2, 4);
  // Erasing the whole screen after setting bold and a red background leaves cells that take the
  // background but not the bold.
  terminal.feed("\x1b[1;41m\x1b[2J");
  const Cell* cell = terminal.cell(1, 3);
  EXPECT_FALSE(cell->has_text());
  EXPECT_EQ(cell->background, Color::indexed(1));
  EXPECT_EQ(cell->attributes(), 0);
}

TEST(Terminal, InputModesAreTrackedAndRendered) {
  Terminal terminal(2, 4);
  // Before any input, every tracked mode is rendered in its reset form.
  EXPECT_EQ(terminal.input_modes(), "\x1b[?1l\x1b>\x1b[?2004l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l");
  terminal.feed("\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h\x1b[?1002h\x1b[?1006h");
  EXPECT_TRUE(terminal.modes().application_cursor);
  EXPECT_TRUE(terminal.modes().application_keypad);
  EXPECT_TRUE(terminal.modes().bracketed_paste);
  EXPECT_EQ(terminal.modes().mouse, MouseMode::ButtonMotion);
  // With 1000 and then 1002 set, only the last mouse mode is active. Rendering resets all three
  // mouse modes and then sets 1002, followed by 1006.
  EXPECT_EQ(terminal.input_modes(), "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1002h\x1b[?1006h");
  terminal.feed("\x1b[?1002l");
  // Resetting the active mode leaves no mouse mode, although 1000 was set earlier; only one mouse
  // mode is tracked.
  EXPECT_EQ(terminal.modes().mouse, MouseMode::None);
  terminal.feed("\x1b[?1003h\x1b[?1000l");  // resetting another mode leaves the active one
  EXPECT_EQ(terminal.modes().mouse, MouseMode::AnyMotion);
}

TEST(Terminal, CursorStateRendersPositionAndVisibility) {
  Terminal terminal(5, 10);
  terminal.feed("\x1b[3;7H");
  // The position is rendered one-based, as it was fed, followed by the visibility mode.
  EXPECT_EQ(terminal.cursor_state(), "\x1b[3;7H\x1b[?25h");
  terminal.feed("\x1b[?25l");
  EXPECT_EQ(terminal.cursor_state(), "\x1b[3;7H\x1b[?25l");
}

class RecordingCallbacks : public Callbacks {
 public:
  // Records a sequence as its marker, its parameters joined by commas with '-' for an absent one,
  // its intermediate and its final byte. For example, ESC [ ; 2 t becomes "-,2t".
  void unhandled_csi(const Terminal&, const Csi& csi) override {
    std::string text;
    if (csi.marker) text.push_back(csi.marker);
    for (std::size_t i = 0; i < csi.count; ++i) {
      if (i) text.push_back(',');
      text += csi.parameters[i] == Csi::kAbsent ? "-" : std::to_string(csi.parameters[i]);
    }
    if (csi.intermediate) text.push_back(csi.intermediate);
    text.push_back(csi.final);
    sequences.push_back(text);
  }
  void title_changed(std::string_view title) override { titles.emplace_back(title); }
  void bell() override { ++bells; }

  std::vector<std::string> sequences;
  std::vector<std::string> titles;
  int bells = 0;
};

TEST(Terminal, CallbacksReceiveQueriesTitlesAndBells) {
  auto callbacks = std::make_shared<RecordingCallbacks>();
  Terminal terminal(3, 10);
  terminal.set_callbacks(callbacks);
  // None of these are handled by the emulator, so all seven reach unhandled_csi, in order.
  terminal.feed("\x1b[c\x1b[>c\x1b[6n\x1b[?6n\x1b[5n\x1b[;2t\x1b[2 q");
  // OSC 0 and 2 set the title, whichever terminator they use. OSC 1 is not reported. Only the lone
  // BEL at the end counts as a bell, not the BELs that end each OSC.
  terminal.feed("\x1b]0;first\x07\x1b]2;second\x1b\\\x1b]1;icon\x07\x07");
  EXPECT_EQ(callbacks->sequences, (std::vector<std::string>{"c", ">c", "6n", "?6n", "5n", "-,2t", "2 q"}));
  EXPECT_EQ(callbacks->titles, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(callbacks->bells, 1);
  EXPECT_EQ(terminal.title(), "second");
  // Queries, titles and bells print nothing on the screen.
  EXPECT_EQ(screen_text(terminal), (std::vector<std::string>{"", "", ""}));
}

TEST(Terminal, ResizeKeepsTheCursorRowAndSaneCells) {
  Terminal terminal(5, 6, 10);
  terminal.feed("a\r\nb\r\nc\r\nd\r\n漢字x");
  // The cursor's row stays at the bottom, so d and the last row survive and a, b, c go to the
  // scrollback. Cutting to three columns keeps 漢 but drops 字 and x, and column 5 clamps to 2.
  terminal.resize(2, 3);
  EXPECT_EQ(screen_text(terminal), (std::vector<std::string>{"d", "漢"}));
  EXPECT_EQ(terminal.cursor_row(), 1);
  EXPECT_EQ(terminal.cursor_col(), 2);
  EXPECT_EQ(terminal.scrollback_lines(), 3u);
  // Zero sizes clamp to one row and one column.
  terminal.resize(0, 0);
  EXPECT_EQ(terminal.rows(), 1);
  EXPECT_EQ(terminal.cols(), 1);
  // A two-column character can't fit in one column, so the cell is no longer wide.
  EXPECT_FALSE(terminal.cell(0, 0)->wide());  // the cut wide character is gone
  terminal.resize(3, 8);
  terminal.feed("xyz");
  // Growing again gives exactly one line per row.
  EXPECT_EQ(terminal.screen().lines.size(), 3u);
}

TEST(Terminal, FormattedStateRestoresWrappedRowsAndPendingWrap) {
  Terminal terminal(3, 4);
  // Twelve characters fill the 3x4 screen exactly, as abcd, efgh and ijkl, leaving a pending wrap
  // with the red pen.
  terminal.feed("abcdef\x1b[1;31mghijkl");
  const std::string state = terminal.formatted_state();
  Terminal copy(3, 4);
  copy.feed(state);
  EXPECT_EQ(copy.screen(), terminal.screen());
  EXPECT_TRUE(copy.screen().cursor.pending_wrap);
  // The next character continues where the original would.
  terminal.feed("k");
  copy.feed("k");
  // The next character wraps and scrolls in both terminals, so the copied pending wrap behaves the
  // same as the original.
  EXPECT_EQ(copy.screen(), terminal.screen());
}

TEST(Terminal, FormattedStateKeepsTheCursorRowsInASmallerReceiver) {
  Terminal terminal(6, 10);
  // The cursor sits on row 3, at column 6 after "four$ ".
  terminal.feed("one\r\ntwo\r\nthree\r\nfour$ ");
  Terminal smaller(2, 10);
  smaller.feed(terminal.formatted_state());
  // A receiver with only two rows keeps the cursor's row and the row above it.
  EXPECT_EQ(screen_text(smaller), (std::vector<std::string>{"three", "four$"}));
  EXPECT_EQ(smaller.cursor_row(), 1);
  EXPECT_EQ(smaller.cursor_col(), 6);
}

TEST(Style, WriteUsesTheFullSgrForm) {
  Style current;
  std::string out;
  // The output always starts with 0 and states both colours, even default ones, as 39 and 49.
  // current is updated to the written style.
  Style{kBold, Color::indexed(1), {}}.write(out, current);
  EXPECT_EQ(out, "\x1b[0;1;38;5;1;49m");
  out.clear();
  Style{0, {}, Color::rgb(0, 0, 255)}.write(out, current);
  EXPECT_EQ(out, "\x1b[0;39;48;2;0;0;255m");
  out.clear();
  // Writing a style equal to current appends nothing.
  Style{0, {}, Color::rgb(0, 0, 255)}.write(out, current);
  EXPECT_EQ(out, "");
  Style{}.write(out, current);
  // The default style writes only the reset.
  EXPECT_EQ(out, "\x1b[0m");
  out.clear();
  Style{kDim | kItalic | kUnderline | kInverse, Color::rgb(1, 2, 3), Color::indexed(200)}.write(out, current);
  // Attributes come in SGR code order, then the foreground, then the background.
  EXPECT_EQ(out, "\x1b[0;2;3;4;7;38;2;1;2;3;48;5;200m");
  out.clear();
  Style{kBlink | kConcealed | kStrikethrough | kBold, {}, {}}.write(out, current);
  // Bold is written first although it is listed last in the mask, because the order follows the
  // code numbers.
  EXPECT_EQ(out, "\x1b[0;1;5;8;9;39;49m");
}

}  // namespace
}  // namespace zorvane::vt

namespace zorvane::vt {
namespace {

TEST(Terminal, SizesAreBounded) {
  // Sizes are clamped on construction: zero rows become 1, and 65535 columns become kMaxCols.
  Terminal terminal(0, 65535);
  EXPECT_EQ(terminal.rows(), 1);
  EXPECT_EQ(terminal.cols(), Terminal::kMaxCols);
  terminal.resize(65535, 0);
  EXPECT_EQ(terminal.rows(), Terminal::kMaxRows);
  EXPECT_EQ(terminal.cols(), 1);
  // With one column each repeated x wraps to a new row. After 65535 repeats the cursor rests on
  // the last row, not past it.
  terminal.feed("x\x1b[65535b");  // repeat is bounded by the screen
  EXPECT_EQ(terminal.cursor_row(), Terminal::kMaxRows - 1);
}

}  // namespace
}  // namespace zorvane::vt
