#pragma once

#include "vt/cell.hpp"
#include "vt/screen.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvane::vt {

// One screen buffer of an emulator (primary or alternate) with its own cursor, saved
// cursor and scroll region, and, for the primary screen, the scrollback.
//
// The visible rows form a ring, so that a full-screen scroll only advances the index of the
// top row instead of shifting every row; the scrollback is a ring too, whose oldest line's
// storage takes the next line once it is full.
class Grid {
 public:
  Grid(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_limit);

  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }

  Row& line(std::size_t row) { return lines_[slot(row)]; }
  const Row& line(std::size_t row) const { return lines_[slot(row)]; }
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
  // Index in `lines_` of a visible row.
  std::size_t slot(std::size_t row) const {
    const std::size_t index = first_ + row;
    return index < rows_ ? index : index - rows_;
  }
  // Scrollback line i, counted from the oldest.
  const Row& kept(std::size_t i) const {
    const std::size_t index = oldest_ + i;
    return scrollback_[index < scrollback_.size() ? index : index - scrollback_.size()];
  }
  // Appends a copy of a visible row to the scrollback, evicting the oldest line when full.
  void keep_line(const Row& row);
  // Rotates the visible rows [top, top + height) up by n (the first n rows go to the end).
  void rotate_up(std::size_t top, std::size_t height, std::size_t n);
  void reverse_rows(std::size_t from, std::size_t to);
  static void blank(Row& row, Color background);
  // Puts the visible rows back in order in `lines_`, before their number changes.
  void unwind();

  std::uint16_t rows_;
  std::uint16_t cols_;
  std::vector<Row> lines_;
  std::size_t first_ = 0;  // slot of the top visible row
  std::vector<Row> scrollback_;
  std::size_t oldest_ = 0;  // slot of the oldest scrollback line once the ring is full
  std::size_t scrollback_limit_;
  std::size_t view_offset_ = 0;
};

}  // namespace zorvane::vt
