/*
 * Walks the workspace from a directory descriptor on its root. Each folder component is opened
 * with openat and O_NOFOLLOW, and missing ones are created on request. canonical_below resolves
 * links by path, then open_regular_below reopens the resulting components with no link allowed and
 * checks the type on the descriptor. list_folder and the path helpers serve callers that enumerate
 * folders or split relative paths.
 */
#include "app/workspace/disk.hpp"

#include "app/workspace/paths.hpp"
#include "util/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zorvane::app::workspace {

WorkspaceRoot::WorkspaceRoot(std::filesystem::path root) : path_(std::move(root)) {
  fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The errno is kept so that every later call reports why the root could not be opened.
  if (!fd_) open_error_ = errno;
}

util::UniqueFd WorkspaceRoot::open_dir(const std::vector<std::string>& parts, std::optional<mode_t> create) const {
  if (!fd_) throw util::IoError::from_errno(open_error_);
  // Starting from a fresh descriptor on the root leaves fd_ open for other calls and gives the
  // caller one of its own. Empty `parts` returns just this descriptor.
  util::UniqueFd current(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) throw util::IoError::last_os_error();
  for (const std::string& name : parts) {
    util::UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && create) {
      // EEXIST is accepted for the case where another creator made the folder first. The reopen
      // still refuses a link, so a link made meanwhile fails with ELOOP.
      if (::mkdirat(current.get(), name.c_str(), *create) != 0 && errno != EEXIST) throw util::IoError::last_os_error();
      next.reset(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) throw util::IoError::last_os_error();
    current = std::move(next);
  }
  return current;
}

std::optional<std::vector<std::string>> WorkspaceRoot::canonical_below(const std::string& relative) const {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path_ / relative, error);
  if (error) throw util::IoError::from_errno(error.value());
  const std::optional<std::string> inside = relative_to_root(path_, canonical);
  if (!inside) return std::nullopt;
  // Components of the canonical path, raw bytes kept (they are opened, not shown).
  std::vector<std::string> parts;
  auto c = canonical.begin();
  // Skips as many elements as the root has, leaving only the components below it.
  for (auto r = path_.begin(); r != path_.end(); ++r) ++c;
  for (; c != canonical.end(); ++c) {
    if (!c->empty()) parts.push_back(c->native());
  }
  return parts;
}

std::optional<OpenFile> open_regular_below(const WorkspaceRoot& root, const std::vector<std::string>& parts) {
  if (parts.empty()) return std::nullopt;
  const std::vector<std::string> folder(parts.begin(), parts.end() - 1);
  util::UniqueFd dir;
  try {
    dir = root.open_dir(folder);
  } catch (const util::IoError& error) {
    // A link or a file standing in the folder chain reads as nothing there, not as an error.
    if (error.raw_os_error() == ELOOP || error.raw_os_error() == ENOTDIR) return std::nullopt;
    throw;
  }
  OpenFile file;
  file.fd.reset(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.fd) {
    // ELOOP is the final link refused by O_NOFOLLOW; ENXIO comes from special files such as
    // sockets. Both read as no regular file there.
    if (errno == ELOOP || errno == ENXIO) return std::nullopt;
    throw util::IoError::last_os_error();
  }
  if (::fstat(file.fd.get(), &file.status) != 0) throw util::IoError::last_os_error();
  // The type is checked on what was actually opened, so a FIFO or device, opened without blocking,
  // is dropped here.
  if (!S_ISREG(file.status.st_mode)) return std::nullopt;
  file.canonical = root.path();
  for (const std::string& part : parts) file.canonical /= part;
  return file;
}

DirHandle list_folder(int fd) {
  util::UniqueFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) throw util::IoError::last_os_error();
  // fdopendir takes over the descriptor and closedir later closes it. So copy releases it only
  // once fdopendir succeeds; on failure copy still closes it.
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) throw util::IoError::last_os_error();
  copy.release();
  return DirHandle(dir);
}

std::pair<std::vector<std::string>, std::string> split_last(const std::string& relative) {
  std::vector<std::string> parts = components(relative);
  std::string last = parts.empty() ? std::string() : parts.back();
  if (!parts.empty()) parts.pop_back();
  return {std::move(parts), std::move(last)};
}

std::string join_components(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  // A count past the end stops at the last part: parts a, b, c with count 2 give "a/b", and count
  // 0 gives an empty string.
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace zorvane::app::workspace
