#include "vt/cell.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace zorvane::vt {

void repair_wide_pairs(Row& row) {
  auto& cells = row.cells;
  const std::size_t n = cells.size();
  for (std::size_t c = 0; c < n; ++c) {
    if (cells[c].wide()) {
      if (c + 1 < n && cells[c + 1].continuation()) {
        ++c;
      } else {
        cells[c] = Cell::erased(cells[c].background);
      }
    } else if (cells[c].continuation()) {
      cells[c] = Cell::erased(cells[c].background);
    }
  }
}

namespace {

std::uint64_t load_word(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace

std::size_t row_end(const Row& row, std::size_t cols) {
  if (row.wrapped) return cols;
  const std::size_t end = std::min(cols, row.cells.size());
  // An empty cell is all zero bytes, so the trailing empty cells are found by skipping zero
  // words: most rows end in a long blank stretch.
  static_assert(std::is_trivially_copyable_v<Cell> && sizeof(Cell) == 3 * sizeof(std::uint32_t));
  const auto* bytes = reinterpret_cast<const unsigned char*>(row.cells.data());
  std::size_t size = end * sizeof(Cell);
  while (size >= 32 && (load_word(bytes + size - 8) | load_word(bytes + size - 16) | load_word(bytes + size - 24) |
                        load_word(bytes + size - 32)) == 0) {
    size -= 32;
  }
  while (size >= 8 && load_word(bytes + size - 8) == 0) size -= 8;
  while (size > 0 && bytes[size - 1] == 0) --size;
  return (size + sizeof(Cell) - 1) / sizeof(Cell);
}

}  // namespace zorvane::vt
