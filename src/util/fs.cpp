/*
 * Filesystem helpers that call POSIX directly and turn each failure into an IoError built from
 * errno; the readers open with O_CLOEXEC and reuse the descriptor loops of fd.hpp.
 */
#include "util/fs.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace zorvane::util {

namespace {

bool names_directory(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void create_dir_all(const std::filesystem::path& path, mode_t mode) {
  // An existing directory ends the recursion, so only the components below the deepest existing
  // one are created.
  if (path.empty() || names_directory(path)) {
    return;
  }
  const std::filesystem::path parent = path.parent_path();
  // The parent of "/" is "/" itself, so this guard stops the recursion at the root; a relative
  // path stops at its first name, whose parent is empty.
  if (!parent.empty() && parent != path) {
    create_dir_all(parent, mode);
  }
  if (::mkdir(path.c_str(), mode) == 0) {
    return;
  }
  // errno is saved before names_directory can overwrite it; EEXIST for something that is not a
  // directory is thrown as that error.
  const int error = errno;
  // Another process may have created it meanwhile.
  if (error == EEXIST && names_directory(path)) {
    return;
  }
  throw IoError::from_errno(error);
}

struct stat lstat_path(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    throw IoError::last_os_error();
  }
  return info;
}

std::string read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw IoError::last_os_error();
  }
  return read_to_end(fd.get());
}

std::string read_file_up_to(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw IoError::last_os_error();
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const std::size_t count = read_some(fd.get(), buffer, sizeof buffer);
    if (count == 0) return out;
    // Comparing against the room left avoids overflowing out.size() + count; with limit 10 and 8
    // bytes held, a chunk of 3 exceeds the remaining 2 and throws.
    if (count > limit - out.size()) {
      throw IoError(IoErrorKind::InvalidData, "file is larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buffer, count);
  }
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const IoError& error) {
    // Only a missing file becomes nothing; permission and other errors still propagate.
    if (error.kind() == IoErrorKind::NotFound) {
      return std::nullopt;
    }
    throw;
  }
}

bool names_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace zorvane::util
