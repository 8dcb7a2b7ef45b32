// Scroll mode of the view: moving the copy cursor through the scrollback, selecting and
// copying to the user's clipboard with OSC 52.

#include "terminal_cli/prefix_filter.hpp"
#include "terminal_cli/terminal_view.hpp"
#include "util/base64.hpp"

#include <algorithm>
#include <limits>

namespace zorvane::terminal_cli {

namespace {

// Pairs the bytes a navigation key sends with the move it makes in scroll mode.
struct SequenceKey {
  std::string_view bytes;
  enum Kind { PageUp, PageDown, Up, Down, Right, Left } kind;
};

// Longest first: the four-byte keys are tried before the three-byte ones.
constexpr SequenceKey kSequenceKeys[] = {
    {"\x1b[5~", SequenceKey::PageUp}, {"\x1b[6~", SequenceKey::PageDown}, {"\x1b[A", SequenceKey::Up},
    {"\x1b[B", SequenceKey::Down},    {"\x1b[C", SequenceKey::Right},     {"\x1b[D", SequenceKey::Left},
};

}  // namespace

void TerminalView::enter_scroll_mode() {
  scroll_mode_ = true;
  emulator_.set_scroll_offset(0);
  const int line = static_cast<int>(rows_) - 1 - static_cast<int>(emulator_.cursor_row());
  copy_cursor_ = CopyPosition{static_cast<std::uint64_t>(std::max(line, 0)), emulator_.cursor_col()};
  selection_anchor_.reset();
  last_rendered_.reset();
}

// The next drawing is full, and it writes the emulator's own input modes and cursor again instead
// of kScrollModeInputs.
void TerminalView::leave_copy_mode() {
  scroll_mode_ = false;
  copy_cursor_.reset();
  selection_anchor_.reset();
  emulator_.set_scroll_offset(0);
  last_rendered_.reset();
}

// Reads the clamped value back, then restores the old offset, so the window is unchanged on
// return.
std::size_t TerminalView::max_scroll_offset() {
  // The emulator clamps the offset to the scrollback it holds.
  const std::size_t previous = emulator_.scroll_offset();
  emulator_.set_scroll_offset(std::numeric_limits<std::size_t>::max());
  const std::size_t largest = emulator_.scroll_offset();
  emulator_.set_scroll_offset(previous);
  return largest;
}

std::uint64_t TerminalView::highest_line() { return max_scroll_offset() + rows_ - 1u; }

void TerminalView::keep_cursor_in_view() {
  const std::uint64_t line = copy_cursor_->line;
  const std::uint64_t offset = emulator_.scroll_offset();
  if (line < offset) {
    emulator_.set_scroll_offset(line);
  } else if (line >= offset + rows_) {
    emulator_.set_scroll_offset(line >= rows_ - 1u ? line - (rows_ - 1u) : 0);
  }
}

void TerminalView::move_copy_vertical(std::int64_t delta) {
  const std::uint64_t highest = highest_line();
  if (!copy_cursor_) return;
  std::uint64_t line = copy_cursor_->line;
  if (delta >= 0) {
    const auto up = static_cast<std::uint64_t>(delta);
    line =
        line > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max() : line + up;
  } else {
    const std::uint64_t down = 0 - static_cast<std::uint64_t>(delta);
    line = line > down ? line - down : 0;
  }
  copy_cursor_->line = std::min(line, highest);
  keep_cursor_in_view();
}

void TerminalView::move_copy_horizontal(int delta) {
  if (!copy_cursor_) return;
  const int last = cols_ - 1;
  const int col = std::clamp(static_cast<int>(copy_cursor_->col) + delta, 0, last);
  copy_cursor_->col = static_cast<std::uint16_t>(std::min(col, last));
}

// Escape sequences are tried before single bytes, so the ESC that opens an arrow or page key is
// not taken as the leave key. k, Up and PageUp go towards older lines. g jumps to the oldest line
// and G to the live screen. Any other byte is dropped.
std::string TerminalView::handle_scroll_input(std::string_view input) {
  std::size_t i = 0;
  while (i < input.size()) {
    const std::string_view rest = input.substr(i);
    const SequenceKey* sequence = nullptr;
    for (const SequenceKey& key : kSequenceKeys) {
      if (rest.starts_with(key.bytes)) {
        sequence = &key;
        break;
      }
    }
    if (sequence) {
      i += sequence->bytes.size();
      switch (sequence->kind) {
        case SequenceKey::PageUp:
          move_copy_vertical(rows_);
          break;
        case SequenceKey::PageDown:
          move_copy_vertical(-static_cast<std::int64_t>(rows_));
          break;
        case SequenceKey::Up:
          move_copy_vertical(1);
          break;
        case SequenceKey::Down:
          move_copy_vertical(-1);
          break;
        case SequenceKey::Right:
          move_copy_horizontal(1);
          break;
        case SequenceKey::Left:
          move_copy_horizontal(-1);
          break;
      }
      continue;
    }
    const char byte = input[i++];
    switch (byte) {
      case 'k':
        move_copy_vertical(1);
        break;
      case 'j':
        move_copy_vertical(-1);
        break;
      case 'l':
        move_copy_horizontal(1);
        break;
      case 'h':
        move_copy_horizontal(-1);
        break;
      case '0':
        if (copy_cursor_) copy_cursor_->col = 0;
        break;
      case '$':
        if (copy_cursor_) copy_cursor_->col = static_cast<std::uint16_t>(cols_ - 1);
        break;
      case 'g':
        if (copy_cursor_) {
          copy_cursor_->line = highest_line();
          keep_cursor_in_view();
        }
        break;
      case 'G':
        if (copy_cursor_) {
          copy_cursor_->line = 0;
          emulator_.set_scroll_offset(0);
        }
        break;
      case ' ':
      case 'v':
        selection_anchor_ = copy_cursor_;
        break;
      case '\r':
      case '\n':
      case 'y':
        copy_selection();
        break;
      case kEscape:
      case 'q':
        leave_copy_mode();
        // Bytes after the leave key are returned untouched; leave_copy_mode has already forced a
        // full redraw.
        return std::string(input.substr(i));
      default:
        break;
    }
  }
  // The window or selection may have moved, so the next drawing is full.
  last_rendered_.reset();
  return {};
}

// Start is the position higher on screen: the larger line, or on the same line the smaller column.
// Cursor (5,10) and anchor (2,3) give start (5,10) and end (2,3).
std::pair<CopyPosition, CopyPosition> TerminalView::ordered_selection() const {
  const CopyPosition& a = *copy_cursor_;
  const CopyPosition& b = *selection_anchor_;
  const bool a_first = a.line > b.line || (a.line == b.line && a.col <= b.col);
  return a_first ? std::pair{a, b} : std::pair{b, a};
}

// Continuation cells of wide characters are skipped so each character appears once, and an empty
// cell becomes a space.
std::string TerminalView::line_text(std::uint16_t row, std::uint16_t first, std::uint16_t last) const {
  std::string text;
  for (std::uint32_t col = first; col <= last; ++col) {
    const vt::Cell* cell = emulator_.cell(row, static_cast<std::uint16_t>(col));
    if (!cell || cell->continuation()) continue;
    if (cell->has_text()) {
      emulator_.append_cell_text(text, *cell);
    } else {
      text.push_back(' ');
    }
  }
  return text;
}

// Without both ends, it only rings the bell. Otherwise each line from start down to end is
// scrolled into view, read, stripped of trailing spaces and joined with newlines.
void TerminalView::copy_selection() {
  if (!copy_cursor_ || !selection_anchor_) {
    callbacks_->pending_output.emplace_back("\a");
    return;
  }
  const auto [start, end] = ordered_selection();
  const std::size_t previous = emulator_.scroll_offset();
  const std::size_t largest = max_scroll_offset();
  const auto last_col = static_cast<std::uint16_t>(cols_ - 1);
  std::string text;
  for (std::uint64_t line = start.line;; --line) {
    const std::uint64_t offset = std::min<std::uint64_t>(line, largest);
    emulator_.set_scroll_offset(offset);
    const std::uint64_t from_bottom = line - offset;
    const auto row = static_cast<std::uint16_t>(from_bottom >= rows_ ? 0 : rows_ - 1 - from_bottom);
    const std::uint16_t first = line == start.line ? start.col : 0;
    const std::uint16_t last = line == end.line ? std::min(end.col, last_col) : last_col;
    std::string piece = first <= last ? line_text(row, first, last) : std::string();
    // npos + 1 is 0, so an all-space piece becomes empty.
    piece.erase(piece.find_last_not_of(' ') + 1);
    text += piece;
    if (line == end.line) break;
    text.push_back('\n');
  }
  emulator_.set_scroll_offset(previous);
  // OSC 52 with target c writes the base64 text to the clipboard; compose sends it with the next
  // drawing.
  callbacks_->pending_output.push_back("\x1b]52;c;" + util::base64_encode(text) + "\a");
  leave_copy_mode();
}

// Redraws the text of each visible selected row in reverse video. Window row r shows line
// offset+rows-1-r, and rows outside start..end are skipped.
bool TerminalView::render_copy_overlay(std::string& out) const {
  if (!copy_cursor_ || !selection_anchor_) return false;
  const auto [start, end] = ordered_selection();
  const std::uint64_t offset = emulator_.scroll_offset();
  const auto last_col = static_cast<std::uint16_t>(cols_ - 1);
  bool drawn = false;
  for (std::uint16_t row = 0; row < rows_; ++row) {
    const std::uint64_t line = offset + rows_ - 1 - row;
    if (line > start.line || line < end.line) continue;
    const std::uint16_t first = line == start.line ? start.col : 0;
    const std::uint16_t last = line == end.line ? std::min(end.col, last_col) : last_col;
    if (first > last) continue;
    append_position(out, row, first);
    out += "\x1b[7m";
    out += line_text(row, first, last);
    out += "\x1b[0m";
    drawn = true;
  }
  return drawn;
}

}  // namespace zorvane::terminal_cli
