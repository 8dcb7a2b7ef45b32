#pragma once

// Files below a trusted directory, reached without following a symbolic link at any component
// below it. Whatever a sandboxed program can write (its home, runtime and log folders) must never
// redirect a read or write of the host: a planted link would otherwise make the host copy or
// overwrite a file of the user's.

#include "util/atomic_file.hpp"
#include "util/fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::util {

// The path of `path` relative to `root` when `path` lies lexically at or below it (no ".."
// afterwards); nothing otherwise.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);

// Opens root/relative as a directory. `root` itself is opened as given (following links); every
// component of `relative` must be a real directory, and with `create` a missing one is made with
// that mode (less the creation mask). `relative` must be relative without "." or "..".
// Throws IoError: "{path} is a symbolic link" where a link stands in place of a folder.
UniqueFd open_dir_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                        std::optional<mode_t> create = std::nullopt);

// Like open_dir_below, for the absolute `path` inside `root`; a path outside it is refused
// ("{path} is outside {root}").
UniqueFd open_dir_within(const std::filesystem::path& root, const std::filesystem::path& path,
                         std::optional<mode_t> create = std::nullopt);

// The metadata of `path` inside `root` itself (a link is reported as a link), reached without
// following links; nothing when it or a parent is missing, or a parent is a link or no folder.
std::optional<struct stat> lstat_within(const std::filesystem::path& root, const std::filesystem::path& path);

// True when `path` inside `root` is a regular file reached without following any link.
bool is_regular_file_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The bytes of the regular file `path` inside `root`; a link at any component (the file
// included) fails as "Too many levels of symbolic links" or "{path} is a symbolic link".
// Throws IoError.
std::string read_file_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Replaces `path` inside `root` atomically (write_file_atomic), creating missing folders below
// `root` with `directory_mode`. Throws IoError.
void write_file_within(const std::filesystem::path& root, const std::filesystem::path& path, std::string_view content,
                       const AtomicWrite& how, mode_t directory_mode = 0777);

// Opens `path` inside `root` for appending, created with `mode` when missing (missing folders
// below `root` with `directory_mode`), reached as read_file_within reaches a file. Something
// other than a regular file there is refused ("{path} is not a regular file") without waiting on
// it. Throws IoError.
UniqueFd open_append_within(const std::filesystem::path& root, const std::filesystem::path& path, mode_t mode,
                            mode_t directory_mode = 0777);

// Removes `path` inside `root` without following a link anywhere below `root`: a folder with
// everything in it, through descriptors; anything else (a link included, never its target) as
// one entry. False when there is nothing to remove (it or a parent is missing, or a parent is a
// link or no folder). Throws IoError.
bool remove_tree_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Refuses a folder where another user could plant links or swap files: "{what} {folder} is owned
// by another user", "... is writable by other users" (others, or a group not this user's own),
// "... is inside {above}, which other users can write" (a folder above it, unless sticky), "...
// is not a folder", "failed to inspect {what} {folder}: {}". Throws Error.
void check_private_folder(const std::filesystem::path& folder, std::string_view what);

}  // namespace zorvane::util
