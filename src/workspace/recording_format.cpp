/*
 * Turns two path-keyed FileStates maps into a list of changes, and stores file contents as blobs
 * named by their SHA-256 digest and fanned out into subfolders.
 */
#include "workspace/recording_format.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvane::workspace {

namespace fs = std::filesystem;

std::string omitted_reason() { return fmt::format("file exceeds {} bytes", kMaxBlobBytes); }

WorkspaceChange upsert_change(const std::string& path, const FileState& state) {
  return WorkspaceChange{"upsert", path, state.sha256, state.size, state.mode, state.mtime_ns, state.omitted};
}

WorkspaceChange delete_change(const std::string& path) { return WorkspaceChange{"delete", path, "", {}, {}, {}, {}}; }

// Merges the two maps in one pass over their key order, so changes come out sorted by path.
// Example: before {a, b}, after {b changed, c} gives delete a, upsert b, upsert c; an unchanged b
// gives nothing.
std::vector<WorkspaceChange> diff_states(const FileStates& before, const FileStates& after) {
  std::vector<WorkspaceChange> changes;
  auto old_it = before.begin();
  auto new_it = after.begin();
  while (old_it != before.end() || new_it != after.end()) {
    if (new_it == after.end() || (old_it != before.end() && old_it->first < new_it->first)) {
      changes.push_back(delete_change(old_it->first));
      ++old_it;
    } else if (old_it == before.end() || new_it->first < old_it->first) {
      changes.push_back(upsert_change(new_it->first, new_it->second));
      ++new_it;
    } else {
      if (!(old_it->second == new_it->second)) {
        changes.push_back(upsert_change(new_it->first, new_it->second));
      }
      ++old_it;
      ++new_it;
    }
  }
  return changes;
}

fs::path blob_path(const fs::path& blob_dir, std::string_view sha256) {
  // A digest beginning "ab12" is stored as blob_dir/ab/12/<digest>.
  return blob_dir / std::string(sha256.substr(0, 2)) / std::string(sha256.substr(2, 2)) / std::string(sha256);
}

bool store_blob(const fs::path& blob_dir, std::string_view sha256, std::string_view bytes) {
  const fs::path target = blob_path(blob_dir, sha256);
  struct stat st;
  // An existing regular file already holds these bytes, since its name is their digest, so it is
  // not rewritten.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return true;
  }
  // Written under a per-process temporary name and renamed into place, so the blob path never
  // shows a partial file; O_NOFOLLOW refuses a link at the temporary path.
  const fs::path temporary = target.parent_path() / fmt::format("{}.tmp-{}", sha256, ::getpid());
  try {
    util::create_dir_all(target.parent_path());
    util::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      return false;
    }
    util::write_all(fd.get(), bytes);
    fd.reset();
    if (::rename(temporary.c_str(), target.c_str()) == 0) {
      return true;
    }
  } catch (const util::IoError&) {
    // Falls through to the clean-up; a missing blob is allowed.
  }
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace zorvane::workspace
