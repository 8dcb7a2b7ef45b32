/*
 * Carries out workspace changes (saving a file, deleting, renaming, creating a folder) through
 * descriptors opened from the workspace root. Every OS or I/O failure becomes a RequestFailure of
 * kind BadRequest, NotFound or Conflict. mutation_relative turns the client's path into the
 * non-empty relative form that the verbs split into folder and name. save_file checks the expected
 * revision and writes under a per-path lock, then returns the revision read back from disk.
 */
#include "app/fs/changes.hpp"

#include "app/fs/content.hpp"
#include "util/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zorvane::app::fs {

namespace {

using Kind = RequestFailure::Kind;

// Every OS error that no caller maps more closely is reported as a bad request carrying the
// system's text.
[[noreturn]] void fail_os(int error) { throw RequestFailure(Kind::BadRequest, util::os_error_text(error)); }

// Drops all leading and trailing double quotes, so "\"abc\"" becomes "abc" and a text of quotes
// only becomes empty.
std::string strip_quotes(const std::string& text) {
  std::size_t begin = text.find_first_not_of('"');
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of('"');
  return text.substr(begin, end - begin + 1);
}

// The folder holding `relative` with every ancestor checked: none missing, none a link or file.
util::UniqueFd mutation_folder(const FileService& service, const std::vector<std::string>& folder) {
  // Each ancestor is opened relative to the last with O_NOFOLLOW, so a link anywhere on the way
  // fails instead of being followed; `shown` serves only the not-found message.
  util::UniqueFd current(::open(service.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) fail_os(errno);
  std::filesystem::path shown = service.root();
  for (const std::string& name : folder) {
    shown /= name;
    util::UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      if (error == ENOENT) throw RequestFailure(Kind::NotFound, "parent directory not found: " + shown.string());
      // ELOOP is a link met under O_NOFOLLOW, ENOTDIR a non-folder.
      if (error == ELOOP || error == ENOTDIR) {
        throw RequestFailure(Kind::BadRequest, "path contains a symlink or non-directory");
      }
      fail_os(error);
    }
    // Moving the new descriptor in closes the previous one, so only one ancestor stays open at a
    // time.
    current = std::move(next);
  }
  return current;
}

// Removes `name` in `parent`: a folder through its descriptor, everything else (a link included)
// as one entry.
void remove_tree(int parent, const std::string& name) {
  // A link or a non-folder fails this open with ELOOP or ENOTDIR and is then unlinked as a single
  // entry, so a link is never descended into.
  util::UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno != ELOOP && errno != ENOTDIR) fail_os(errno);
    if (::unlinkat(parent, name.c_str(), 0) != 0) fail_os(errno);
    return;
  }
  DirHandle entries;
  try {
    entries = list_folder(dir.get());
  } catch (const util::IoError& error) {
    throw RequestFailure(Kind::BadRequest, error.what());
  }
  // The names are collected and the listing closed before anything is removed, so the stream is
  // never read while entries are taken out of its folder.
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(entries.get())) {
    const std::string_view child = item->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
  }
  entries.reset();
  for (const std::string& child : names) remove_tree(dir.get(), child);
  // The folder is empty by now, so AT_REMOVEDIR can remove it.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) fail_os(errno);
}

// Compares whole components: "a/b" lies below "a", but "ab" does not.
bool same_or_below(const std::string& path, const std::string& ancestor) {
  return path == ancestor ||
         (path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/');
}

}  // namespace

SaveResult save_file(FileService& service, const std::string& relative, const std::string& content,
                     const std::optional<std::string>& expected) {
  auto [folder, name] = split_last(relative);
  util::UniqueFd dir;
  try {
    dir = service.disk().open_dir(folder, 0777);
  } catch (const util::IoError& error) {
    if (error.raw_os_error() == ELOOP || error.raw_os_error() == ENOTDIR) {
      throw RequestFailure(Kind::BadRequest, "write path contains a symlink or non-directory");
    }
    throw RequestFailure(Kind::BadRequest, error.what());
  }
  // Concurrent saves to one path are serialised here, so the revision check and the write cannot
  // interleave with another save to the same target.
  const std::shared_ptr<std::mutex> lock = service.target_lock(relative);
  std::lock_guard held(*lock);
  struct stat status;
  const bool exists = ::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !S_ISREG(status.st_mode)) {
    struct stat followed;
    // A dangling link is replaced like a missing file; anything else there is refused.
    if (!S_ISLNK(status.st_mode) || ::fstatat(dir.get(), name.c_str(), &followed, 0) == 0) {
      throw RequestFailure(Kind::BadRequest, "destination is not a regular file");
    }
  }
  if (expected) {
    // A missing file or a dangling link gives an empty current revision, so an expected value of
    // "\"\"" matches only a path with no regular file.
    const std::string current = exists && S_ISREG(status.st_mode) ? metadata_revision(status) : std::string();
    if (strip_quotes(*expected) != current) throw RequestFailure(Kind::Conflict, "file changed since it was opened");
  }
  // The creation mask applies at the open.
  util::AtomicWrite how{.mode = 0666, .temporary_tag = kSaveTemporaryTag, .unnamed = "file"};
  try {
    util::write_file_atomic_at(dir.get(), name, content, how, service.root() / relative);
  } catch (const util::IoError& error) {
    throw RequestFailure(Kind::BadRequest, error.what());
  }
  // The revision is read back after the write, so it describes the file just written.
  if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) fail_os(errno);
  return SaveResult{.path = relative, .size = content.size(), .revision = metadata_revision(status)};
}

// Three cases refuse: a NUL, a leading "/" or any "..". A path naming the root is refused too: "",
// "." and "./." all normalize to "".
std::string mutation_relative(const std::string& client_path) {
  std::string relative;
  try {
    relative = normalize_relative(client_path);
  } catch (const util::Error& error) {
    throw RequestFailure(Kind::BadRequest, error.what());
  }
  if (relative.empty()) throw RequestFailure(Kind::BadRequest, "workspace root cannot be mutated");
  return relative;
}

void delete_entry(const FileService& service, const std::string& relative) {
  auto [folder, name] = split_last(relative);
  const util::UniqueFd dir = mutation_folder(service, folder);
  struct stat status;
  // The entry's own type, with links not followed, decides between recursive removal and a single
  // unlink.
  if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) throw RequestFailure(Kind::NotFound, "entry not found: " + relative);
    fail_os(errno);
  }
  if (S_ISDIR(status.st_mode)) {
    remove_tree(dir.get(), name);
  } else if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    fail_os(errno);
  }
}

void rename_entry(const FileService& service, const std::string& source, const std::string& destination) {
  auto [from_folder, from_name] = split_last(source);
  auto [to_folder, to_name] = split_last(destination);
  const util::UniqueFd from_dir = mutation_folder(service, from_folder);
  const util::UniqueFd to_dir = mutation_folder(service, to_folder);
  struct stat status;
  if (::fstatat(from_dir.get(), from_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) throw RequestFailure(Kind::NotFound, "entry not found: " + source);
    fail_os(errno);
  }
  // Checked after the source's existence, so renaming a missing entry onto itself still gives
  // NotFound.
  if (source == destination) return;
  // Moving "a" to "a/b" would place a folder inside itself; the check follows whole components, so
  // "a" to "ab" is allowed.
  if (S_ISDIR(status.st_mode) && same_or_below(destination, source)) {
    throw RequestFailure(Kind::BadRequest, "a directory cannot be moved inside itself");
  }
  const std::string exists = "entry already exists: " + destination;
  struct stat target;
  // An existing destination of any kind, a dangling link included, is a conflict; errno is tested
  // after this only when the stat failed.
  if (::fstatat(to_dir.get(), to_name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    throw RequestFailure(Kind::Conflict, exists);
  }
  if (errno != ENOENT) fail_os(errno);
  // RENAME_NOREPLACE makes the kernel refuse a destination that appeared after the check above;
  // the raw syscall is used for it.
  if (::syscall(SYS_renameat2, from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(), RENAME_NOREPLACE) ==
      0) {
    return;
  }
  if (errno == EEXIST) throw RequestFailure(Kind::Conflict, exists);
  // A file system without the flag: the checked rename above is all there is.
  if (errno != EINVAL && errno != ENOSYS) fail_os(errno);
  if (::renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str()) != 0) fail_os(errno);
}

void create_directory(const FileService& service, const std::string& relative) {
  auto [folder, name] = split_last(relative);
  const util::UniqueFd dir = mutation_folder(service, folder);
  // The mode is reduced by the creation mask; an existing entry of any kind at that name gives
  // Conflict.
  if (::mkdirat(dir.get(), name.c_str(), 0777) != 0) {
    if (errno == EEXIST) throw RequestFailure(Kind::Conflict, "entry already exists: " + relative);
    fail_os(errno);
  }
}

}  // namespace zorvane::app::fs
