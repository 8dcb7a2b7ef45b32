#pragma once

#include "vt/terminal.hpp"

#include <cstdint>
#include <string>

namespace zorvane::test {

// Text of a visible row: blank cells as spaces, trailing spaces removed.
inline std::string row_text(const vt::Terminal& terminal, std::uint16_t row) {
  std::string text;
  for (std::uint16_t col = 0; col < terminal.cols(); ++col) {
    const vt::Cell* cell = terminal.cell(row, col);
    if (cell == nullptr || cell->continuation()) continue;
    if (cell->has_text()) {
      terminal.append_cell_text(text, *cell);
    } else {
      text.push_back(' ');
    }
  }
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace zorvane::test
