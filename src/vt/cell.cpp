#include "vt/cell.hpp"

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

std::size_t row_end(const Row& row, std::size_t cols) {
  if (row.wrapped) return cols;
  std::size_t end = std::min(cols, row.cells.size());
  while (end > 0 && row.cells[end - 1].empty()) --end;
  return end;
}

}  // namespace zorvane::vt
