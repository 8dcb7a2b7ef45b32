#pragma once

// Listing, stat and walk of the workspace on the calling thread (the service runs them on the
// blocking pool). Every failure throws util::Error with the text a client sees.

#include "app/fs/disk.hpp"
#include "app/fs/paths.hpp"
#include "app/fs/records.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::app::fs {

struct ScanOptions {
  unsigned depth = 1;  // 0 counts as 1, above 4 as 4
  bool resolve_single_child_descendants = false;
  bool resolve_metadata = false;
};

// A listing in a few flat buffers that keep their capacity when cleared, so that one can serve
// request after request without touching fresh memory for each (a large tree's entries would
// otherwise cost a page fault every few entries, more than reading the folders).
class Listing {
 public:
  struct Entry {
    std::size_t path_at = 0;  // in text()
    std::uint32_t path_size = 0;
    std::uint32_t name_size = 0;  // the name is the path's last bytes
    FileKind kind = FileKind::File;
    std::optional<std::uint64_t> size;         // as FileEntry's
    std::optional<std::uint64_t> modified_ms;  // as FileEntry's
  };

  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view path(const Entry& entry) const {
    return std::string_view(text_).substr(entry.path_at, entry.path_size);
  }
  std::string_view name(const Entry& entry) const {
    return std::string_view(text_).substr(entry.path_at + entry.path_size - entry.name_size, entry.name_size);
  }
  // Empties the listing, keeping its buffers.
  void clear();
  // Adds an entry at `parent`/`name` (`name` already valid UTF-8) and returns it.
  Entry& add(std::string_view parent, std::string_view name, FileKind kind);
  // Takes back the entry added last.
  void drop_last();
  // Puts the entries in sort_entries' order (folders first, then full lower-case names, byte by
  // byte; equal names in the order listed).
  void sort();
  // The tree answer, as json::to_compact(TreeSnapshot{revision, path, entries}) writes it.
  std::string tree_json(std::uint64_t revision, std::string_view path) const;
  std::vector<FileEntry> to_entries() const;

 private:
  struct Key {
    // The lower-cased name's first 16 bytes as two big-endian words, zero-padded.
    std::uint64_t head;
    std::uint64_t next;
    std::uint32_t lowered_at;
    std::uint32_t lowered_size;
    std::uint32_t index;
    bool folder;
  };
  std::vector<Entry> entries_;
  std::string text_;
  // Sorting scratch: the lower-cased names, and the order as keys.
  std::string lowered_;
  std::vector<Key> keys_;
  std::vector<Entry> sorted_;
};

// The entries below the client's folder into `out` (cleared first), unsorted; as scan_tree.
void scan_listing(const WorkspaceRoot& root, const std::string& client_path, const ScanOptions& options,
                  const ExclusionPolicy& policy, Listing& out);

// The entries below the client's folder, unsorted: "resolve '{}': {}" when it (or a folder
// listed below it) cannot be opened, "path is outside the workspace or is not a directory".
// A link to a folder inside is listed with its target's paths; links are never descended.
std::vector<FileEntry> scan_tree(const WorkspaceRoot& root, const std::string& client_path, const ScanOptions& options,
                                 const ExclusionPolicy& policy);

// The entry of one path, its last component not followed; its folder is resolved as a listed
// folder is, and one leaving the root answers like a missing path. "workspace root has no file
// entry", the bare system text, "file not found: {}" for an excluded path.
FileEntry stat_entry(const WorkspaceRoot& root, const std::string& client_path, const ExclusionPolicy& policy);

// The same with the metadata it was made from.
struct StatedEntry {
  FileEntry entry;
  struct stat status;
};
StatedEntry stat_entry_with_metadata(const WorkspaceRoot& root, const std::string& client_path,
                                     const ExclusionPolicy& policy);

FileEntry entry_from_metadata(const std::string& name, const std::string& relative, const struct stat& status);

// Regular files below the client's folder as (relative path, absolute path), by byte order of
// the relative path; excluded folders and links are never entered, unreadable folders skipped.
// "directory path: {}", "directory is outside the workspace or is not a directory".
std::vector<std::pair<std::string, std::filesystem::path>> walk_files(const WorkspaceRoot& root,
                                                                      const std::string& client_path,
                                                                      const ExclusionPolicy& policy);

// A file walk_stamped_files found, with the metadata read beside it in its folder (a link not
// followed): a large walk costs no lookup of each file's whole path again, and no parsed path.
struct StampedFile {
  std::string relative;
  std::uint32_t folder = 0;  // in StampedFiles::folders
  std::string name;          // on disk, in that folder
  std::uint64_t size = 0;
  unsigned __int128 modified_ns = 0;
  bool regular = false;  // false when something else was swapped in since the listing
};

struct StampedFiles {
  std::vector<std::filesystem::path> folders;  // absolute
  std::vector<StampedFile> files;              // by byte order of `relative`
};

// walk_files with each file's metadata; a file gone before its metadata was read is left out.
StampedFiles walk_stamped_files(const WorkspaceRoot& root, const std::string& client_path,
                                const ExclusionPolicy& policy);

}  // namespace zorvane::app::fs
