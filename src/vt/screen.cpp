/*
 * Resolves a cell to its UTF-8 text, looking up cluster cells in the screen's cluster table.
 */
#include "vt/screen.hpp"

#include "utf8/utf8.hpp"
#include "vt/unicode.hpp"

namespace zorvane::vt {

void Screen::append_text(std::string& out, const Cell& cell) const { append_cell_text(out, cell, clusters); }

void append_cell_text(std::string& out, const Cell& cell, const std::vector<std::string>& clusters) {
  if (!cell.has_text()) return;
  if (cell.cluster()) {
    // Cluster codes count from 1; an index outside the table appends nothing.
    const std::size_t index = cell.code() - 1;
    if (index < clusters.size()) out += clusters[index];
  } else {
    utf8::append(out, cell.code());
  }
}

}  // namespace zorvane::vt
