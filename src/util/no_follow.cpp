/*
 * Reaches paths below a root one component at a time through directory descriptors opened with
 * O_NOFOLLOW, so a symbolic link below the root fails instead of being followed. A path is first
 * turned into names relative to the root. open_dir_below then walks those names with openat,
 * optionally creating missing folders. The read, write, append and remove helpers act through the
 * final folder descriptor.
 */
#include "util/no_follow.hpp"

#include "util/error.hpp"
#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace zorvane::util {

namespace fs = std::filesystem;

namespace {

IoError link_in_the_way(const fs::path& path) {
  return IoError(IoErrorKind::InvalidInput, path.string() + " is a symbolic link");
}

// Opens `name` in `parent` as a folder without following a link; nothing when it is missing.
UniqueFd open_component(int parent, const std::string& name, const fs::path& shown, bool missing_ok) {
  // O_DIRECTORY with O_NOFOLLOW makes a link, or a non-directory, fail here instead of being
  // entered.
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int error = errno;
  if (error == ENOENT && missing_ok) return UniqueFd();
  // Either error can come from a link under these flags, so fstatat without following tells a link
  // from a plain file; a plain file keeps its errno.
  if (error == ELOOP || error == ENOTDIR) {
    struct stat info;
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      throw link_in_the_way(shown);
    }
  }
  throw IoError::from_errno(error);
}

// Splits `path` inside `root` into the folder part and the last name.
std::pair<fs::path, std::string> split_within(const fs::path& root, const fs::path& path) {
  // Rejects paths outside the root, and the root itself, which has no last name to act on.
  const auto relative = relative_below(root, path);
  if (!relative || relative->empty() || !relative->has_filename()) {
    throw IoError(IoErrorKind::InvalidInput, path.string() + " is outside " + root.string());
  }
  return {relative->parent_path(), relative->filename().native()};
}

}  // namespace

std::optional<fs::path> relative_below(const fs::path& root, const fs::path& path) {
  // Both sides are normalized first, so "/a/b/c/../d" under "/a/b" compares as "/a/b/d" and yields
  // "d".
  const fs::path base = root.lexically_normal();
  const fs::path target = path.lexically_normal();
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    // A root written as "dir/" normalizes with a trailing empty element, which must not consume a
    // target component.
    if (b->empty() && std::next(b) == base.end()) break;  // "dir/" ends with an empty name
    if (t == target.end() || *b != *t) return std::nullopt;
  }
  fs::path rest;
  for (; t != target.end(); ++t) {
    if (t->empty()) continue;
    // A ".." left after normalization would climb out of the root, so it is refused rather than
    // resolved.
    if (*t == "..") return std::nullopt;
    if (*t == ".") continue;
    rest /= *t;
  }
  return rest;
}

UniqueFd open_dir_below(const fs::path& root, const fs::path& relative, std::optional<mode_t> create) {
  // An empty root stands for the current directory; only the root itself is opened following
  // links.
  UniqueFd current(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The root is created only when it is missing and creation was asked for; any other open failure
  // throws below.
  if (!current && errno == ENOENT && create) {
    create_dir_all(root, *create);
    current.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!current) throw IoError::last_os_error();
  fs::path shown = root;
  for (const fs::path& part : relative) {
    const std::string name = part.native();
    if (name.empty()) continue;
    if (name == "." || name == ".." || name.find('/') != std::string::npos) {
      throw IoError(IoErrorKind::InvalidInput, (root / relative).string() + " is outside " + root.string());
    }
    shown /= name;
    // Missing components are tolerated only when creation was asked for, so next can be empty only
    // when *create holds a value.
    UniqueFd next = open_component(current.get(), name, shown, create.has_value());
    if (!next) {
      // EEXIST means the folder appeared meanwhile; reopening with missing_ok false still refuses
      // it if it is a link.
      if (::mkdirat(current.get(), name.c_str(), *create) != 0 && errno != EEXIST) {
        throw IoError::last_os_error();
      }
      next = open_component(current.get(), name, shown, false);
    }
    // Moving closes the previous level's descriptor, so only the deepest one stays open.
    current = std::move(next);
  }
  return current;
}

UniqueFd open_dir_within(const fs::path& root, const fs::path& path, std::optional<mode_t> create) {
  const auto relative = relative_below(root, path);
  if (!relative) throw IoError(IoErrorKind::InvalidInput, path.string() + " is outside " + root.string());
  return open_dir_below(root, *relative, create);
}

std::optional<struct stat> lstat_within(const fs::path& root, const fs::path& path) {
  try {
    const auto [folder, name] = split_within(root, path);
    const UniqueFd dir = open_dir_below(root, folder);
    struct stat info;
    // Any failure, a missing name included, reads as nothing, just as the catch below does for a
    // missing or linked parent.
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return info;
  } catch (const IoError&) {
    return std::nullopt;
  }
}

bool is_regular_file_within(const fs::path& root, const fs::path& path) {
  const auto info = lstat_within(root, path);
  return info && S_ISREG(info->st_mode);
}

std::string read_file_within(const fs::path& root, const fs::path& path) {
  const auto [folder, name] = split_within(root, path);
  const UniqueFd dir = open_dir_below(root, folder);
  // O_NONBLOCK keeps the open from hanging on a FIFO before the type check refuses it.
  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    // With O_NOFOLLOW, a link as the last component fails with ELOOP.
    if (errno == ELOOP) throw link_in_the_way(path);
    throw IoError::last_os_error();
  }
  struct stat info;
  // The type is checked on the opened descriptor, so it describes the same file that is then read.
  if (::fstat(file.get(), &info) != 0) throw IoError::last_os_error();
  if (!S_ISREG(info.st_mode)) throw IoError(IoErrorKind::InvalidInput, path.string() + " is not a regular file");
  return read_to_end(file.get());
}

void write_file_within(const fs::path& root, const fs::path& path, std::string_view content, const AtomicWrite& how,
                       mode_t directory_mode) {
  const auto [folder, name] = split_within(root, path);
  const UniqueFd dir = open_dir_below(root, folder, directory_mode);
  write_file_atomic_at(dir.get(), name, content, how, path);
}

UniqueFd open_append_within(const fs::path& root, const fs::path& path, mode_t mode, mode_t directory_mode) {
  const auto [folder, name] = split_within(root, path);
  const UniqueFd dir = open_dir_below(root, folder, directory_mode);
  // Non-blocking, so that a FIFO planted there fails or is refused below instead of waiting.
  UniqueFd file(
      ::openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!file) {
    if (errno == ELOOP) throw link_in_the_way(path);
    throw IoError::last_os_error();
  }
  struct stat info;
  if (::fstat(file.get(), &info) != 0) throw IoError::last_os_error();
  if (!S_ISREG(info.st_mode)) throw IoError(IoErrorKind::InvalidInput, path.string() + " is not a regular file");
  const int flags = ::fcntl(file.get(), F_GETFL);
  // Once the file is known to be regular, blocking mode is restored for the caller's writes.
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw IoError::last_os_error();
  return file;
}

namespace {

// Removes `name` in the folder `parent`: a folder through its own descriptor, entry by entry.
void remove_entry_at(int parent, const std::string& name) {
  // Opening without following tells a real folder from everything else; links and other entries
  // fail here and are unlinked as single entries.
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno != ELOOP && errno != ENOTDIR) throw IoError::last_os_error();
    if (::unlinkat(parent, name.c_str(), 0) != 0) throw IoError::last_os_error();
    return;
  }
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // listed while dir stays open for the removals below.
  const int listing = ::dup(dir.get());
  if (listing < 0) throw IoError::last_os_error();
  DIR* entries = ::fdopendir(listing);
  if (!entries) {
    ::close(listing);
    throw IoError::last_os_error();
  }
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(entries)) {
    const std::string_view child = item->d_name;
    // All names are gathered before anything is removed, so the listing is never read while
    // entries change.
    if (child != "." && child != "..") names.emplace_back(child);
  }
  ::closedir(entries);
  // Each child is removed relative to this folder's descriptor, so the recursion never resolves a
  // path by name.
  for (const std::string& child : names) remove_entry_at(dir.get(), child);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) throw IoError::last_os_error();
}

}  // namespace

bool remove_tree_within(const fs::path& root, const fs::path& path) {
  // The first lookup only decides whether anything is there; the path is then resolved again for
  // the removal.
  if (!lstat_within(root, path)) return false;
  const auto [folder, name] = split_within(root, path);
  const UniqueFd dir = open_dir_below(root, folder);
  remove_entry_at(dir.get(), name);
  return true;
}

namespace {

// Writable by a user other than this one: by others, or by a group that is not this user's own.
bool writable_by_others(const struct stat& info) {
  // Group write access counts only when the folder's group differs from this process's effective
  // group.
  return (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid());
}

}  // namespace

void check_private_folder(const fs::path& folder, std::string_view what) {
  const std::string named = std::string(what) + " " + folder.string();
  std::error_code ec;
  // The checks run on the canonical path, so a link to a folder is judged by the folder it
  // reaches.
  const fs::path real = fs::canonical(folder, ec);
  if (ec) throw Error("failed to inspect " + named + ": " + os_error_text(ec.value()));
  struct stat info;
  if (::stat(real.c_str(), &info) != 0) throw Error("failed to inspect " + named + ": " + os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) throw Error(named + " is not a folder");
  if (info.st_uid != ::geteuid()) throw Error(named + " is owned by another user");
  if (writable_by_others(info)) throw Error(named + " is writable by other users");
  // A folder above it that others may write could have this one renamed and replaced, unless it
  // is sticky (as /tmp), where only an entry's owner may do that.
  for (fs::path above = real.parent_path(); !above.empty(); above = above.parent_path()) {
    // A folder above that cannot be inspected is skipped, and a sticky one passes even when others
    // can write it.
    if (::stat(above.c_str(), &info) == 0 && writable_by_others(info) && (info.st_mode & S_ISVTX) == 0) {
      throw Error(named + " is inside " + above.string() + ", which other users can write");
    }
    // The parent of the root is the root itself, so without this stop the loop would never end.
    if (above == above.root_path()) break;
  }
}

}  // namespace zorvane::util
