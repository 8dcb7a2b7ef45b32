#pragma once

// Listing, stat and walk of the workspace on the calling thread (the service runs them on the
// blocking pool). Every failure throws util::Error with the text a client sees.

#include "app/fs/disk.hpp"
#include "app/fs/paths.hpp"
#include "app/fs/records.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::app::fs {

struct ScanOptions {
  unsigned depth = 1;  // 0 counts as 1, above 4 as 4
  bool resolve_single_child_descendants = false;
  bool resolve_metadata = false;
};

// The entries below the client's folder, unsorted: "resolve '{}': {}" when it (or a folder
// listed below it) cannot be opened, "path is outside the workspace or is not a directory".
// A link to a folder inside is listed with its target's paths; links are never descended.
std::vector<FileEntry> scan_tree(const WorkspaceRoot& root, const std::string& client_path, const ScanOptions& options,
                                 const ExclusionPolicy& policy);

// The entry of one path, its last component not followed; its folder is resolved as a listed
// folder is, and one leaving the root answers like a missing path. "workspace root has no file
// entry", the bare system text, "file not found: {}" for an excluded path.
FileEntry stat_entry(const WorkspaceRoot& root, const std::string& client_path, const ExclusionPolicy& policy);

FileEntry entry_from_metadata(const std::string& name, const std::string& relative, const struct stat& status);

// Regular files below the client's folder as (relative path, absolute path), by byte order of
// the relative path; excluded folders and links are never entered, unreadable folders skipped.
// "directory path: {}", "directory is outside the workspace or is not a directory".
std::vector<std::pair<std::string, std::filesystem::path>> walk_files(const WorkspaceRoot& root,
                                                                      const std::string& client_path,
                                                                      const ExclusionPolicy& policy);

}  // namespace zorvane::app::fs
