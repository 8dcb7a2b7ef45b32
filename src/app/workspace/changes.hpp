#pragma once

// Saves and mutations of the workspace on the calling thread (the handlers run them on the blocking
// pool). Every step walks from the root's descriptor (disk.hpp); failures throw RequestFailure.

#include "app/workspace/failure.hpp"
#include "app/workspace/service.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zorvane::app::workspace {

inline constexpr std::uint64_t kMaxSave = 67108864;

struct SaveResult {
  std::string path;
  std::uint64_t size = 0;
  std::string revision;
};

// Replaces the file at the normalised, non-empty `relative` (parents made as needed) through a
// synced temporary ".{name}.zorvane-{uuid}.tmp" renamed over it. With `expected`, the file's
// revision (quotes stripped; "" for a missing file) must match, checked under the target's lock
// until the rename: of two saves presenting one token one wins and the other gets 409.
SaveResult save_file(FileService& service, const std::string& relative, const std::string& content,
                     const std::optional<std::string>& expected);

// The normalised path of a mutation: 400 with the normaliser's text or "workspace root cannot be
// mutated".
std::string mutation_relative(const std::string& client_path);

// Removes the entry (a folder with everything below it, links never followed, even one swapped in
// part-way).
void delete_entry(const FileService& service, const std::string& relative);
// Moves without replacing: a destination that appears meanwhile is 409, never overwritten.
void rename_entry(const FileService& service, const std::string& source, const std::string& destination);
void create_directory(const FileService& service, const std::string& relative);

}  // namespace zorvane::app::workspace
