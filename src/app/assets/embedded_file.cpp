/*
 * Finds a file in an embedded table by path after turning backslashes into slashes.
 */
#include "app/assets/embedded_file.hpp"

#include <algorithm>
#include <string>

namespace zorvane::app::assets {

const EmbeddedFile* find(std::span<const EmbeddedFile> table, std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  // Binary search: the table must be sorted by path, or entries are missed.
  auto it = std::lower_bound(table.begin(), table.end(), std::string_view(wanted),
                             [](const EmbeddedFile& file, std::string_view key) { return file.path < key; });
  if (it == table.end() || it->path != wanted) return nullptr;
  return &*it;
}

}  // namespace zorvane::app::assets
