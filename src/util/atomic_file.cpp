/*
 * Replaces a file atomically. write_file_atomic resolves the target, then creates and opens its
 * parent directory and passes that descriptor to write_file_atomic_at. write_file_atomic_at writes
 * a uniquely named temporary, syncs it, renames it over the target and syncs the directory.
 * temporary_name builds the temporary names. temporary_path_for and remove_stale_temporaries work
 * only with its default hidden form.
 */
#include "util/atomic_file.hpp"

#include "utf8/utf8.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/uuid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane::util {

namespace {

// The target without trailing separators, so that "dir/state.json/" names "state.json".
std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
  // "dir/state.json/" has an empty file name, and its parent_path is "dir/state.json".
  if (!path.has_filename() && path.has_relative_path()) {
    return path.parent_path();
  }
  return path;
}

std::filesystem::path parent_of(const std::filesystem::path& target) {
  // Rejects "" and "/". A bare name yields an empty parent, which callers treat as the current
  // directory.
  if (target.empty() || !target.has_relative_path()) {
    throw IoError(IoErrorKind::InvalidInput, "state path has no parent directory");
  }
  return target.parent_path();
}

std::string temporary_name(const std::string& name, const AtomicWrite& how = {}) {
  const bool usable = !name.empty() && name != "." && name != ".." && utf8::is_valid(name);
  if (how.stem_temporary && usable) return std::filesystem::path(name).stem().string() + "." + new_uuid() + ".tmp";
  // With the default form, the name "state.json" and no tag give ".state.json." + uuid + ".tmp".
  return "." + (usable ? name : std::string(how.unnamed)) + "." + std::string(how.temporary_tag) + new_uuid() + ".tmp";
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& path, std::filesystem::file_time_type before) {
  const std::filesystem::path target = without_trailing_separator(path);
  const std::string prefix = "." + target.filename().native() + ".";
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuidLength = 36;
  std::error_code error;
  std::filesystem::directory_iterator entries(target.parent_path().empty() ? "." : target.parent_path(), error);
  std::size_t removed = 0;
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().native();
    // Only untagged default names match: the prefix, 36 uuid characters and ".tmp". Tagged and
    // stem temporaries are left alone.
    const bool named = name.size() == prefix.size() + kUuidLength + kSuffix.size() && name.starts_with(prefix) &&
                       name.ends_with(kSuffix);
    if (!named) continue;
    std::error_code ignored;
    // symlink_status does not follow links, so only regular files are removed.
    const std::filesystem::file_status status = entries->symlink_status(ignored);
    if (ignored || !std::filesystem::is_regular_file(status)) continue;
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(entries->path(), ignored);
    // A newer entry may belong to a writer that is still running.
    if (ignored || modified >= before) continue;
    if (std::filesystem::remove(entries->path(), ignored)) ++removed;
  }
  return removed;
}

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
  const std::filesystem::path target = without_trailing_separator(path);
  return target.parent_path() / temporary_name(target.filename().native());
}

void write_file_atomic_at(int directory_fd, const std::string& name, std::string_view content, const AtomicWrite& how,
                          const std::filesystem::path& shown) {
  const std::string temporary = temporary_name(name, how);
  const std::filesystem::path shown_temporary = shown.parent_path() / temporary;
  // O_EXCL never reuses an existing entry, and O_NOFOLLOW refuses a link at the temporary name.
  UniqueFd file(
      ::openat(directory_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode));
  if (!file) {
    throw AtomicWriteError(IoError::last_os_error(), AtomicWriteError::Step::Write, shown_temporary);
  }
  auto step = AtomicWriteError::Step::Write;
  try {
    // The process creation mask reduces the mode given at creation, so exact_mode sets the bits
    // again.
    if (how.exact_mode && ::fchmod(file.get(), how.mode) != 0) {
      throw IoError::last_os_error();
    }
    write_all(file.get(), content);
    // The sync happens before the rename, so after a crash the target name never points at partly
    // written bytes.
    if (::fsync(file.get()) != 0) {
      throw IoError::last_os_error();
    }
    step = AtomicWriteError::Step::Rename;
    if (::renameat(directory_fd, temporary.c_str(), directory_fd, name.c_str()) != 0) {
      throw IoError::last_os_error();
    }
  } catch (const IoError& error) {
    // Closes the descriptor and unlinks the temporary, ignoring errors, then rethrows the failure
    // with the step it reached.
    file.reset();
    ::unlinkat(directory_fd, temporary.c_str(), 0);
    throw AtomicWriteError(error, step, shown_temporary);
  }
  // The rename is already done at this point, so a failed directory sync is reported only when
  // report_directory_sync asks for it.
  if (::fsync(directory_fd) != 0 && how.report_directory_sync) {
    throw AtomicWriteError(IoError::last_os_error(), AtomicWriteError::Step::SyncDirectory, shown_temporary);
  }
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content, const AtomicWrite& how) {
  const std::filesystem::path target = without_trailing_separator(path);
  const std::filesystem::path parent = parent_of(target);
  if (!parent.empty()) {
    create_dir_all(parent);
  }
  // A bare file name lives in the current directory.
  const std::filesystem::path directory = parent.empty() ? std::filesystem::path(".") : parent;
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    throw IoError::last_os_error();
  }
  write_file_atomic_at(fd.get(), target.filename().native(), content, how, target);
}

}  // namespace zorvane::util
