#pragma once

#include "util/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvane::util {

// How write_file_atomic creates the new file.
struct AtomicWrite {
  mode_t mode = 0600;
  // Set the permission bits to exactly `mode`; otherwise the creation mask applies.
  bool exact_mode = false;
  // Report a failed sync of the directory after the rename (the file has its new content then).
  bool report_directory_sync = true;
  // The temporary is "." + name + "." + temporary_tag + uuid + ".tmp", `unnamed` standing in for a
  // missing or non-UTF-8 name (a workspace save tags its temporaries as its own).
  std::string_view temporary_tag;
  std::string_view unnamed = "state";
  // The temporary is instead the name with its last extension replaced by uuid + ".tmp"
  // ("metrics.jsonl" as "metrics.{uuid}.tmp"), not hidden: a report's artifacts name theirs so.
  bool stem_temporary = false;
};

// A failed atomic write, with the step that failed: writing the temporary file, or renaming it
// over the target (the temporary is gone either way and the target keeps its old content).
class AtomicWriteError : public IoError {
 public:
  enum class Step { Write, Rename, SyncDirectory };
  AtomicWriteError(IoError cause, Step step, std::filesystem::path temporary)
      : IoError(std::move(cause)), step_(step), temporary_(std::move(temporary)) {}
  Step step() const { return step_; }
  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  Step step_;
  std::filesystem::path temporary_;
};

// Replaces the file with `content` so that readers see either the old or the new content whole:
// the bytes go to a fresh temporary file ".{name}.{uuid}.tmp" beside it (created exclusively,
// without following links), which is synced and renamed over the target; then the directory is
// synced. A symbolic link at the target is replaced, never followed. Missing parent directories
// are created (mode 0777 less the creation mask). Throws AtomicWriteError, or IoError for a
// parent that cannot be made or opened ("state path has no parent directory" for "/" or "").
void write_file_atomic(const std::filesystem::path& path, std::string_view content, const AtomicWrite& how = {});

// The same inside the open directory `directory_fd`, for the entry `name` (one component).
// `shown` names the target in messages and temporary paths.
void write_file_atomic_at(int directory_fd, const std::string& name, std::string_view content, const AtomicWrite& how,
                          const std::filesystem::path& shown);

// The temporary name used for the target: "." + file name + "." + uuid + ".tmp", "state" standing
// in for a missing or non-UTF-8 file name.
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Removes the temporaries of `path` ("." + file name + "." + uuid + ".tmp", regular files, links
// not followed) last modified before `before`: left by a writer that was killed, since a live
// writer's temporary is newer. Gives how many were removed; failures are skipped.
std::size_t remove_stale_temporaries(const std::filesystem::path& path, std::filesystem::file_time_type before);

}  // namespace zorvane::util
