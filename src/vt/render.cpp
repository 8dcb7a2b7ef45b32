/*
 * Turns a Screen snapshot into bytes that make a receiving terminal show it. Writer appends to one
 * output string and mirrors what the receiver then holds (pen, modes, scroll region, saved cursor,
 * tab stops), so each of its `_to` methods writes only when the mirror differs and then updates
 * it. render_formatted_state starts from a reset prefix and draws every row that matters, while
 * render_state_diff seeds the mirror from `from` and redraws only rows that differ. Both place the
 * cursor before calling finish_modes, which sets the wanted pen and modes last because printing
 * rows needs replace mode, autowrap and ASCII.
 */
#include "vt/render.hpp"

#include "vt/style.hpp"

#include <string_view>

namespace zorvane::vt {

namespace {

// Puts a receiver in a known state before a full redraw: default pen, ASCII character sets,
// replace mode, autowrap, absolute addressing, whole-screen scroll region, cleared screen.
constexpr std::string_view kRedrawPrefix = "\x1b[0m\x1b(B\x1b)B\x0f\x1b[4l\x1b[?7h\x1b[?6l\x1b[r\x1b[H\x1b[2J";

// Maps a mouse mode to its DEC private mode number; None gives nullptr so callers write nothing.
const char* mouse_mode_number(MouseMode mode) {
  switch (mode) {
    case MouseMode::PressRelease:
      return "1000";
    case MouseMode::ButtonMotion:
      return "1002";
    case MouseMode::AnyMotion:
      return "1003";
    case MouseMode::None:
      break;
  }
  return nullptr;
}

// Equal words that are not clusters need only equal colours. A cluster cell's code indexes its own
// screen's cluster table, so two cluster cells are compared by their flag bits outside kCodeMask,
// their colours and the text each code resolves to.
bool cells_equal(const Screen& a, const Cell& x, const Screen& b, const Cell& y) {
  if (x.word == y.word && !x.cluster()) return x.foreground == y.foreground && x.background == y.background;
  if (!x.cluster() || !y.cluster() || (x.word & ~Cell::kCodeMask) != (y.word & ~Cell::kCodeMask)) return false;
  if (x.foreground != y.foreground || x.background != y.background) return false;
  std::string left;
  std::string right;
  a.append_text(left, x);
  b.append_text(right, y);
  return left == right;
}

// The same quick test as in cells_equal is repeated inline, so most cells skip the call.
bool rows_equal(const Screen& a, const Row& x, const Screen& b, const Row& y) {
  if (x.wrapped != y.wrapped || x.cells.size() != y.cells.size()) return false;
  for (std::size_t c = 0; c < x.cells.size(); ++c) {
    const Cell& left = x.cells[c];
    const Cell& right = y.cells[c];
    if (left.word == right.word && left.foreground == right.foreground && left.background == right.background &&
        !left.cluster()) {
      continue;
    }
    if (!cells_equal(a, left, b, right)) return false;
  }
  return true;
}

// Writes control sequences while tracking what the receiving terminal then holds.
class Writer {
 public:
  Writer(std::string& out, const Screen& target) : out_(out), target_(target) {}

  void csi(std::uint32_t n, char final) {
    out_ += "\x1b[";
    append_decimal(out_, n);
    out_.push_back(final);
  }

  void dec_mode(std::string_view number, bool on) {
    out_ += "\x1b[?";
    out_ += number;
    out_.push_back(on ? 'h' : 'l');
  }

  // Absolute position; honours the receiver's origin mode.
  void cup(std::uint16_t row, std::uint16_t col) {
    if (modes.origin) row = static_cast<std::uint16_t>(row >= top ? row - top : 0);
    out_ += "\x1b[";
    if (row != 0 || col != 0) append_decimal(out_, row + 1u);
    if (col != 0) {
      out_.push_back(';');
      append_decimal(out_, col + 1u);
    }
    out_.push_back('H');
  }

  // Writes SGR only when the style differs from the tracked pen.
  void pen_to(const Style& style) { style.write(out_, pen); }

  void origin_to(bool on) {
    if (modes.origin == on) return;
    dec_mode("6", on);
    modes.origin = on;
  }

  // The full screen is written as bare ESC[r. Callers place the cursor again after setting a
  // region.
  void region_to(std::uint16_t new_top, std::uint16_t new_bottom) {
    if (top == new_top && bottom == new_bottom) return;
    if (new_top == 0 && new_bottom + 1u == target_.rows) {
      out_ += "\x1b[r";
    } else {
      out_ += "\x1b[";
      append_decimal(out_, new_top + 1u);
      out_.push_back(';');
      append_decimal(out_, new_bottom + 1u);
      out_.push_back('r');
    }
    top = new_top;
    bottom = new_bottom;
  }

  // Replace mode, autowrap and ASCII in GL, as printing rows needs.
  void ready_to_print() {
    if (modes.insert) {
      out_ += "\x1b[4l";
      modes.insert = false;
    }
    if (!modes.autowrap) {
      out_ += "\x1b[?7h";
      modes.autowrap = true;
    }
    if (modes.shift_out) {
      out_.push_back('\x0f');
      modes.shift_out = false;
    }
    if (modes.g0 != Charset::Ascii) {
      out_ += "\x1b(B";
      modes.g0 = Charset::Ascii;
    }
  }

  void write_cell(const Cell& cell) {
    pen_to(cell.style());
    if (cell.has_text()) {
      target_.append_text(out_, cell);
    } else {
      out_.push_back(' ');
    }
  }

  // Continuation cells are skipped because writing the wide character fills both of its columns.
  void write_cells(const Row& row, std::size_t end) {
    for (std::size_t c = 0; c < end && c < row.cells.size(); ++c) {
      if (!row.cells[c].continuation()) write_cell(row.cells[c]);
    }
  }

  // Column of the cell that, written again, leaves the cursor waiting to wrap.
  std::uint16_t pending_wrap_column() const {
    const Row& row = target_.lines[target_.cursor.row];
    const auto last = static_cast<std::uint16_t>(target_.cols - 1);
    return last > 0 && row.cells[last].continuation() ? static_cast<std::uint16_t>(last - 1) : last;
  }

  // Pending wrap cannot be set directly, so the cursor must already sit at pending_wrap_column;
  // printing that cell again leaves the receiver waiting to wrap.
  void rewrite_for_pending_wrap() {
    ready_to_print();
    const std::uint16_t col = pending_wrap_column();
    const Cell& cell = target_.lines[target_.cursor.row].cells[col];
    write_cell(cell);
  }

  // Everything after the rows and the cursor position: pen, visibility, modes, charsets.
  void finish_modes() {
    const Modes& want = target_.modes;
    pen_to(target_.cursor.pen);
    if (modes.cursor_visible != want.cursor_visible) dec_mode("25", want.cursor_visible);
    if (modes.autowrap != want.autowrap) dec_mode("7", want.autowrap);
    if (modes.insert != want.insert) out_ += want.insert ? "\x1b[4h" : "\x1b[4l";
    if (modes.g0 != want.g0) out_ += want.g0 == Charset::DecGraphics ? "\x1b(0" : "\x1b(B";
    if (modes.g1 != want.g1) out_ += want.g1 == Charset::DecGraphics ? "\x1b)0" : "\x1b)B";
    if (modes.shift_out != want.shift_out) out_.push_back(want.shift_out ? '\x0e' : '\x0f');
    if (modes.application_cursor != want.application_cursor) dec_mode("1", want.application_cursor);
    if (modes.application_keypad != want.application_keypad) out_ += want.application_keypad ? "\x1b=" : "\x1b>";
    if (modes.bracketed_paste != want.bracketed_paste) dec_mode("2004", want.bracketed_paste);
    if (modes.mouse != want.mouse) {
      if (const char* old = mouse_mode_number(modes.mouse)) dec_mode(old, false);
      if (const char* now = mouse_mode_number(want.mouse)) dec_mode(now, true);
    }
    if (modes.mouse_encoding != want.mouse_encoding) dec_mode("1006", want.mouse_encoding == MouseEncoding::Sgr);
    modes = want;
  }

  // ESC[3g clears every stop, then each stop is set by moving there with CHA and sending HTS.
  // Stops at columns 8 and 16 give ESC[3g ESC[9G ESC H ESC[17G ESC H. This moves the cursor, so
  // callers place it again.
  void tab_stops_to(const std::vector<bool>& stops) {
    if (tabs == stops) return;
    out_ += "\x1b[3g";
    for (std::size_t c = 0; c < stops.size(); ++c) {
      if (!stops[c]) continue;
      csi(static_cast<std::uint32_t>(c + 1), 'G');
      out_ += "\x1bH";
    }
    tabs = stops;
  }

  // DECSC stores the position, pen and origin mode, so these are set first and ESC 7 is sent last.
  // The receiver is left with that cursor, pen and origin mode, which callers must correct.
  void saved_cursor_to(const SavedCursor& saved_cursor) {
    if (saved == saved_cursor) return;
    origin_to(saved_cursor.origin);
    cup(saved_cursor.row, saved_cursor.col);
    pen_to(saved_cursor.pen);
    // Split into two literals because "\x1b7" would be read as a single hex escape.
    out_ +=
        "\x1b"
        "7";
    saved = saved_cursor;
  }

  std::string& out_;
  const Screen& target_;
  // The receiver's state as tracked by the mirror; only the `_to` methods, finish_modes and the
  // renderers change it.
  Style pen;
  Modes modes;
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;
  SavedCursor saved;
  std::vector<bool> tabs;
};

}  // namespace

// The prefix resets the receiver, so the mirror's default pen and modes already match it; the
// region and the default tab stops are set explicitly to match what the prefix leaves.
std::string render_formatted_state(const Screen& screen) {
  std::string out(kRedrawPrefix);
  Writer w(out, screen);
  w.top = 0;
  w.bottom = static_cast<std::uint16_t>(screen.rows - 1);
  w.tabs = default_tab_stops(screen.cols);

  // The saved cursor uses absolute positions, so it goes first while the region is whole.
  if (w.saved != screen.saved) {
    w.saved_cursor_to(screen.saved);
    w.origin_to(false);
    out += "\x1b[H";
  }
  // CR returns to column 0 after the CHA moves.
  if (w.tabs != screen.tab_stops) {
    w.tab_stops_to(screen.tab_stops);
    out.push_back('\r');
  }

  // Rows from the top down to the last one that matters.
  std::size_t last = screen.cursor.row;
  for (std::size_t r = 0; r < screen.rows; ++r) {
    const Row& row = screen.lines[r];
    if (row.wrapped && r + 1 < screen.rows) last = std::max(last, r + 1);
    if (r > last && row_end(row, screen.cols) > 0) last = r;
  }
  bool previous_wrapped = false;
  for (std::size_t r = 0; r <= last; ++r) {
    const Row& row = screen.lines[r];
    // Rows are joined by CR LF with the default pen, so a row's colours are not in effect for the
    // line break.
    if (r > 0 && !previous_wrapped) {
      w.pen_to(Style{});
      out += "\r\n";
    }
    const std::size_t end = row_end(row, screen.cols);
    // The previous row was printed up to its last column, so the space makes the receiver wrap
    // into this row and marks the previous one wrapped. BS goes back to column 0 and ECH blanks
    // the space again.
    if (previous_wrapped && end == 0) {
      // Wrap into the row, as the source did, and leave it blank.
      w.pen_to(Style{});
      out += " \b\x1b[X";
    } else {
      // After a wrapped row, the first printed cell wraps into this row by itself.
      w.write_cells(row, end);
    }
    previous_wrapped = row.wrapped;
  }

  // The cursor goes relative to the last row drawn, which a smaller receiver keeps in view;
  // with a scroll region or origin mode the screen is meant for this size only and the
  // position is absolute.
  const Cursor& cursor = screen.cursor;
  // With pending wrap, the cursor goes to the cell that is printed again below.
  const std::uint16_t col = cursor.pending_wrap ? w.pending_wrap_column() : cursor.col;
  if (!screen.full_region() || screen.modes.origin) {
    w.region_to(screen.top, screen.bottom);
    w.origin_to(screen.modes.origin);
    w.cup(cursor.row, col);
  } else {
    // Relative moves: CR, CUU from the last row drawn, then CHA. With last row 10, cursor row 3
    // and column 5, this writes CR ESC[7A ESC[6G.
    out.push_back('\r');
    if (last > cursor.row) w.csi(static_cast<std::uint32_t>(last - cursor.row), 'A');
    if (col > 0) w.csi(col + 1u, 'G');
  }
  if (cursor.pending_wrap) w.rewrite_for_pending_wrap();

  // Setting the mirror to the opposite value makes finish_modes always write DECTCEM.
  w.modes.cursor_visible = !screen.modes.cursor_visible;  // always stated
  w.finish_modes();
  return out;
}

// Assumes the receiver shows exactly `from`, so the mirror starts from its pen, modes, region,
// saved cursor and tab stops.
std::string render_state_diff(const Screen& from, const Screen& to) {
  // A `from` whose row list does not match its size falls back to a full redraw as well.
  if (from.rows != to.rows || from.cols != to.cols || from.lines.size() != to.rows) {
    return render_formatted_state(to);
  }
  std::string out;
  Writer w(out, to);
  w.pen = from.cursor.pen;
  w.modes = from.modes;
  w.top = from.top;
  w.bottom = from.bottom;
  w.saved = from.saved;
  w.tabs = from.tab_stops;
  bool cursor_known = true;

  const std::size_t rows = to.rows;
  const std::size_t cols = to.cols;
  std::vector<bool> redraw(rows);
  bool any = false;
  for (std::size_t r = 0; r < rows; ++r) {
    // redraw[r] may already be set by the row above it.
    if (redraw[r] || !rows_equal(from, from.lines[r], to, to.lines[r])) {
      redraw[r] = true;
      any = true;
      // A row that must become wrapped is continued into the next row by printing.
      if (to.lines[r].wrapped && !from.lines[r].wrapped && r + 1 < rows) redraw[r + 1] = true;
    }
  }
  if (any) {
    // Rows are addressed absolutely over the whole screen, so origin mode is turned off and the
    // region reset first.
    w.origin_to(false);
    w.region_to(0, static_cast<std::uint16_t>(rows - 1));
    w.ready_to_print();
    // True while the row drawn before this one is wrapped: the cursor then waits at its end, and
    // this row is reached by printing instead of by CUP.
    bool continuing = false;
    for (std::size_t r = 0; r < rows; ++r) {
      if (!redraw[r]) {
        continuing = false;
        continue;
      }
      const Row& want = to.lines[r];
      const Row& have = from.lines[r];
      const std::size_t end = row_end(want, cols);
      const std::size_t old_end = row_end(have, cols);
      // The old row's wrapped flag survives printing; only an erase clears it.
      const bool unwrap = have.wrapped && !want.wrapped && end == cols;
      // Wraps into the row with a space, goes back with BS, and EL 2 erases the whole line, which
      // also clears the row's own wrapped flag, before its cells are printed.
      if (continuing && (end == 0 || unwrap)) {
        w.pen_to(Style{});
        out += " \b\x1b[2K";
        w.write_cells(want, end);
      } else {
        if (!continuing) w.cup(static_cast<std::uint16_t>(r), 0);
        if (unwrap) {
          w.pen_to(Style{});
          out += "\x1b[2K";
        }
        w.write_cells(want, end);
        // The tail is erased only when the old content reached further than the new.
        if (end < cols && old_end > end) {
          w.pen_to(Style{});
          out += "\x1b[K";
        }
      }
      continuing = want.wrapped;
    }
    // After printing, the cursor is wherever the last row ended.
    cursor_known = false;
  }

  if (w.tabs != to.tab_stops) {
    w.tab_stops_to(to.tab_stops);
    cursor_known = false;
  }
  if (w.top != to.top || w.bottom != to.bottom) {
    w.region_to(to.top, to.bottom);
    cursor_known = false;
  }
  if (w.saved != to.saved) {
    w.saved_cursor_to(to.saved);
    cursor_known = false;
  }
  if (w.modes.origin != to.modes.origin) {
    w.origin_to(to.modes.origin);
    cursor_known = false;
  }
  const Cursor& cursor = to.cursor;
  const Cursor& old = from.cursor;
  // The cursor is moved only when its position, its pending wrap, or some earlier output may have
  // changed it.
  if (!cursor_known || old.row != cursor.row || old.col != cursor.col || old.pending_wrap != cursor.pending_wrap) {
    if (cursor.pending_wrap) {
      w.ready_to_print();
      w.cup(cursor.row, w.pending_wrap_column());
      w.rewrite_for_pending_wrap();
    } else {
      w.cup(cursor.row, cursor.col);
    }
  }
  w.finish_modes();
  return out;
}

// Every mode is stated explicitly, and all three mouse modes are turned off before the wanted one
// is turned on.
std::string render_input_modes(const Modes& modes) {
  std::string out;
  out += modes.application_cursor ? "\x1b[?1h" : "\x1b[?1l";
  out += modes.application_keypad ? "\x1b=" : "\x1b>";
  out += modes.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
  out += "\x1b[?1000l\x1b[?1002l\x1b[?1003l";
  if (const char* mode = mouse_mode_number(modes.mouse)) {
    out += "\x1b[?";
    out += mode;
    out.push_back('h');
  }
  out += modes.mouse_encoding == MouseEncoding::Sgr ? "\x1b[?1006h" : "\x1b[?1006l";
  return out;
}

// Converts the zero-based row and column to the one-based CUP parameters.
std::string render_cursor_state(std::uint16_t row, std::uint16_t col, bool visible) {
  std::string out = "\x1b[";
  append_decimal(out, row + 1u);
  out.push_back(';');
  append_decimal(out, col + 1u);
  out.push_back('H');
  out += visible ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

}  // namespace zorvane::vt
