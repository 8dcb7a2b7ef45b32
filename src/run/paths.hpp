#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zorvane::run {

// The directory of a run file: its parent, "." when it has none (the root or the empty path).
// A bare file name has the empty path as its parent (the current directory).
std::filesystem::path run_dir_for_run_file(const std::filesystem::path& run_file);

// How a path is stored in a run record: relative to the run directory when it lies inside it
// (compared component by component, without touching the file system), unchanged otherwise;
// invalid UTF-8 becomes U+FFFD. The run directory itself gives the empty text.
std::string path_value(const std::filesystem::path& run_dir, const std::filesystem::path& path);

// A path as shown in messages (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);

// home + "runs" + run id. Throws the home directory's error.
std::filesystem::path default_run_dir(const std::string& run_id);

// The entries of a directory whose file name `keep` accepts, sorted by name byte for byte.
// Entries that cannot be read are skipped; an unlistable directory gives none.
std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& dir,
                                                  const std::function<bool(const std::filesystem::path&)>& keep);

}  // namespace zorvane::run
