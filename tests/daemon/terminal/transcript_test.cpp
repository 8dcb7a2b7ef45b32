/*
 * Checks transcript output from emulator rows. rows_of renders every visible row through
 * append_transcript_row the way a caller walks a screen, carrying each row's wrap flag into the
 * next. primary_transcript covers the scrollback and primary screen, even while the alternate
 * screen is showing, and must leave the emulator unchanged.
 */
#include "daemon/terminal/transcript.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::terminal {
namespace {

std::string rows_of(const std::string& output, std::uint16_t rows, std::uint16_t cols) {
  vt::Terminal terminal(rows, cols);
  terminal.feed(output);
  std::string out;
  bool previous_wrapped = false;
  for (std::uint16_t r = 0; r < rows; ++r) {
    // The fourth argument is true on every row but the last, which yields the line breaks between
    // rows. previous_wrapped lets a continued row join the one above without a break.
    append_transcript_row(terminal, r, cols, previous_wrapped, r + 1 < rows, out);
    previous_wrapped = terminal.row_wrapped(r);
  }
  return out;
}

TEST(TranscriptRow, WritesStyledTextRows) {
  struct Case {
    const char* name;
    std::uint16_t rows;
    std::uint16_t cols;
    std::string output;
    std::string want;
  };
  // For example, abcdef at 4 columns wraps to ef on row 2. It is written as one line, followed by
  // a single break before the empty third row.
  const Case cases[] = {
      {"blank screen", 3, 5, "", "\r\n\r\n"},
      {"trailing spaces are dropped", 2, 8, "ab   ", "ab\r\n"},
      {"a trailing background is kept", 1, 6, "a\x1b[41m  \x1b[0m", "a\x1b[0;39;48;5;1m  \x1b[0m"},
      {"equal styles share one sequence and the row ends in the default style", 1, 8, "\x1b[1;31mab\x1b[0mc\x1b[4md",
       "\x1b[0;1;38;5;1;49mab\x1b[0mc\x1b[0;4;39;49md\x1b[0m"},
      {"a wrapped row is written whole without a line break", 3, 4, "abcdef", "abcdef\r\n"},
      {"an empty row after a wrapped one", 3, 4,
       "abcd\x1b[3;1Hz\x1b[2;1H\x1b[2K\x1b[1;4Hd"
       "e\x1b[2;1H\x1b[K",
       "abcd \b\x1b[X\r\nz"},
      {"wide characters advance two columns", 1, 6, "漢a字", "漢a字"},
      {"a blank with an attribute counts", 1, 6, "a\x1b[7m \x1b[0m", "a\x1b[0;7;39;49m \x1b[0m"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(rows_of(test.output, test.rows, test.cols), test.want) << test.name;
  }
}

TEST(PrimaryTranscript, CoversScrollbackAndScreenAndRestoresTheEmulator) {
  vt::Terminal terminal(2, 10, 100);
  terminal.feed("one\r\ntwo\r\nthree\r\nfour\r\nfive");
  terminal.feed("\x1b[?1049h\x1b[2;3Hfull screen");
  const vt::Screen before = terminal.screen();
  terminal.set_scroll_offset(0);
  // The transcript is taken while the alternate screen is showing and still lists the primary
  // lines, including those in scrollback.
  EXPECT_EQ(primary_transcript(terminal), "one\r\ntwo\r\nthree\r\nfour\r\nfive");
  EXPECT_TRUE(terminal.alternate_screen());
  EXPECT_EQ(terminal.screen(), before);

  // A long line that wrapped stays one line in the transcript, across the scrollback.
  vt::Terminal wrapped(2, 4, 100);
  wrapped.feed("abcdefghij\r\nk");
  // abcdefghij wraps across three 4-column rows, part of them in scrollback, yet it comes out as a
  // single line.
  EXPECT_EQ(primary_transcript(wrapped), "abcdefghij\r\nk");
}

}  // namespace
}  // namespace zorvane::daemon::terminal
