/*
 * Renders the primary screen and all of its scrollback as styled text rows. primary_transcript
 * pages the scrollback view from the oldest lines to the live screen, and append_transcript_row
 * writes each visible row, with the previous row's wrap flag carried along so wrapped lines
 * rejoin.
 */
#include "daemon/terminal/transcript.hpp"

#include "daemon/terminal/cell_style.hpp"

#include <algorithm>
#include <limits>

namespace zorvane::daemon::terminal {

namespace {
// Styled spaces are not blank, so their colours survive the trimming.
bool is_blank(const vt::Cell& cell) {
  return !cell.has_text() && cell.attributes() == 0 && cell.foreground.is_default() && cell.background.is_default();
}
}  // namespace

void append_transcript_row(const vt::Terminal& screen, std::uint16_t row, std::uint16_t cols, bool previous_wrapped,
                           bool more_rows_follow, std::string& output) {
  const bool wrapped = screen.row_wrapped(row);
  std::size_t end = 0;
  // Otherwise end is one past the last non-blank cell, or two past a wide one, capped at cols: a
  // wide cell at column 79 of 80 still gives 80.
  if (wrapped) {
    end = cols;
  } else {
    for (std::uint16_t c = 0; c < cols; ++c) {
      const vt::Cell* cell = screen.cell(row, c);
      if (cell == nullptr || cell->continuation() || is_blank(*cell)) continue;
      end = std::min<std::size_t>(cols, c + (cell->wide() ? 2u : 1u));
    }
  }
  CellStyle current;
  if (end > 0) {
    std::size_t col = 0;
    while (col < end) {
      const vt::Cell* cell = screen.cell(row, static_cast<std::uint16_t>(col));
      if (cell == nullptr) break;
      if (cell->continuation()) {
        ++col;
        continue;
      }
      cell->style().write(output, current);
      if (cell->has_text()) {
        screen.append_cell_text(output, *cell);
      } else {
        output.push_back(' ');
      }
      col += cell->wide() ? 2 : 1;
    }
  } else if (previous_wrapped) {
    output += " \b\x1b[X";
  }
  // Resets the style at each row's end so colours do not carry into the next row.
  CellStyle{}.write(output, current);
  if (!wrapped && more_rows_follow) output += "\r\n";
}

std::string primary_transcript(vt::Terminal& emulator) {
  std::string alternate;
  const bool was_alternate = emulator.alternate_screen();
  if (was_alternate) {
    alternate = emulator.formatted_state();
    emulator.feed_out_of_band("\x1b[?1049l");
  }
  const std::size_t saved_offset = emulator.scroll_offset();
  // The largest offset is clamped to the scrollback length, which is read back on the next line.
  emulator.set_scroll_offset(std::numeric_limits<std::size_t>::max());
  const std::size_t scrollback = emulator.scroll_offset();
  const std::uint16_t rows = emulator.rows();
  const std::uint16_t cols = emulator.cols();
  const std::size_t total = scrollback + rows;

  std::string output;
  std::size_t written = 0;
  bool previous_wrapped = false;
  const auto append_visible = [&](std::size_t count) {
    for (std::size_t r = 0; r < count; ++r) {
      const auto row = static_cast<std::uint16_t>(r);
      ++written;
      append_transcript_row(emulator, row, cols, previous_wrapped, written < total, output);
      previous_wrapped = emulator.row_wrapped(row);
    }
  };
  // Pages from the oldest line: with 50 scrollback lines and 24 rows, the view offsets are 50, 26
  // and 2, writing 24, 24 and 2 rows from the top of each view.
  for (std::size_t offset = scrollback; offset > 0;) {
    emulator.set_scroll_offset(offset);
    const std::size_t count = std::min<std::size_t>(rows, offset);
    append_visible(count);
    offset -= count;
  }
  emulator.set_scroll_offset(0);
  append_visible(rows);
  // Restores the view first and then the alternate screen, so the emulator shows what it showed
  // before.
  emulator.set_scroll_offset(saved_offset);

  if (was_alternate) {
    emulator.feed_out_of_band("\x1b[?1049h");
    emulator.feed_out_of_band(alternate);
  }
  return output;
}

}  // namespace zorvane::daemon::terminal
