/*
 * Handles workspace-relative paths without touching the disk. normalize_relative and
 * relative_to_root produce the "a/b" form, and components splits it back into names. The two
 * exclusion policies test that form against whole names and root-anchored prefixes, with the
 * watcher's policy also hiding save temporaries. sort_entries orders listings in the order
 * compare_entries defines, lower-casing each name once.
 */
#include "app/fs/paths.hpp"

#include "ascii/ascii.hpp"
#include "utf8/case.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace zorvane::app::fs {

// Empty and "." components vanish, so "a//./b/" gives "a/b" and "." gives "".
std::string normalize_relative(std::string_view client_path) {
  if (client_path.find('\0') != std::string_view::npos || client_path.starts_with('/')) {
    throw util::Error("path must be relative to the workspace root");
  }
  std::string out;
  for (const std::string& part : components(client_path)) {
    if (part == ".") continue;
    if (part == "..") throw util::Error("path cannot escape the workspace root");
    if (!out.empty()) out += '/';
    out += utf8::lossy(part);
  }
  return out;
}

// Empty parts are skipped, so "a//b/" gives ["a", "b"].
std::vector<std::string> components(std::string_view relative) {
  std::vector<std::string> parts;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    std::string_view part = relative.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return parts;
}

std::optional<std::string> relative_to_root(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Compares whole components, so root "/w/ap" against "/w/app/x" fails at "ap" versus "app".
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // "dir/" ends with an empty name
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    const std::string& part = p->native();
    if (part.find('\0') != std::string::npos) return std::nullopt;
    if (part.empty() || part == "." || part == ".." || part == "/") continue;
    if (!out.empty()) out += '/';
    out += utf8::lossy(part);
  }
  return out;
}

namespace {

// Tests each whole component: "src/node_modules/x" matches "node_modules" while "node_modules2"
// does not.
bool has_component(std::string_view relative, const std::vector<std::string>& names) {
  while (true) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (std::find(names.begin(), names.end(), part) != names.end()) return true;
    if (slash == std::string_view::npos) return false;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace

bool ExclusionPolicy::excludes(std::string_view relative) const {
  for (const std::string& prefix : excluded_prefixes) {
    // ".git/objects" hides ".git/objects/ab" but neither ".git/objectsX" nor "sub/.git/objects".
    if (relative == prefix) return true;
    if (relative.size() > prefix.size() && relative.starts_with(prefix) && relative[prefix.size()] == '/') return true;
  }
  return has_component(relative, excluded_names);
}

bool is_save_temporary(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuidLength = 36;
  // With the 8-byte tag, tagged is 1 + 8 + 36 + 4 = 49, so the shortest temporary name, ".a" plus
  // the tagged tail, is 51 bytes.
  const std::size_t tagged = 1 + kSaveTemporaryTag.size() + kUuidLength + kSuffix.size();
  // "." + at least one byte of the file's name, then "." + tag + uuid + ".tmp".
  if (name.size() < 2 + tagged || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view tail = name.substr(name.size() - tagged);
  if (tail.front() != '.' || !tail.substr(1).starts_with(kSaveTemporaryTag)) return false;
  const std::string_view uuid = tail.substr(1 + kSaveTemporaryTag.size(), kUuidLength);
  // Only the characters are checked, hex digits or "-", not where the hyphens stand.
  return std::all_of(uuid.begin(), uuid.end(), [](char c) { return c == '-' || ascii::hex_digit_value(c) >= 0; });
}

bool WatcherExclusionPolicy::excludes(std::string_view relative) const {
  return base.excludes(relative) || has_component(relative, extra_names) || is_save_temporary(relative);
}

int compare_entries(const FileEntry& a, const FileEntry& b) {
  const bool a_dir = a.kind == FileKind::Directory;
  const bool b_dir = b.kind == FileKind::Directory;
  if (a_dir != b_dir) return a_dir ? -1 : 1;
  return utf8::full_lower(a.name).compare(utf8::full_lower(b.name));
}

void sort_entries(std::vector<FileEntry>& entries) {
  // Each name is lower-cased once; the sort moves small keys, then the entries move in place
  // along the cycles of the order (a new list would cost as many fresh pages again).
  std::vector<std::string> lowered;
  lowered.reserve(entries.size());
  for (const FileEntry& entry : entries) lowered.push_back(utf8::full_lower(entry.name));
  // Each key holds a view into `lowered`, which must outlive the sort, and the entry's original
  // position.
  struct Key {
    bool folder;
    std::string_view name;
    std::uint32_t index;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keys.push_back(Key{entries[i].kind == FileKind::Directory, lowered[i], static_cast<std::uint32_t>(i)});
  }
  // std::string_view compares as unsigned bytes, so lower-cased UTF-8 sorts byte by byte.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.folder != b.folder) return a.folder;
    return a.name < b.name;
  });
  std::vector<bool> placed(entries.size());
  for (std::size_t start = 0; start < entries.size(); ++start) {
    // Slots already filled by an earlier cycle, and entries already in place, are skipped.
    if (placed[start] || keys[start].index == start) continue;
    FileEntry held = std::move(entries[start]);
    std::size_t at = start;
    for (;;) {
      placed[at] = true;
      // keys[at].index names the entry that belongs at `at`: with indices [2, 0, 1], slot 0 takes
      // entry 2, slot 2 takes entry 1 and slot 1 takes the held entry 0.
      const std::size_t from = keys[at].index;
      if (from == start) {
        entries[at] = std::move(held);
        break;
      }
      entries[at] = std::move(entries[from]);
      at = from;
    }
  }
}

}  // namespace zorvane::app::fs
