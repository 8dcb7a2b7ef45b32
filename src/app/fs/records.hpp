#pragma once

// The records in which workspace entries and changes travel to browsers. Written only; the
// service never reads them back. Optional members are left out when absent, never null.

#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::app::fs {

// From the entry's own type bits (a link is never followed): everything that is neither a folder
// nor a link (regular files, FIFOs, sockets, devices) is a file.
enum class FileKind : std::uint8_t { File, Directory, Symlink };
ZORVANE_ENUM(FileKind, "file", "directory", "symlink")

struct FileEntry {
  std::string path;  // workspace-relative
  std::string name;  // last component, invalid UTF-8 replaced
  FileKind kind = FileKind::File;
  std::optional<std::uint64_t> size;         // files only, when metadata was read
  std::optional<std::uint64_t> modified_ms;  // when metadata was read and the time is after the epoch
  bool operator==(const FileEntry&) const = default;
  ZORVANE_RECORD(FileEntry, ZORVANE_FIELD(path), ZORVANE_FIELD(name), ZORVANE_FIELD(kind), ZORVANE_FIELD(size),
                 ZORVANE_FIELD(modified_ms))
};

struct TreeSnapshot {
  std::uint64_t revision = 0;
  std::string path;
  std::vector<FileEntry> entries;
  ZORVANE_RECORD(TreeSnapshot, ZORVANE_FIELD(revision), ZORVANE_FIELD(path), ZORVANE_FIELD(entries))
};

enum class ChangeKind : std::uint8_t { Added, Updated, Deleted };
ZORVANE_ENUM(ChangeKind, "added", "updated", "deleted")

struct FileChange {
  std::string path;
  ChangeKind kind = ChangeKind::Updated;
  std::optional<FileEntry> entry;  // absent for a path that is gone
  // A regular file's revision as the file routes give it, so that an editor can tell its own
  // save's echo from another writer's change without reading the file.
  std::optional<std::string> revision;
  bool operator==(const FileChange&) const = default;
  ZORVANE_RECORD(FileChange, ZORVANE_FIELD(path), ZORVANE_FIELD(kind), ZORVANE_FIELD(entry), ZORVANE_FIELD(revision))
};

// One published step of the workspace: `revision` is the one this batch created. A reset batch
// tells clients to reload the whole tree and carries no changes; any other batch carries some.
struct ChangeBatch {
  std::uint64_t revision = 0;
  bool reset = false;
  std::vector<FileChange> changes;
  bool operator==(const ChangeBatch&) const = default;
  ZORVANE_RECORD(ChangeBatch, ZORVANE_FIELD(revision), ZORVANE_FIELD(reset), ZORVANE_FIELD(changes))
};

}  // namespace zorvane::app::fs
