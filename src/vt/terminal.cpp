/*
 * Implements the emulator's actions and queries. print places code points into the active grid's
 * cells. combine folds combining marks into the previous cell as interned grapheme clusters.
 * Control bytes and parsed ESC, CSI and OSC sequences dispatch to cursor, editing, mode and
 * screen-switch actions, and screen() copies the visible window with the whole emulator state for
 * rendering. grid() picks the primary or alternate Grid by alternate_active_, so each action works
 * on whichever screen is active, while clusters_, modes_ and tab_stops_ serve both screens. The
 * cursor's pending_wrap flag defers a wrap until the next printed character, and movement and
 * editing clear it.
 */
#include "vt/terminal.hpp"

#include "utf8/utf8.hpp"
#include "vt/render.hpp"

#include <algorithm>
#include <unordered_map>

namespace zorvane::vt {

namespace {

// Returned by cell() for columns past a row's stored cells; it has static lifetime, so the
// returned pointer stays valid.
const Cell kEmptyCell;

// Cap on interned clusters. Codes run from 1 to this value, and once it is reached cluster_code
// returns 0 and new combining marks are dropped.
constexpr std::size_t kMaxClusters = 65536;
// combine() leaves a cell unchanged when adding a mark would make its cluster text longer than
// this many bytes.
constexpr std::size_t kMaxClusterBytes = 32;

// DEC Special Graphics for the bytes 0x5F to 0x7E.
constexpr char32_t kDecGraphics[] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

// Keeps a size within 1..limit: a zero count becomes 1, and 5000 with limit 1000 becomes 1000.
std::uint16_t clamp_size(std::uint16_t value, std::uint16_t limit) {
  return std::clamp<std::uint16_t>(value, 1, limit);
}

}  // namespace

// The default handlers do nothing, so a subclass overrides only the events it wants.
void Callbacks::unhandled_csi(const Terminal&, const Csi&) {}
void Callbacks::title_changed(std::string_view) {}
void Callbacks::bell() {}

// Both grids and the tab stops are sized from the clamped values, not the raw arguments; the
// alternate grid keeps no scrollback.
Terminal::Terminal(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_lines)
    : rows_(clamp_size(rows, kMaxRows)),
      cols_(clamp_size(cols, kMaxCols)),
      primary_(rows_, cols_, scrollback_lines),
      alternate_(rows_, cols_, 0),
      tab_stops_(default_tab_stops(cols_)) {}

// ---- Public queries ----

bool Terminal::row_wrapped(std::uint16_t row) const {
  // Rows outside the screen report as not wrapped instead of failing.
  if (row >= rows_) return false;
  const Row& line = grid().visible(row);
  // A row counts as wrapped only if it also stores a full width of cells, the same rule screen()
  // applies when copying.
  return line.wrapped && line.cells.size() == cols_;
}

const Cell* Terminal::cell(std::uint16_t row, std::uint16_t col) const {
  if (row >= rows_ || col >= cols_) return nullptr;
  const Row& line = grid().visible(row);
  // A row may store fewer than cols_ cells; columns past them read as the shared empty cell.
  return col < line.cells.size() ? &line.cells[col] : &kEmptyCell;
}

void Terminal::append_cell_text(std::string& out, const Cell& cell) const {
  // Cluster cells hold an index into clusters_, so the free function needs that table to produce
  // the text.
  vt::append_cell_text(out, cell, clusters_);
}

std::string Terminal::cell_text(const Cell& cell) const {
  std::string text;
  append_cell_text(text, cell);
  return text;
}

namespace {

// The rows screen() copies as they are: full width, no cluster cell to renumber.
bool plain_rows(const Grid& grid, std::uint16_t rows, std::uint16_t cols) {
  // A short row or any cluster cell rules out comparing raw rows, because screen() pads short rows
  // and renumbers cluster codes.
  for (std::uint16_t r = 0; r < rows; ++r) {
    const Row& row = grid.visible(r);
    if (row.cells.size() != cols) return false;
    for (const Cell& cell : row.cells) {
      if (cell.cluster()) return false;
    }
  }
  return true;
}

}  // namespace

// Compares rows and state directly when both screens are plain, which needs no copies.
bool Terminal::same_screen(const Terminal& other) const {
  if (rows_ != other.rows_ || cols_ != other.cols_) return false;
  const Grid& mine = grid();
  const Grid& theirs = other.grid();
  // Cluster codes depend on the order each terminal interned its texts, so equal text can carry
  // different codes; only the renumbered screen() copies compare such rows correctly.
  if (!plain_rows(mine, rows_, cols_) || !plain_rows(theirs, rows_, cols_)) return screen() == other.screen();
  for (std::uint16_t r = 0; r < rows_; ++r) {
    if (mine.visible(r) != theirs.visible(r)) return false;
  }
  // The fields compared here are the state screen() copies besides the lines, so the two lists
  // must stay in step.
  return mine.cursor == theirs.cursor && mine.saved == theirs.saved && mine.top == theirs.top &&
         mine.bottom == theirs.bottom && tab_stops_ == other.tab_stops_ && modes_ == other.modes_ &&
         alternate_active_ == other.alternate_active_;
}

Screen Terminal::screen() const {
  const Grid& g = grid();
  Screen screen;
  screen.rows = rows_;
  screen.cols = cols_;
  screen.lines.reserve(rows_);
  // Maps this terminal's cluster codes to new ones numbered by first appearance on screen; codes 7
  // then 3 become 1 and 2, and clusters lists only the texts shown.
  std::unordered_map<std::uint32_t, std::uint32_t> cluster_map;
  for (std::uint16_t r = 0; r < rows_; ++r) {
    const Row& source = g.visible(r);
    // The wrapped flag is kept only for full-width rows, as in row_wrapped.
    Row row{source.cells, source.wrapped && source.cells.size() == cols_};
    if (row.cells.size() != cols_) {
      // Short rows are padded with default cells, and repair_wide_pairs is applied to the padded
      // row.
      row.cells.resize(cols_);
      repair_wide_pairs(row);
    }
    for (Cell& cell : row.cells) {
      if (!cell.cluster()) continue;
      // New codes are size()+1, so they start at 1; the text is added only the first time a code
      // is met.
      auto [it, added] = cluster_map.try_emplace(cell.code(), static_cast<std::uint32_t>(screen.clusters.size() + 1));
      if (added) screen.clusters.push_back(cell_text(cell));
      // Keeps every bit of word outside kCodeMask and replaces only the code.
      cell.word = (cell.word & ~Cell::kCodeMask) | it->second;
    }
    screen.lines.push_back(std::move(row));
  }
  screen.cursor = g.cursor;
  screen.saved = g.saved;
  screen.top = g.top;
  screen.bottom = g.bottom;
  screen.tab_stops = tab_stops_;
  screen.modes = modes_;
  screen.alternate = alternate_active_;
  return screen;
}

// Each rendering goes through a fresh screen() copy, so it reflects the visible window, scroll
// offset included.
std::string Terminal::formatted_state() const { return render_formatted_state(screen()); }
std::string Terminal::state_diff(const Screen& previous) const { return render_state_diff(previous, screen()); }
std::string Terminal::input_modes() const { return render_input_modes(modes_); }
std::string Terminal::cursor_state() const {
  return render_cursor_state(grid().cursor.row, grid().cursor.col, modes_.cursor_visible);
}

void Terminal::resize(std::uint16_t rows, std::uint16_t cols) {
  // Clamped like the constructor; an unchanged clamped size returns before the grids are touched.
  rows = clamp_size(rows, kMaxRows);
  cols = clamp_size(cols, kMaxCols);
  if (rows == rows_ && cols == cols_) return;
  primary_.resize(rows, cols);
  alternate_.resize(rows, cols);
  if (cols != cols_) {
    // Overlapping columns keep their stops and new columns get the defaults; growing from 80 to
    // 100 copies columns 0..79.
    std::vector<bool> stops = default_tab_stops(cols);
    std::copy_n(tab_stops_.begin(), std::min<std::size_t>(cols, cols_), stops.begin());
    tab_stops_ = std::move(stops);
  }
  rows_ = rows;
  cols_ = cols;
}

// ---- Printing ----

std::uint32_t Terminal::cluster_code(const std::string& text) {
  // Equal text always yields the code it first received, so each cluster is stored once.
  auto it = cluster_index_.find(text);
  if (it != cluster_index_.end()) return it->second;
  // A full table returns 0, which combine() treats as failure and leaves the cell alone.
  if (clusters_.size() >= kMaxClusters) return 0;
  clusters_.push_back(text);
  // The code is the 1-based position in clusters_; the first text interned gets 1.
  const auto code = static_cast<std::uint32_t>(clusters_.size());
  cluster_index_.emplace(text, code);
  return code;
}

// Writes one character at the cursor, handling character set, width, deferred wrap, insert mode
// and wide pairs, then advances the cursor.
void Terminal::print(char32_t code_point) {
  // Bytes 0x5F..0x7E map through the table only when the active set (G1 after shift out, else G0)
  // is DEC graphics; 0x71 reads entry 0x71-0x5F = 18.
  if (code_point >= 0x5F && code_point <= 0x7E && active_charset() == Charset::DecGraphics) {
    code_point = kDecGraphics[code_point - 0x5F];
  }
  // Code points below 0x300 skip the width lookup as width 1; width 0 is treated as a combining
  // mark.
  const int width = code_point < 0x300 ? 1 : char_width(code_point);
  if (width == 0) {
    combine(code_point);
    return;
  }
  // A wide character cannot fit in a one-column screen and is dropped.
  if (width == 2 && cols_ < 2) return;
  Grid& g = grid();
  Cursor& cur = g.cursor;
  // A wrap deferred by the previous print happens now; with autowrap off the flag is just cleared
  // and the last column is overwritten.
  if (cur.pending_wrap) {
    if (modes_.autowrap) wrap_to_next_line();
    cur.pending_wrap = false;
  }
  // A wide character needs two columns; at the last column it wraps first, or without autowrap it
  // moves back so it fits (80 columns, column 79 gives 78).
  if (width == 2 && cur.col + 1 >= cols_) {
    if (modes_.autowrap) {
      wrap_to_next_line();
    } else {
      cur.col = static_cast<std::uint16_t>(cols_ - 2);
    }
  }
  Row& line = g.line(cur.row);
  auto& cells = line.cells;
  const std::size_t col = cur.col;
  // Insert mode shifts the rest of the row right by width cells, and cells pushed past the edge
  // are lost.
  if (modes_.insert) {
    std::copy_backward(cells.begin() + static_cast<std::ptrdiff_t>(col), cells.end() - width, cells.end());
  } else {
    // Writing over half of a wide pair would orphan the other half, so a left partner at col-1 and
    // a continuation just after the new character are erased, each keeping its background.
    if (cells[col].continuation() && col > 0) cells[col - 1] = Cell::erased(cells[col - 1].background);
    const std::size_t after = col + static_cast<std::size_t>(width);
    if (after < cols_ && cells[after].continuation()) cells[after] = Cell::erased(cells[after].background);
  }
  // A space is stored with code 0.
  const std::uint32_t code = code_point == ' ' ? 0 : code_point;
  if (width == 2) {
    cells[col] = Cell::make(code, cur.pen, Cell::kWide);
    // The right half is a continuation cell with no code.
    cells[col + 1] = Cell::make(0, cur.pen, Cell::kContinuation);
  } else {
    cells[col] = Cell::make(code, cur.pen);
  }
  // The shift may have split a pair at the row's edge, so repair_wide_pairs runs on the row.
  if (modes_.insert) repair_wide_pairs(line);
  // Stored after charset mapping for CSI b, which prints it again.
  last_printed_ = code_point;
  const std::size_t next = col + static_cast<std::size_t>(width);
  // At the edge the cursor stays on the last column and pending_wrap is set if autowrap is on;
  // width 1 at column 79 of 80 gives next 80, and the cursor stays at 79.
  if (next >= cols_) {
    cur.col = static_cast<std::uint16_t>(cols_ - 1);
    cur.pending_wrap = modes_.autowrap;
  } else {
    cur.col = static_cast<std::uint16_t>(next);
  }
}

// Adds the mark to the cell left of the cursor, or to the cursor's own cell when a wrap is
// pending, because the last character printed is still under the cursor.
void Terminal::combine(char32_t code_point) {
  Grid& g = grid();
  const Cursor& cur = g.cursor;
  std::size_t col = cur.col;
  if (!cur.pending_wrap) {
    // At column 0 with no wrap pending there is no previous cell on this row, so the mark is
    // dropped.
    if (col == 0) return;
    --col;
  }
  auto& cells = g.line(cur.row).cells;
  // A mark after a wide character goes on its left half.
  if (cells[col].continuation() && col > 0) --col;
  Cell& target = cells[col];
  // A mark after a cell without text is dropped.
  if (!target.has_text()) return;
  std::string text = cell_text(target);
  utf8::append(text, code_point);
  // When the text grows too long or the table is full (code 0), the cell keeps its previous text.
  if (text.size() > kMaxClusterBytes) return;
  const std::uint32_t code = cluster_code(text);
  if (code == 0) return;
  // Sets the cluster index and kCluster while keeping the other bits, so text lookups then go
  // through clusters_.
  target.word = (target.word & ~Cell::kCodeMask) | code | Cell::kCluster;
}

// ---- Controls and cursor movement ----

void Terminal::execute(std::uint8_t control) {
  Cursor& cur = grid().cursor;
  // BEL calls the callback. BS moves left without leaving the row. HT goes to the next tab stop,
  // LF, VT and FF each do a line feed, and SO and SI choose G1 or G0. Other bytes are ignored.
  switch (control) {
    case 0x07:
      if (callbacks_) callbacks_->bell();
      break;
    case 0x08:
      if (cur.col > 0) --cur.col;
      cur.pending_wrap = false;
      break;
    case 0x09:
      tab_forward(1);
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      line_feed();
      break;
    case 0x0D:
      carriage_return();
      break;
    case 0x0E:
      modes_.shift_out = true;
      break;
    case 0x0F:
      modes_.shift_out = false;
      break;
    default:
      break;
  }
}

void Terminal::carriage_return() {
  Cursor& cur = grid().cursor;
  cur.col = 0;
  cur.pending_wrap = false;
}

void Terminal::line_feed() {
  grid().cursor.pending_wrap = false;
  index();
}

bool Terminal::index() {
  Grid& g = grid();
  Cursor& cur = g.cursor;
  // At the bottom margin the region scrolls; the last argument is true only on the primary screen
  // with the region starting at row 0.
  if (cur.row == g.bottom) {
    g.scroll_up(g.top, g.bottom, 1, cur.pen.background, !alternate_active_ && g.top == 0);
    return true;
  }
  // Below the region the cursor moves down without scrolling; false means it already sat on the
  // last row and nothing changed.
  if (cur.row + 1 < rows_) {
    ++cur.row;
    return true;
  }
  return false;
}

void Terminal::wrap_to_next_line() {
  Grid& g = grid();
  // The row is marked as soft-wrapped before moving; if index() could not move, the mark is
  // undone.
  g.line(g.cursor.row).wrapped = true;
  if (!index()) g.line(g.cursor.row).wrapped = false;
  g.cursor.col = 0;
  g.cursor.pending_wrap = false;
}

void Terminal::reverse_index() {
  Grid& g = grid();
  Cursor& cur = g.cursor;
  cur.pending_wrap = false;
  // Mirror of index(): at the top margin the region scrolls down, and at row 0 above the region
  // nothing happens.
  if (cur.row == g.top) {
    g.scroll_down(g.top, g.bottom, 1, cur.pen.background);
  } else if (cur.row > 0) {
    --cur.row;
  }
}

void Terminal::tab_forward(int count) {
  Cursor& cur = grid().cursor;
  cur.pending_wrap = false;
  std::size_t col = cur.col;
  // Each step moves to the next stop, or stops at the last column; with stops at 8 and 16, column
  // 3 and count 2 gives 8 then 16.
  for (int i = 0; i < count && col + 1 < cols_; ++i) {
    do {
      ++col;
    } while (col + 1 < cols_ && !tab_stops_[col]);
  }
  cur.col = static_cast<std::uint16_t>(col);
}

void Terminal::tab_backward(int count) {
  Cursor& cur = grid().cursor;
  cur.pending_wrap = false;
  std::size_t col = cur.col;
  // The loop always stops at column 0, whether or not a tab stop is set there.
  for (int i = 0; i < count && col > 0; ++i) {
    do {
      --col;
    } while (col > 0 && !tab_stops_[col]);
  }
  cur.col = static_cast<std::uint16_t>(col);
}

void Terminal::move_to(int row, int col) {
  Cursor& cur = grid().cursor;
  // Callers pass unclamped values, including negatives from CSI D; every absolute move is clamped
  // into the screen.
  cur.row = static_cast<std::uint16_t>(std::clamp(row, 0, rows_ - 1));
  cur.col = static_cast<std::uint16_t>(std::clamp(col, 0, cols_ - 1));
  cur.pending_wrap = false;
}

void Terminal::move_to_origin_relative(int row, int col) {
  const Grid& g = grid();
  if (modes_.origin) {
    // In origin mode rows count from the top margin and stay in the region; with top 5 and bottom
    // 10, row 8 gives 13, clamped to 10. Columns are not offset.
    move_to(std::clamp(row + g.top, int{g.top}, int{g.bottom}), col);
  } else {
    move_to(row, col);
  }
}

void Terminal::cursor_up(int n) {
  const Grid& g = grid();
  const int row = g.cursor.row;
  // The top margin stops upward moves only when the cursor starts at or below it; from above the
  // region the limit is row 0.
  const int limit = row >= g.top ? g.top : 0;
  move_to(std::max(limit, row - n), g.cursor.col);
}

void Terminal::cursor_down(int n) {
  const Grid& g = grid();
  const int row = g.cursor.row;
  // Likewise, the bottom margin applies only from at or above it; from below the region the limit
  // is the last row.
  const int limit = row <= g.bottom ? g.bottom : rows_ - 1;
  move_to(std::min(limit, row + n), g.cursor.col);
}

// ---- Editing ----

void Terminal::erase_in_display(int mode) {
  Grid& g = grid();
  Cursor& cur = g.cursor;
  const Color background = cur.pen.background;
  // Mode 0 erases from the cursor to the end, 1 from the start through the cursor cell, 2
  // everything visible and 3 only scrollback. Unknown modes return without clearing pending_wrap.
  switch (mode) {
    case 0:
      g.erase(cur.row, cur.col, cols_, background);
      // The row no longer continues into the next one, so its soft-wrap mark is cleared.
      g.line(cur.row).wrapped = false;
      g.erase_rows(cur.row + 1u, rows_, background);
      break;
    case 1:
      g.erase_rows(0, cur.row, background);
      // col + 1 makes the range include the cursor cell.
      g.erase(cur.row, 0, cur.col + 1u, background);
      break;
    case 2:
      g.erase_rows(0, rows_, background);
      break;
    case 3:
      g.clear_scrollback();
      break;
    default:
      return;
  }
  cur.pending_wrap = false;
}

void Terminal::erase_in_line(int mode) {
  Grid& g = grid();
  Cursor& cur = g.cursor;
  const Color background = cur.pen.background;
  switch (mode) {
    case 0:
      g.erase(cur.row, cur.col, cols_, background);
      g.line(cur.row).wrapped = false;
      break;
    case 1:
      g.erase(cur.row, 0, cur.col + 1u, background);
      break;
    case 2:
      g.erase(cur.row, 0, cols_, background);
      g.line(cur.row).wrapped = false;
      break;
    default:
      return;
  }
  cur.pending_wrap = false;
}

void Terminal::insert_cells(int n) {
  Grid& g = grid();
  Cursor& cur = g.cursor;
  cur.pending_wrap = false;
  Row& line = g.line(cur.row);
  const std::size_t col = cur.col;
  // The count is capped at the cells from the cursor to the edge; at 80 columns, column 75 and n
  // 10 gives 5.
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), cols_ - col);
  auto begin = line.cells.begin() + static_cast<std::ptrdiff_t>(col);
  // Cells shift right by count and the gap is filled with cells erased in the pen background.
  std::copy_backward(begin, line.cells.end() - static_cast<std::ptrdiff_t>(count), line.cells.end());
  std::fill(begin, begin + static_cast<std::ptrdiff_t>(count), Cell::erased(cur.pen.background));
  repair_wide_pairs(line);
}

void Terminal::delete_cells(int n) {
  Grid& g = grid();
  Cursor& cur = g.cursor;
  cur.pending_wrap = false;
  Row& line = g.line(cur.row);
  const std::size_t col = cur.col;
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), cols_ - col);
  auto begin = line.cells.begin() + static_cast<std::ptrdiff_t>(col);
  // Cells past the deleted span move left, and the freed cells at the end are erased in the pen
  // background.
  std::copy(begin + static_cast<std::ptrdiff_t>(count), line.cells.end(), begin);
  std::fill(line.cells.end() - static_cast<std::ptrdiff_t>(count), line.cells.end(), Cell::erased(cur.pen.background));
  repair_wide_pairs(line);
}

void Terminal::insert_lines(int n) {
  Grid& g = grid();
  Cursor& cur = g.cursor;
  // With the cursor outside the scroll region, line insertion and deletion do nothing.
  if (cur.row < g.top || cur.row > g.bottom) return;
  g.scroll_down(cur.row, g.bottom, static_cast<std::size_t>(n), cur.pen.background);
  cur.col = 0;
  cur.pending_wrap = false;
}

void Terminal::delete_lines(int n) {
  Grid& g = grid();
  Cursor& cur = g.cursor;
  if (cur.row < g.top || cur.row > g.bottom) return;
  g.scroll_up(cur.row, g.bottom, static_cast<std::size_t>(n), cur.pen.background, false);
  cur.col = 0;
  cur.pending_wrap = false;
}

void Terminal::set_scroll_region(int top, int bottom) {
  // Parameters are 1-based and a missing or too-large bottom means the last row; regions under two
  // rows are ignored. On 24 rows, 5;10 sets top 4 and bottom 9.
  if (top < 1) top = 1;
  if (bottom < 1 || bottom > rows_) bottom = rows_;
  if (top >= bottom) return;
  Grid& g = grid();
  g.top = static_cast<std::uint16_t>(top - 1);
  g.bottom = static_cast<std::uint16_t>(bottom - 1);
  // Setting a region homes the cursor, to the region's top in origin mode.
  move_to_origin_relative(0, 0);
}

// ---- Modes, cursor saving, screens ----

void Terminal::save_cursor() {
  Grid& g = grid();
  // Each grid has its own saved slot, holding position, pen and origin mode.
  g.saved = SavedCursor{g.cursor.row, g.cursor.col, g.cursor.pen, modes_.origin};
}

void Terminal::restore_cursor() {
  Grid& g = grid();
  const SavedCursor saved = g.saved;
  modes_.origin = saved.origin;
  g.cursor.pen = saved.pen;
  // move_to clamps, so a position saved before the screen shrank stays inside it.
  move_to(saved.row, saved.col);
}

void Terminal::enter_alternate(bool clear, bool save) {
  // A second entry does nothing, so it cannot overwrite the cursor saved by the first.
  if (alternate_active_) return;
  if (save) save_cursor();
  // The alternate screen takes the primary's cursor and full-height margins; its content is erased
  // only when clear is set.
  alternate_.cursor = primary_.cursor;
  alternate_.cursor.pending_wrap = false;
  alternate_.top = 0;
  alternate_.bottom = static_cast<std::uint16_t>(rows_ - 1);
  if (clear) {
    alternate_.erase_rows(0, rows_, Color{});
    alternate_.saved = SavedCursor{};
  }
  alternate_active_ = true;
}

void Terminal::leave_alternate(bool clear, bool restore) {
  if (!alternate_active_) return;
  if (clear) alternate_.erase_rows(0, rows_, Color{});
  // The flag flips before restore_cursor so the restore acts on the primary grid.
  alternate_active_ = false;
  if (restore) restore_cursor();
}

void Terminal::set_mode(bool dec, bool on) {
  // Visits every parameter, and with none reads one parameter as 0, which matches no mode; without
  // dec only mode 4 (insert) is known.
  for (std::size_t i = 0; i < std::max<std::size_t>(csi_.count, 1); ++i) {
    const int mode = csi_.parameter(i, 0);
    if (!dec) {
      if (mode == 4) modes_.insert = on;
      continue;
    }
    switch (mode) {
      case 1:
        modes_.application_cursor = on;
        break;
      case 6:
        modes_.origin = on;
        // Toggling origin mode homes the cursor.
        move_to_origin_relative(0, 0);
        break;
      case 7:
        modes_.autowrap = on;
        if (!on) grid().cursor.pending_wrap = false;
        break;
      case 25:
        modes_.cursor_visible = on;
        break;
      case 47:
        // 47 only switches screens and 1047 also clears the alternate screen on exit. 1048 only
        // saves or restores the cursor, and 1049 clears and saves on entry and restores on exit.
        on ? enter_alternate(false, false) : leave_alternate(false, false);
        break;
      case 1047:
        on ? enter_alternate(false, false) : leave_alternate(true, false);
        break;
      case 1048:
        on ? save_cursor() : restore_cursor();
        break;
      case 1049:
        on ? enter_alternate(true, true) : leave_alternate(false, true);
        break;
      case 1000:
      case 1002:
      case 1003: {
        // Turning a mouse mode off resets to None only if that mode is current, so resetting 1000
        // leaves 1002 active.
        const MouseMode wanted = mode == 1000   ? MouseMode::PressRelease
                                 : mode == 1002 ? MouseMode::ButtonMotion
                                                : MouseMode::AnyMotion;
        if (on) {
          modes_.mouse = wanted;
        } else if (modes_.mouse == wanted) {
          modes_.mouse = MouseMode::None;
        }
        break;
      }
      case 1006:
        modes_.mouse_encoding = on ? MouseEncoding::Sgr : MouseEncoding::Default;
        break;
      case 2004:
        modes_.bracketed_paste = on;
        break;
      default:
        break;
    }
  }
}

// Keeps bracketed paste and mouse settings; cursor position, screen content and tab stops are
// untouched.
void Terminal::soft_reset() {
  Grid& g = grid();
  const Modes old = modes_;
  modes_ = Modes{};
  modes_.bracketed_paste = old.bracketed_paste;
  modes_.mouse = old.mouse;
  modes_.mouse_encoding = old.mouse_encoding;
  g.top = 0;
  g.bottom = static_cast<std::uint16_t>(rows_ - 1);
  g.cursor.pen = Style{};
  g.cursor.pending_wrap = false;
  g.saved = SavedCursor{};
}

void Terminal::full_reset() {
  // The alternate grid is replaced and the primary erased, with its cursor, margins and saved
  // cursor reset; clusters_ keep their codes.
  alternate_active_ = false;
  alternate_ = Grid(rows_, cols_, 0);
  primary_.erase_rows(0, rows_, Color{});
  primary_.cursor = Cursor{};
  primary_.saved = SavedCursor{};
  primary_.top = 0;
  primary_.bottom = static_cast<std::uint16_t>(rows_ - 1);
  modes_ = Modes{};
  tab_stops_ = default_tab_stops(cols_);
  title_.clear();
  last_printed_ = 0;
}

void Terminal::screen_alignment_test() {
  Grid& g = grid();
  for (std::uint16_t r = 0; r < rows_; ++r) {
    Row& line = g.line(r);
    // Every visible cell becomes 'E' in the default style, then the margins reset and the cursor
    // goes home.
    std::fill(line.cells.begin(), line.cells.end(), Cell::make('E', Style{}));
    line.wrapped = false;
  }
  g.top = 0;
  g.bottom = static_cast<std::uint16_t>(rows_ - 1);
  move_to(0, 0);
}

// ---- Sequence dispatch ----

void Terminal::esc_dispatch(char intermediate, char final) {
  // ESC ( and ESC ) choose G0 or G1; final '0' selects DEC graphics and any other final ASCII.
  if (intermediate == '(' || intermediate == ')') {
    const Charset charset = final == '0' ? Charset::DecGraphics : Charset::Ascii;
    (intermediate == '(' ? modes_.g0 : modes_.g1) = charset;
    return;
  }
  if (intermediate == '#') {
    if (final == '8') screen_alignment_test();
    return;
  }
  if (intermediate != 0) return;
  Cursor& cur = grid().cursor;
  switch (final) {
    case '7':
      save_cursor();
      break;
    case '8':
      restore_cursor();
      break;
    case 'D':
      line_feed();
      break;
    case 'E':
      carriage_return();
      // ESC E is a carriage return then index, without line_feed's extra clearing.
      index();
      break;
    case 'M':
      reverse_index();
      break;
    case 'H':
      // ESC H sets a tab stop at the cursor column.
      tab_stops_[cur.col] = true;
      break;
    case 'c':
      full_reset();
      break;
    case '=':
      modes_.application_keypad = true;
      break;
    case '>':
      modes_.application_keypad = false;
      break;
    default:
      break;
  }
}

void Terminal::csi_dispatch() {
  const Csi& csi = csi_;
  // Soft reset is checked before the rule that sends any other intermediate to the callback.
  if (csi.intermediate == '!' && csi.final == 'p' && csi.marker == 0) {
    soft_reset();
    return;
  }
  const auto unhandled = [&] {
    if (callbacks_) callbacks_->unhandled_csi(*this, csi);
  };
  if (csi.intermediate != 0) return unhandled();
  // Only mode changes and the J and K forms are handled with '?', and J and K erase like the
  // unmarked sequences.
  if (csi.marker == '?') {
    switch (csi.final) {
      case 'h':
        return set_mode(true, true);
      case 'l':
        return set_mode(true, false);
      case 'J':
        return erase_in_display(csi.parameter(0, 0));
      case 'K':
        return erase_in_line(csi.parameter(0, 0));
      default:
        return unhandled();
    }
  }
  if (csi.marker != 0) return unhandled();
  Grid& g = grid();
  Cursor& cur = g.cursor;
  // Counts treat absent and 0 alike as 1, so CSI 0 A moves one row.
  const int n = csi.count_parameter(0, 1);
  switch (csi.final) {
    case '@':
      insert_cells(n);
      break;
    case 'A':
      cursor_up(n);
      break;
    case 'B':
    case 'e':
      cursor_down(n);
      break;
    case 'C':
    case 'a':
      // Relative moves rely on move_to's clamping; CSI 5 D at column 2 gives -3, clamped to 0.
      move_to(cur.row, cur.col + n);
      break;
    case 'D':
      move_to(cur.row, cur.col - n);
      break;
    case 'E':
      cursor_down(n);
      // The column is set after the vertical move, which has already cleared pending_wrap.
      cur.col = 0;
      break;
    case 'F':
      cursor_up(n);
      cur.col = 0;
      break;
    case 'G':
    case '`':
      move_to(cur.row, n - 1);
      break;
    case 'H':
    case 'f':
      // Parameters are 1-based and default to 1, so CSI H goes home, which is the region top in
      // origin mode.
      move_to_origin_relative(n - 1, csi.count_parameter(1, 1) - 1);
      break;
    case 'I':
      tab_forward(n);
      break;
    case 'J':
      erase_in_display(csi.parameter(0, 0));
      break;
    case 'K':
      erase_in_line(csi.parameter(0, 0));
      break;
    case 'L':
      insert_lines(n);
      break;
    case 'M':
      delete_lines(n);
      break;
    case 'P':
      delete_cells(n);
      break;
    case 'S':
      g.scroll_up(g.top, g.bottom, static_cast<std::size_t>(n), cur.pen.background, false);
      break;
    case 'T':
      // CSI T with more than one parameter goes to the callback instead of scrolling.
      if (csi.count > 1) return unhandled();
      g.scroll_down(g.top, g.bottom, static_cast<std::size_t>(n), cur.pen.background);
      break;
    case 'X':
      // The erase end is the cursor column plus n, passed unclamped to the grid.
      g.erase(cur.row, cur.col, cur.col + static_cast<std::size_t>(n), cur.pen.background);
      cur.pending_wrap = false;
      break;
    case 'Z':
      tab_backward(n);
      break;
    case 'b':
      if (last_printed_ != 0) {
        // Without a previously printed character nothing happens; the repeat count is capped at
        // rows_ times cols_.
        const int repeat = std::min(n, rows_ * cols_);  // both at most 1000
        for (int i = 0; i < repeat; ++i) print(last_printed_);
      }
      break;
    case 'd':
      move_to_origin_relative(n - 1, cur.col);
      break;
    case 'g':
      // 0 clears the stop at the cursor column, 3 clears all stops, and other values do nothing.
      if (csi.parameter(0, 0) == 0) {
        tab_stops_[cur.col] = false;
      } else if (csi.parameter(0, 0) == 3) {
        std::fill(tab_stops_.begin(), tab_stops_.end(), false);
      }
      break;
    case 'h':
      set_mode(false, true);
      break;
    case 'l':
      set_mode(false, false);
      break;
    case 'm':
      select_graphic_rendition();
      break;
    case 'r':
      // Missing parameters select the whole screen; set_scroll_region validates them.
      set_scroll_region(csi.parameter(0, 1), csi.parameter(1, rows_));
      break;
    case 's':
      // CSI s and u act only without parameters.
      if (csi.count == 0) save_cursor();
      break;
    case 'u':
      if (csi.count == 0) restore_cursor();
      break;
    default:
      unhandled();
      break;
  }
}

// Applies parameters to the pen from left to right; an empty sequence resets it.
void Terminal::select_graphic_rendition() {
  const Csi& csi = csi_;
  Style& pen = grid().cursor.pen;
  if (csi.count == 0) {
    pen = Style{};
    return;
  }
  // Number of sub-parameters (':'-separated) following parameter i.
  const auto subs_after = [&](std::size_t i) {
    std::size_t n = 0;
    while (i + 1 + n < csi.count && csi.is_sub_parameter(i + 1 + n)) ++n;
    return n;
  };
  // Values are clamped to 0..255 before narrowing, so 300 gives 255 and an absent value gives 0.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(std::clamp(csi.parameter(i, 0), 0, 255)); };
  // Reads an extended colour starting at parameter i (38 or 48); returns the parameters used.
  const auto extended = [&](std::size_t i, Color& color) -> std::size_t {
    // In the ':' form the colour consumes all its sub-parameters, and 2 with five or more skips a
    // colour-space id; 38:2::10:20:30 has five subs and reads 10, 20, 30.
    const std::size_t subs = subs_after(i);
    if (subs > 0) {
      const int kind = csi.parameter(i + 1, 0);
      if (kind == 5 && subs >= 2) {
        color = Color::indexed(byte(i + 2));
      } else if (kind == 2 && subs >= 4) {
        const std::size_t first = subs >= 5 ? i + 3 : i + 2;  // optional colour-space id
        color = Color::rgb(byte(first), byte(first + 1), byte(first + 2));
      }
      return subs;
    }
    // In the ';' form 5 consumes one more parameter and 2 three more; 38;5;196 returns 2 and the
    // loop skips past the index.
    const int kind = csi.parameter(i + 1, 0);
    if (kind == 5 && i + 2 < csi.count) {
      color = Color::indexed(byte(i + 2));
      return 2;
    }
    if (kind == 2 && i + 4 < csi.count) {
      color = Color::rgb(byte(i + 2), byte(i + 3), byte(i + 4));
      return 4;
    }
    return csi.count - i - 1;  // malformed: drop the rest
  };
  for (std::size_t i = 0; i < csi.count; ++i) {
    const int p = csi.parameter(i, 0);
    if (p == 38) {
      i += extended(i, pen.foreground);
      continue;
    }
    if (p == 48) {
      i += extended(i, pen.background);
      continue;
    }
    const std::size_t subs = subs_after(i);
    switch (p) {
      case 0:
        pen = Style{};
        break;
      case 1:
        pen.set(kBold, true);
        break;
      case 2:
        pen.set(kDim, true);
        break;
      case 3:
        pen.set(kItalic, true);
        break;
      case 4:
        // Plain 4 turns underline on, while 4:0 turns it off and any other sub-parameter turns it
        // on.
        pen.set(kUnderline, subs == 0 || csi.parameter(i + 1, 1) != 0);
        break;
      case 5:
      case 6:  // rapid blink is shown as blink
        pen.set(kBlink, true);
        break;
      case 7:
        pen.set(kInverse, true);
        break;
      case 8:
        pen.set(kConcealed, true);
        break;
      case 9:
        pen.set(kStrikethrough, true);
        break;
      case 21:
        pen.set(kUnderline, true);
        break;
      case 22:
        pen.set(kBold, false);
        pen.set(kDim, false);
        break;
      case 23:
        pen.set(kItalic, false);
        break;
      case 24:
        pen.set(kUnderline, false);
        break;
      case 25:
        pen.set(kBlink, false);
        break;
      case 27:
        pen.set(kInverse, false);
        break;
      case 28:
        pen.set(kConcealed, false);
        break;
      case 29:
        pen.set(kStrikethrough, false);
        break;
      case 39:
        pen.foreground = Color{};
        break;
      case 49:
        pen.background = Color{};
        break;
      default:
        // 30-37 and 40-47 set palette indexes 0-7, and 90-97 and 100-107 set 8-15, so 92 gives
        // foreground 10. Other values are ignored.
        if (p >= 30 && p <= 37) {
          pen.foreground = Color::indexed(static_cast<std::uint8_t>(p - 30));
        } else if (p >= 40 && p <= 47) {
          pen.background = Color::indexed(static_cast<std::uint8_t>(p - 40));
        } else if (p >= 90 && p <= 97) {
          pen.foreground = Color::indexed(static_cast<std::uint8_t>(p - 90 + 8));
        } else if (p >= 100 && p <= 107) {
          pen.background = Color::indexed(static_cast<std::uint8_t>(p - 100 + 8));
        }
        break;
    }
    // Sub-parameters after a plain attribute are skipped rather than read as attributes.
    i += subs;
  }
}

void Terminal::osc_dispatch() {
  // Reads up to six leading digits as the number, needing at least one digit and then ';'. "2;abc"
  // gives number 2 and title "abc", and only 0 and 2 change the title.
  std::size_t i = 0;
  int number = 0;
  while (i < osc_.size() && osc_[i] >= '0' && osc_[i] <= '9' && i < 6) number = number * 10 + (osc_[i++] - '0');
  if (i == 0 || i >= osc_.size() || osc_[i] != ';') return;
  if (number == 0 || number == 2) {
    title_ = osc_.substr(i + 1);
    if (callbacks_) callbacks_->title_changed(title_);
  }
}

}  // namespace zorvane::vt
