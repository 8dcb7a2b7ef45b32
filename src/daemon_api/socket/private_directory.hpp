#pragma once

#include <filesystem>

namespace zorvane::daemon_api::socket {

// Creates the directory (and missing parents, which keep mode 0777 less the creation mask), checks
// that it is a real directory owned by the effective user and sets its mode to exactly 0700.
// Repeating it is harmless. Throws util::IoError:
//   invalid input      "runtime directory must be absolute"
//   permission denied  "runtime path must be a real directory" (also for a symbolic link)
//   permission denied  "runtime directory is not owned by the current user" (mode untouched)
// and the creation's own error, e.g. when a file stands at the path.
void ensure_private_directory(const std::filesystem::path& path);

}  // namespace zorvane::daemon_api::socket
