#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::util {

// Creates the directory and every missing parent, each new one with `mode` (the process's
// file-creation mask applies). An existing directory (following symbolic links) is no failure;
// anything else at a component fails with "File exists (os error 17)". Throws IoError.
void create_dir_all(const std::filesystem::path& path, mode_t mode = 0777);

// The path's own metadata, not following a symbolic link. Throws IoError.
struct stat lstat_path(const std::filesystem::path& path);

// Whether the path names a regular file, following symbolic links; a path that cannot be looked
// at counts as "no".
bool names_regular_file(const std::filesystem::path& path);

// Removes the file if it is there; a failure is ignored (for clean-ups of files that may be gone).
void remove_quietly(const std::filesystem::path& path);

// The whole file. Throws IoError.
std::string read_file(const std::filesystem::path& path);

// The whole file when it holds at most `limit` bytes; never reads more than `limit` + 1. A larger
// file throws IoError (InvalidData) "file is larger than {limit} bytes"; other failures as
// read_file.
std::string read_file_up_to(const std::filesystem::path& path, std::size_t limit);

// The whole file, or nothing when it does not exist. Other failures throw IoError.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

}  // namespace zorvane::util
