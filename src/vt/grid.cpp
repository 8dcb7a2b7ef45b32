/*
 * Keeps the visible rows in a ring: slot() maps a screen row through first_, so a full-screen
 * scroll only advances first_, while a region scroll moves Row objects by rotation. Rows leaving
 * the top go through keep_line into a capped scrollback, itself a ring once full, which visible()
 * reads oldest-first through kept() while view_offset_ is non-zero. resize unwinds the ring first.
 */
#include "vt/grid.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace zorvane::vt {

namespace {
const Row kBlankRow;
}

std::vector<bool> default_tab_stops(std::size_t cols) {
  std::vector<bool> stops(cols, false);
  for (std::size_t c = 8; c < cols; c += 8) stops[c] = true;
  return stops;
}

Grid::Grid(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_limit)
    : bottom(static_cast<std::uint16_t>(rows - 1)),
      rows_(rows),
      cols_(cols),
      lines_(rows, Row{std::vector<Cell>(cols), false}),
      scrollback_limit_(scrollback_limit) {}

const Row& Grid::visible(std::size_t row) const {
  if (row < view_offset_) {
    // With 100 kept lines and view_offset_ 3, window row 0 is kept(97) and row 3 is screen row 0.
    const std::size_t index = scrollback_.size() - view_offset_ + row;
    return index < scrollback_.size() ? kept(index) : kBlankRow;
  }
  return line(row - view_offset_);
}

void Grid::keep_line(const Row& row) {
  // Scrollback rows are stored without their trailing empty cells to stay compact. Once the
  // scrollback is full, the oldest line's storage takes the new line.
  const std::size_t end = row_end(row, row.cells.size());
  const auto first = row.cells.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(end);
  // With limit 3 and lines A, B, C kept, D overwrites slot 0 and oldest_ moves to 1, so kept(0) is
  // B.
  if (scrollback_.size() < scrollback_limit_) {
    scrollback_.push_back(Row{std::vector<Cell>(first, last), row.wrapped});
    return;
  }
  Row& oldest = scrollback_[oldest_];
  oldest.cells.assign(first, last);
  oldest.wrapped = row.wrapped;
  oldest_ = oldest_ + 1 == scrollback_.size() ? 0 : oldest_ + 1;
}

void Grid::reverse_rows(std::size_t from, std::size_t to) {
  for (; from + 1 < to; ++from, --to) std::swap(line(from), line(to - 1));
}

void Grid::rotate_up(std::size_t top_row, std::size_t height, std::size_t n) {
  if (n == 0 || n >= height) return;
  if (top_row == 0 && height == rows_) {
    // Whole screen: the ring just turns; with 24 rows, first_ 20 and n 6, first_ becomes 2.
    first_ = slot(n);
    return;
  }
  const std::size_t end = top_row + height;
  if (n == 1) {
    Row moved = std::move(line(top_row));
    for (std::size_t r = top_row; r + 1 < end; ++r) line(r) = std::move(line(r + 1));
    line(end - 1) = std::move(moved);
  } else if (n + 1 == height) {
    Row moved = std::move(line(end - 1));
    for (std::size_t r = end - 1; r > top_row; --r) line(r) = std::move(line(r - 1));
    line(top_row) = std::move(moved);
  } else {
    // Three reversals rotate by n: A B C D E with n 2 becomes B A E D C, then C D E A B.
    reverse_rows(top_row, top_row + n);
    reverse_rows(top_row + n, end);
    reverse_rows(top_row, end);
  }
}

void Grid::blank(Row& row, Color background) {
  if (background.is_default()) {
    // An erased cell with the default background is all zero bytes; a scrolled-in row is
    // almost always this one, and memset fills it much faster than cell by cell.
    static_assert(std::is_trivially_copyable_v<Cell> && sizeof(Cell) == 3 * sizeof(std::uint32_t));
    std::memset(static_cast<void*>(row.cells.data()), 0, row.cells.size() * sizeof(Cell));
  } else {
    std::fill(row.cells.begin(), row.cells.end(), Cell::erased(background));
  }
  row.wrapped = false;
}

void Grid::scroll_up(std::uint16_t top_row, std::uint16_t bottom_row, std::size_t n, Color background, bool keep) {
  const std::size_t height = bottom_row - top_row + 1u;
  n = std::min(n, height);
  if (n == 0) return;
  // keep_line needs a non-zero limit; rows are kept top first, before the rotation moves them.
  if (keep && scrollback_limit_ > 0) {
    for (std::size_t i = 0; i < n; ++i) keep_line(line(top_row + i));
  }
  rotate_up(top_row, height, n);
  // The n rows rotated to the region's bottom are the old top rows: bottom 5 and n 2 erase rows 4
  // and 5.
  erase_rows(bottom_row + 1u - n, bottom_row + 1u, background);
}

void Grid::scroll_down(std::uint16_t top_row, std::uint16_t bottom_row, std::size_t n, Color background) {
  const std::size_t height = bottom_row - top_row + 1u;
  n = std::min(n, height);
  if (n == 0) return;
  // Down by n is up by height - n: height 4 and n 1 bring the bottom row to the top, where it is
  // erased.
  rotate_up(top_row, height, height - n);
  erase_rows(top_row, top_row + n, background);
  // The row pushed to the bottom lost the row it wrapped into.
  line(bottom_row).wrapped = false;
  line(rows_ - 1u).wrapped = false;
}

void Grid::erase(std::size_t row, std::size_t from, std::size_t to, Color background) {
  Row& target = line(row);
  to = std::min<std::size_t>(to, cols_);
  if (from >= to) return;
  // A continuation at `from` leaves its wide lead at from - 1 alone, and one at `to` has lost its
  // lead; only then is the whole row repaired.
  const bool cuts_pair =
      (from > 0 && target.cells[from].continuation()) || (to < cols_ && target.cells[to].continuation());
  std::fill(target.cells.begin() + static_cast<std::ptrdiff_t>(from),
            target.cells.begin() + static_cast<std::ptrdiff_t>(to), Cell::erased(background));
  if (cuts_pair) repair_wide_pairs(target);
}

void Grid::erase_rows(std::size_t from, std::size_t to, Color background) {
  for (std::size_t r = from; r < to && r < rows_; ++r) blank(line(r), background);
}

void Grid::unwind() {
  std::rotate(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(first_), lines_.end());
  first_ = 0;
}

void Grid::resize(std::uint16_t rows, std::uint16_t cols) {
  // lines_ is indexed in screen order below, so the ring must be undone first.
  unwind();
  if (cols != cols_) {
    for (Row& row : lines_) {
      row.cells.resize(cols);
      // Old wraps no longer line up with the new width, and the repair drops a wide character cut
      // at the edge.
      row.wrapped = false;
      repair_wide_pairs(row);
    }
    cols_ = cols;
  }
  if (rows < rows_) {
    // Keep the cursor on screen: rows above it leave at the top, as if scrolled away.
    if (cursor.row >= rows) {
      // Example: going from 24 rows to 10 with the cursor on row 15 sends rows 0 to 5 to the
      // scrollback (when it has a limit) and moves the cursor to row 9.
      const std::size_t shift = cursor.row - rows + 1u;
      for (std::size_t i = 0; i < shift; ++i) {
        if (scrollback_limit_ > 0) keep_line(lines_[i]);
      }
      lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(shift));
      cursor.row = static_cast<std::uint16_t>(cursor.row - shift);
      saved.row = static_cast<std::uint16_t>(saved.row >= shift ? saved.row - shift : 0);
    }
    lines_.resize(rows);
  } else if (rows > rows_) {
    lines_.resize(rows, Row{std::vector<Cell>(cols), false});
  }
  rows_ = rows;
  lines_.back().wrapped = false;
  top = 0;
  bottom = static_cast<std::uint16_t>(rows - 1);
  cursor.row = std::min<std::uint16_t>(cursor.row, rows - 1);
  cursor.col = std::min<std::uint16_t>(cursor.col, cols - 1);
  cursor.pending_wrap = false;
  saved.row = std::min<std::uint16_t>(saved.row, rows - 1);
  saved.col = std::min<std::uint16_t>(saved.col, cols - 1);
  view_offset_ = std::min(view_offset_, scrollback_.size());
}

void Grid::clear_scrollback() {
  scrollback_.clear();
  oldest_ = 0;
  view_offset_ = 0;
}

}  // namespace zorvane::vt
