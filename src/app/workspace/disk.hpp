#pragma once

// The workspace on disk, reached only through a descriptor on its canonical root: every step
// walks from it one component at a time with O_NOFOLLOW and works on the descriptors it got,
// never on a path text checked earlier. Where a link that stays inside is followed (a linked
// folder listed, a linked file read), its canonical path is checked inside the root and then
// opened below it with no link allowed, so a link swapped in meanwhile fails instead of leading
// out. Files open O_NONBLOCK and are checked with fstat: a FIFO or device is refused, not waited on.

#include "util/fd.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::app::workspace {

class WorkspaceRoot {
 public:
  // `root` is canonical. Opens it now; a root that cannot be opened makes every call fail.
  explicit WorkspaceRoot(std::filesystem::path root);

  const std::filesystem::path& path() const { return path_; }

  // Opens the folder `parts` (components below the root) with no link at any step, making a
  // missing one with `create` (less the creation mask). Throws util::IoError: ELOOP or ENOTDIR
  // where a link or a file stands in the way.
  util::UniqueFd open_dir(const std::vector<std::string>& parts, std::optional<mode_t> create = std::nullopt) const;

  // The canonical form of root/relative (links followed) as components below the root; nothing
  // when it lies outside. Throws util::IoError when it cannot be resolved.
  std::optional<std::vector<std::string>> canonical_below(const std::string& relative) const;

 private:
  std::filesystem::path path_;
  util::UniqueFd fd_;
  int open_error_ = 0;
};

// A regular file opened for reading through the walk, with its status from the open descriptor.
struct OpenFile {
  std::filesystem::path canonical;
  util::UniqueFd fd;
  struct stat status {};
};

// Opens the regular file at the canonical `parts` (no link at any step, the file included).
// Nothing when something else is there or a link was swapped in. Throws util::IoError otherwise.
std::optional<OpenFile> open_regular_below(const WorkspaceRoot& root, const std::vector<std::string>& parts);

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A listing of the open folder `fd`, which stays open. Throws util::IoError.
DirHandle list_folder(int fd);

// The folder components and last name of a relative path.
std::pair<std::vector<std::string>, std::string> split_last(const std::string& relative);

std::string join_components(const std::vector<std::string>& parts, std::size_t count);

}  // namespace zorvane::app::workspace
