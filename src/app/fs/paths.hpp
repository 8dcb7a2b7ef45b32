#pragma once

// Workspace-relative paths, the names and prefixes hidden from the workspace, and the order in
// which entries are listed. Pure functions: nothing here touches the disk.
//
// A workspace-relative path is components joined by one "/": no leading or trailing "/", no
// empty, "." or ".." component; the empty text names the root. Components keep their bytes (as
// UTF-8, invalid sequences replaced); a backslash is an ordinary character.

#include "app/fs/records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::app::fs {

// The client's path in relative form. Throws util::Error "path must be relative to the workspace
// root" (absolute, or holding NUL) or "path cannot escape the workspace root" (any "..", even one
// that would stay inside).
std::string normalize_relative(std::string_view client_path);

// `path` relative to `root`, component by component; nothing when it is not below root (a sibling
// whose name merely begins with root's last component is not below it, nor a path holding NUL),
// "" for root itself.
std::optional<std::string> relative_to_root(const std::filesystem::path& root, const std::filesystem::path& path);

// The components of a workspace-relative path ("" has none).
std::vector<std::string> components(std::string_view relative);

struct ExclusionPolicy {
  // A path is excluded when any component equals a name, or it equals a prefix or lies below one.
  std::vector<std::string> excluded_names{"node_modules", "target", "dist", "__pycache__", ".venv", "venv"};
  // Anchored at the root: a nested repository's .git/objects is not hidden.
  std::vector<std::string> excluded_prefixes{".git/objects", ".git/subtree-cache"};

  bool excludes(std::string_view relative) const;
};

// A save's temporary ".{name}.zorvane-{uuid}.tmp" is tagged with this, so that the watcher can tell it
// from the user's files.
inline constexpr std::string_view kSaveTemporaryTag = "zorvane-";

// The last component is a save's temporary: a save's change is told by its file alone.
bool is_save_temporary(std::string_view relative);

// The file watcher's policy: the service's plus whole-component names of its own, and the saves'
// temporaries.
struct WatcherExclusionPolicy {
  ExclusionPolicy base;
  std::vector<std::string> extra_names{"workspace-blobs"};

  bool excludes(std::string_view relative) const;
};

// Folders first; then names by full Unicode lower case, compared byte by byte. Equal names compare
// equal (a stable sort keeps their order). Gives <0, 0 or >0.
int compare_entries(const FileEntry& a, const FileEntry& b);

// Sorts stably by compare_entries, lower-casing each name once.
void sort_entries(std::vector<FileEntry>& entries);

}  // namespace zorvane::app::fs
