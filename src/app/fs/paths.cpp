#include "app/fs/paths.hpp"

#include "utf8/case.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"

#include <algorithm>
#include <utility>

namespace zorvane::app::fs {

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
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // "dir/" ends with an empty name
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    const std::string& part = p->native();
    if (part.empty() || part == "." || part == ".." || part == "/") continue;
    if (!out.empty()) out += '/';
    out += utf8::lossy(part);
  }
  return out;
}

namespace {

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
    if (relative == prefix) return true;
    if (relative.size() > prefix.size() && relative.starts_with(prefix) && relative[prefix.size()] == '/') return true;
  }
  return has_component(relative, excluded_names);
}

bool WatcherExclusionPolicy::excludes(std::string_view relative) const {
  return base.excludes(relative) || has_component(relative, extra_names);
}

int compare_entries(const FileEntry& a, const FileEntry& b) {
  const bool a_dir = a.kind == FileKind::Directory;
  const bool b_dir = b.kind == FileKind::Directory;
  if (a_dir != b_dir) return a_dir ? -1 : 1;
  return utf8::full_lower(a.name).compare(utf8::full_lower(b.name));
}

void sort_entries(std::vector<FileEntry>& entries) {
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  for (FileEntry& entry : entries) {
    std::string key = utf8::full_lower(entry.name);
    keyed.emplace_back(std::move(key), std::move(entry));
  }
  // std::string compares as unsigned bytes, so lower-cased UTF-8 sorts byte by byte.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool a_dir = a.second.kind == FileKind::Directory;
    const bool b_dir = b.second.kind == FileKind::Directory;
    if (a_dir != b_dir) return a_dir;
    return a.first < b.first;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
}

}  // namespace zorvane::app::fs
