#pragma once

#include "vt/style.hpp"

#include <cstdint>
#include <vector>

namespace zorvane::vt {

// One character cell in 12 bytes. The first word holds the code point (or, with the
// cluster flag, the index of a grapheme cluster text kept by the owner) in bits 0-20,
// the attribute bits in 21-28 and the wide/continuation/cluster flags above them.
// A code of 0 is a blank cell; a printed space is stored as blank with the pen's style.
struct Cell {
  static constexpr std::uint32_t kCodeMask = 0x1FFFFF;
  static constexpr unsigned kAttributeShift = 21;
  static constexpr std::uint32_t kWide = 1u << 29;
  static constexpr std::uint32_t kContinuation = 1u << 30;
  static constexpr std::uint32_t kCluster = 1u << 31;

  std::uint32_t word = 0;
  Color foreground;
  Color background;

  std::uint32_t code() const { return word & kCodeMask; }
  bool has_text() const { return code() != 0; }
  bool wide() const { return (word & kWide) != 0; }
  bool continuation() const { return (word & kContinuation) != 0; }
  bool cluster() const { return (word & kCluster) != 0; }
  std::uint8_t attributes() const { return static_cast<std::uint8_t>((word >> kAttributeShift) & kAttributeMask); }
  Style style() const { return Style{attributes(), foreground, background}; }
  // Blank with no attribute and default colours (the state after a reset).
  bool empty() const { return word == 0 && foreground.is_default() && background.is_default(); }

  static Cell make(std::uint32_t code, const Style& style, std::uint32_t flags = 0) {
    Cell cell;
    cell.word = (code & kCodeMask) | std::uint32_t{style.attributes} << kAttributeShift | flags;
    cell.foreground = style.foreground;
    cell.background = style.background;
    return cell;
  }
  // An erased cell: blank, keeping only the background colour.
  static Cell erased(Color background) {
    Cell cell;
    cell.background = background;
    return cell;
  }

  friend bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 12);

struct Row {
  std::vector<Cell> cells;
  // The text of this row continues in the next row (an automatic wrap happened here).
  bool wrapped = false;

  friend bool operator==(const Row&, const Row&) = default;
};

// Repairs halves of wide characters that lost their partner (after shifts, erases, cuts).
void repair_wide_pairs(Row& row);

// Column after the last cell that is not empty; the full width for a wrapped row.
std::size_t row_end(const Row& row, std::size_t cols);

}  // namespace zorvane::vt
