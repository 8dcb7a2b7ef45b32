#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "vt/cell.hpp"
#include "vt/screen.hpp"

namespace zorvane::vt {

// One screen buffer of an emulator (primary or alternate) with its own cursor, saved
// cursor and scroll region, and, for the primary screen, the scrollback.
class Grid {
 public:
  Grid(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_limit);

  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }

  Row& line(std::size_t row) { return lines_[row]; }
  const Row& line(std::size_t row) const { return lines_[row]; }
  // A row of the visible window, `view_offset` lines back into the scrollback.
  const Row& visible(std::size_t row) const;

  // Moves the rows top..bottom up by n; with `keep`, the rows leaving at the top go to the
  // scrollback. New rows are erased with `background`.
  void scroll_up(std::uint16_t top, std::uint16_t bottom, std::size_t n, Color background, bool keep);
  void scroll_down(std::uint16_t top, std::uint16_t bottom, std::size_t n, Color background);
  // Erases cells [from, to) of a row.
  void erase(std::size_t row, std::size_t from, std::size_t to, Color background);
  void erase_rows(std::size_t from, std::size_t to, Color background);
  void resize(std::uint16_t rows, std::uint16_t cols);
  void clear_scrollback();

  std::size_t scrollback_size() const { return scrollback_.size(); }
  std::size_t view_offset() const { return view_offset_; }
  void set_view_offset(std::size_t offset) { view_offset_ = std::min(offset, scrollback_.size()); }

  Cursor cursor;
  SavedCursor saved;
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;

 private:
  void keep_line(Row& row);

  std::uint16_t rows_;
  std::uint16_t cols_;
  std::vector<Row> lines_;
  std::deque<Row> scrollback_;
  std::size_t scrollback_limit_;
  std::size_t view_offset_ = 0;
};

}  // namespace zorvane::vt
