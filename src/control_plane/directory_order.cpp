/*
 * Sorts directory entries without regard to case, using a fully lowercased name as the key and the
 * original name to break ties; each key is computed once rather than per comparison.
 */
#include "control_plane/output.hpp"
#include "utf8/case.hpp"

#include <algorithm>
#include <utility>

namespace zorvane::control_plane {

void sort_directory_entries(std::vector<DirectoryEntry>& entries) {
  std::vector<std::pair<std::string, DirectoryEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    std::string key = utf8::full_lower(e.name);
    keyed.emplace_back(std::move(key), std::move(e));
  }
  // std::string compares as unsigned bytes (char_traits<char>::lt), so UTF-8 byte order holds.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // For example, "B" and "b" share the key "b"; the byte compare then puts "B" (0x42) before "b"
    // (0x62).
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
}

}  // namespace zorvane::control_plane
