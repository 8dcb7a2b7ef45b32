#pragma once

#include <filesystem>
#include <string_view>

namespace zorvane::daemon::persistence {

// Replaces the file with `content` so that readers see either the old or the new content whole:
// the bytes go to a fresh temporary file ".{name}.{uuid}.tmp" beside it (created exclusively,
// mode 0600, without following links), which is synced, renamed over the target, after which the
// directory is synced. Missing parent directories are created (mode 0777 less the creation mask).
// On a failure the temporary file is removed and the target keeps its old content, except when
// only the final directory sync failed: the target then holds the new content, yet the failure is
// reported. Throws util::IoError ("state path has no parent directory" for a path such as "/").
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

// The temporary name used for the target: "." + file name + "." + uuid + ".tmp", "state" standing
// in for a missing or non-UTF-8 file name.
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

}  // namespace zorvane::daemon::persistence
