#include "vt/grid.hpp"

#include <algorithm>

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
    const std::size_t index = scrollback_.size() - view_offset_ + row;
    return index < scrollback_.size() ? scrollback_[index] : kBlankRow;
  }
  return lines_[row - view_offset_];
}

void Grid::keep_line(Row& row) {
  // Scrollback rows are stored without their trailing empty cells to stay compact.
  const std::size_t end = row_end(row, row.cells.size());
  Row kept;
  if (scrollback_.size() >= scrollback_limit_) {
    kept = std::move(scrollback_.front());  // reuse the oldest line's storage
    scrollback_.pop_front();
  }
  kept.cells.assign(row.cells.begin(), row.cells.begin() + static_cast<std::ptrdiff_t>(end));
  kept.wrapped = row.wrapped;
  scrollback_.push_back(std::move(kept));
}

void Grid::scroll_up(std::uint16_t top_row, std::uint16_t bottom_row, std::size_t n, Color background,
                     bool keep) {
  const std::size_t height = bottom_row - top_row + 1u;
  n = std::min(n, height);
  if (n == 0) return;
  if (keep && scrollback_limit_ > 0) {
    for (std::size_t i = 0; i < n; ++i) keep_line(lines_[top_row + i]);
  }
  auto first = lines_.begin() + top_row;
  std::rotate(first, first + static_cast<std::ptrdiff_t>(n), first + static_cast<std::ptrdiff_t>(height));
  erase_rows(bottom_row + 1u - n, bottom_row + 1u, background);
}

void Grid::scroll_down(std::uint16_t top_row, std::uint16_t bottom_row, std::size_t n, Color background) {
  const std::size_t height = bottom_row - top_row + 1u;
  n = std::min(n, height);
  if (n == 0) return;
  auto first = lines_.begin() + top_row;
  std::rotate(first, first + static_cast<std::ptrdiff_t>(height - n), first + static_cast<std::ptrdiff_t>(height));
  erase_rows(top_row, top_row + n, background);
  // The row pushed to the bottom lost the row it wrapped into.
  lines_[bottom_row].wrapped = false;
  lines_.back().wrapped = false;
}

void Grid::erase(std::size_t row, std::size_t from, std::size_t to, Color background) {
  Row& line = lines_[row];
  to = std::min<std::size_t>(to, cols_);
  if (from >= to) return;
  const bool cuts_pair = (from > 0 && line.cells[from].continuation()) ||
                         (to < cols_ && line.cells[to].continuation());
  std::fill(line.cells.begin() + static_cast<std::ptrdiff_t>(from),
            line.cells.begin() + static_cast<std::ptrdiff_t>(to), Cell::erased(background));
  if (cuts_pair) repair_wide_pairs(line);
}

void Grid::erase_rows(std::size_t from, std::size_t to, Color background) {
  for (std::size_t r = from; r < to && r < rows_; ++r) {
    std::fill(lines_[r].cells.begin(), lines_[r].cells.end(), Cell::erased(background));
    lines_[r].wrapped = false;
  }
}

void Grid::resize(std::uint16_t rows, std::uint16_t cols) {
  if (cols != cols_) {
    for (Row& row : lines_) {
      row.cells.resize(cols);
      row.wrapped = false;
      repair_wide_pairs(row);
    }
    cols_ = cols;
  }
  if (rows < rows_) {
    // Keep the cursor on screen: rows above it leave at the top, as if scrolled away.
    if (cursor.row >= rows) {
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
  view_offset_ = 0;
}

}  // namespace zorvane::vt
