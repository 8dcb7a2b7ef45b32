/*
 * Implements the provider file helpers on open folder descriptors. Each write first opens the
 * parent folder, then replaces the file by name inside that folder. With a root, the parent is
 * reached through util::open_dir_within without following links; without one, the parent is simply
 * created. AgentRoots::root_for picks the root that callers pass as `below`. Every util::IoError
 * becomes a ProviderError Io with the same text and OS code.
 */
#include "provider/common/files.hpp"

#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/no_follow.hpp"
#include "vocabulary/provider_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane::provider {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void rethrow_io(const util::IoError& error) {
  throw vocabulary::ProviderError::io(error.what(), error.raw_os_error());
}

[[noreturn]] void rethrow_errno(int error) { throw vocabulary::ProviderError::io(util::os_error_text(error), error); }

// Rejects an empty path and a bare root such as "/", which name no file; "out.json" passes with an
// empty parent, read as the working folder.
fs::path parent_of(const fs::path& path) {
  if (path.empty() || !path.has_relative_path()) {
    throw vocabulary::ProviderError::invalid_config(path.string() + " has no parent directory");
  }
  return path.parent_path();
}

// The open parent folder of `path` (created when missing), and the last name.
util::UniqueFd open_parent(const fs::path& path, const Below& below) {
  const fs::path parent = parent_of(path);
  // Below a root, the parent is opened step by step without following links, and missing folders
  // are created with 0777 less the mask.
  if (below) return util::open_dir_within(*below, parent, 0777);
  if (!parent.empty()) util::create_dir_all(parent);
  util::UniqueFd fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw util::IoError::last_os_error();
  return fd;
}

void write_with(const fs::path& path, std::string_view bytes, const Below& below, const util::AtomicWrite& how) {
  try {
    const util::UniqueFd dir = open_parent(path, below);
    util::write_file_atomic_at(dir.get(), path.filename().native(), bytes, how, path);
  } catch (const util::IoError& error) {
    rethrow_io(error);
  }
}

}  // namespace

Below AgentRoots::root_for(const fs::path& path) const {
  // Roots are tried in order and empty ones are skipped; the first root holding the path wins.
  for (const fs::path& root : roots) {
    if (!root.empty() && util::relative_below(root, path)) return root;
  }
  return std::nullopt;
}

AgentRoots agent_roots(const AgentContext& context) {
  const auto& paths = context.paths;
  return {{sandbox::parent_dir(paths.runtime_dir) / "sandbox-home", paths.runtime_dir, paths.log_file.parent_path(),
           paths.transcript_dir}};
}

void create_dir(const fs::path& path, const Below& below, mode_t mode, bool exact) {
  try {
    // With `exact`, an explicit chmod undoes the creation mask: under umask 022 a 0777 request
    // would land as 0755. Only the final folder is changed, not its parents.
    if (below) {
      const util::UniqueFd fd = util::open_dir_within(*below, path, mode);
      if (exact && ::fchmod(fd.get(), mode) != 0) throw util::IoError::last_os_error();
      return;
    }
    util::create_dir_all(path, mode);
    if (exact && ::chmod(path.c_str(), mode) != 0) throw util::IoError::last_os_error();
  } catch (const util::IoError& error) {
    rethrow_io(error);
  }
}

void write_file(const fs::path& path, std::string_view bytes, const Below& below) {
  write_with(path, bytes, below, {.mode = 0666, .report_directory_sync = false});
}

void write_executable_file(const fs::path& path, std::string_view bytes, const Below& below) {
  write_with(path, bytes, below, {.mode = 0755, .exact_mode = true, .report_directory_sync = false});
}

void write_private_file(const fs::path& path, std::string_view bytes, const Below& below) {
  write_with(path, bytes, below, {.mode = 0600, .exact_mode = true, .report_directory_sync = false});
}

void write_json_file(const fs::path& path, const nlohmann::json& value, const Below& below, bool private_file) {
  std::string text;
  try {
    text = value.dump(2) + "\n";
  } catch (const nlohmann::json::exception& error) {
    // nlohmann refuses text that is not UTF-8.
    throw vocabulary::ProviderError::invalid_config(error.what());
  }
  if (private_file) {
    write_private_file(path, text, below);
  } else {
    write_file(path, text, below);
  }
}

void symlink_or_copy_file(const fs::path& source, const fs::path& link, const Below& below) {
  try {
    const util::UniqueFd dir = open_parent(link, below);
    const std::string name = link.filename().native();
    ::unlinkat(dir.get(), name.c_str(), 0);  // whatever stood there; a failure shows below
    // The source text is stored as given, so a relative source resolves against the link's folder.
    if (::symlinkat(source.c_str(), dir.get(), name.c_str()) != 0) rethrow_errno(errno);
  } catch (const util::IoError& error) {
    rethrow_io(error);
  }
}

void project_dir(const fs::path& target, const fs::path& link, const Below& below) {
  try {
    util::create_dir_all(target);
    const util::UniqueFd dir = open_parent(link, below);
    const std::string name = link.filename().native();
    struct stat info;
    // AT_SYMLINK_NOFOLLOW makes an existing link count as a non-folder, so the link itself is
    // removed, not the folder it points to.
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(info.st_mode)) {
        // An empty folder gives way; one with entries stays (ENOTEMPTY).
        if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
          rethrow_errno(errno);
        }
      } else if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        rethrow_errno(errno);
      }
    }
    // Anything still standing here is a kept non-empty folder, which is left as it is instead of
    // linked.
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return;
    if (::symlinkat(target.c_str(), dir.get(), name.c_str()) != 0) rethrow_errno(errno);
  } catch (const util::IoError& error) {
    rethrow_io(error);
  }
}

void copy_path(const fs::path& source, const fs::path& destination, const Below& below, bool private_files) {
  std::error_code error;
  // is_directory and stat both follow links, so a linked source copies what it points to; a source
  // whose check fails is treated as a file.
  if (!fs::is_directory(source, error)) {
    std::string bytes;
    struct stat info;
    try {
      bytes = util::read_file(source);
      if (::stat(source.c_str(), &info) != 0) throw util::IoError::last_os_error();
    } catch (const util::IoError& failure) {
      rethrow_io(failure);
    }
    // The mask 07777 keeps permission, set-id and sticky bits: a 0644 source stays 0644, or
    // becomes 0600 with private_files. exact_mode stops the creation mask from cutting these bits.
    const mode_t mode = private_files ? 0600 : (info.st_mode & 07777);
    write_with(destination, bytes, below, {.mode = mode, .exact_mode = true, .report_directory_sync = false});
    return;
  }
  // Copied folders get 0777 less the mask, not the source folder's bits.
  create_dir(destination, below);
  fs::directory_iterator entries(source, error);
  if (error) rethrow_errno(error.value());
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) rethrow_errno(error.value());
    copy_path(entries->path(), destination / entries->path().filename(), below, private_files);
  }
  // A failed increment can end the loop, so the error is checked once more after it.
  if (error) rethrow_errno(error.value());
}

void copy_if_exists(const fs::path& source, const fs::path& destination, const Below& below, bool private_files) {
  struct stat info;
  // Any stat failure, not only a missing file, skips the copy; stat follows links, so a dangling
  // link is skipped too.
  if (::stat(source.c_str(), &info) != 0) return;
  copy_path(source, destination, below, private_files);
}

std::optional<std::string> read_file_if_readable(const fs::path& path, const Below& below) {
  try {
    return below ? util::read_file_within(*below, path) : util::read_file(path);
  } catch (const util::IoError&) {
    return std::nullopt;
  }
}

bool is_regular_file(const fs::path& path, const Below& below) {
  if (below) return util::is_regular_file_within(*below, path);
  struct stat info;
  // Without a root, stat follows links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace zorvane::provider
