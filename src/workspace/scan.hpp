#pragma once

#include "workspace/recording_format.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::workspace {

// True for the names a recording leaves out wherever they stand, with everything below them:
// ".git", ".venv", "__pycache__", "node_modules", ".pytest_cache" and names ending in ".pyc".
bool excluded_name(std::string_view name);

struct ScanOptions {
  std::filesystem::path source_dir;
  std::filesystem::path blob_dir;
  // Relative paths (as recorded) left out besides the excluded names: the recorder's own events
  // file and blob folder when they lie inside the source folder.
  std::string skip_file;
  std::string skip_dir;
};

// Every regular file below the source folder with its state; contents up to kMaxBlobBytes are
// hashed and stored as blobs. Walks through descriptors opened without following links, so a
// link or FIFO swapped in after an entry was looked at is neither followed nor waited on.
// Files that cannot be read are left out. The error "failed to read workspace dir '{}': {}" when
// any folder cannot be listed.
std::optional<std::string> scan_dir(const ScanOptions& options, FileStates& out);

// The relative path of `inner` inside `outer`, joined with "/", when it lies strictly inside.
std::optional<std::string> relative_inside(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace zorvane::workspace
