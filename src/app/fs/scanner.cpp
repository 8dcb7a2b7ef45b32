#include "app/fs/scanner.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace zorvane::app::fs {

namespace {

// The item's type from the listing, a link not followed; nothing when it cannot be read.
std::optional<FileKind> listed_kind(int dir_fd, const dirent& item, bool& regular) {
  unsigned char type = item.d_type;
  if (type == DT_UNKNOWN) {
    struct stat status;
    if (::fstatat(dir_fd, item.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    type = S_ISDIR(status.st_mode)   ? DT_DIR
           : S_ISLNK(status.st_mode) ? DT_LNK
           : S_ISREG(status.st_mode) ? DT_REG
                                     : DT_FIFO;
  }
  regular = type == DT_REG;
  if (type == DT_DIR) return FileKind::Directory;
  if (type == DT_LNK) return FileKind::Symlink;
  return FileKind::File;
}

std::string child_path(const std::string& parent, const char* name) {
  std::string text = utf8::lossy(name);
  return parent.empty() ? text : parent + "/" + text;
}

[[noreturn]] void fail_resolve(const std::filesystem::path& shown, const util::IoError& error) {
  throw util::Error("resolve '" + shown.string() + "': " + error.what());
}

// The kind, size and time of an entry from its own metadata (a link not followed).
void add_metadata(FileEntry& entry, const struct stat& status) {
  entry.kind = S_ISDIR(status.st_mode)   ? FileKind::Directory
               : S_ISLNK(status.st_mode) ? FileKind::Symlink
                                         : FileKind::File;
  if (entry.kind == FileKind::File) entry.size = static_cast<std::uint64_t>(status.st_size);
  if (status.st_mtim.tv_sec >= 0) {
    entry.modified_ms = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000 +
                        static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / 1000000;
  }
}

// Entries go straight into the one list; each folder keeps only the places of its subfolders.
struct Scan {
  const ScanOptions& options;
  const ExclusionPolicy& policy;
  std::vector<FileEntry>& out;

  void folder(int fd, const std::filesystem::path& shown, const std::string& relative, unsigned depth) {
    DirHandle dir;
    try {
      dir = list_folder(fd);
    } catch (const util::IoError& error) {
      fail_resolve(shown, error);
    }
    // The folders listed here, to enter afterwards: their place in `out` and their name on disk.
    std::vector<std::pair<std::size_t, std::string>> folders;
    const std::size_t first = out.size();
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string_view raw = item->d_name;
      if (raw == "." || raw == "..") continue;
      bool regular = false;
      const std::optional<FileKind> kind = listed_kind(fd, *item, regular);
      if (!kind) continue;
      std::string name = utf8::lossy(raw);
      std::string path;
      if (relative.empty()) {
        path = name;
      } else {
        path.reserve(relative.size() + 1 + name.size());
        path.append(relative).append(1, '/').append(name);
      }
      if (policy.excludes(path)) continue;
      if (options.resolve_metadata) {
        struct stat status;
        if (::fstatat(fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          throw util::Error(util::IoError::last_os_error().what());
        }
        out.push_back(FileEntry{.path = std::move(path), .name = std::move(name)});
        add_metadata(out.back(), status);
      } else {
        out.push_back(FileEntry{.path = std::move(path), .name = std::move(name), .kind = *kind});
      }
      if (out.back().kind == FileKind::Directory) folders.emplace_back(out.size() - 1, raw);
    }
    dir.reset();
    const bool single =
        depth == 1 && options.resolve_single_child_descendants && out.size() - first == 1 && folders.size() == 1;
    if (depth < 2 && !single) return;
    for (const auto& [index, raw] : folders) {
      const std::filesystem::path child_shown = shown / raw;
      util::UniqueFd child(::openat(fd, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) fail_resolve(child_shown, util::IoError::last_os_error());
      // A copy: the listing below grows `out`.
      const std::string child_relative = out[index].path;
      folder(child.get(), child_shown, child_relative, single ? 1 : depth - 1);
    }
  }
};

}  // namespace

FileEntry entry_from_metadata(const std::string& name, const std::string& relative, const struct stat& status) {
  FileEntry entry{.path = relative, .name = utf8::lossy(name)};
  add_metadata(entry, status);
  return entry;
}

std::vector<FileEntry> scan_tree(const WorkspaceRoot& root, const std::string& client_path, const ScanOptions& options,
                                 const ExclusionPolicy& policy) {
  const std::string relative = normalize_relative(client_path);
  const std::filesystem::path joined = relative.empty() ? root.path() : root.path() / relative;
  const char* outside = "path is outside the workspace or is not a directory";
  std::optional<std::vector<std::string>> parts;
  try {
    parts = root.canonical_below(relative);
  } catch (const util::IoError& error) {
    fail_resolve(joined, error);
  }
  if (!parts) throw util::Error(outside);
  util::UniqueFd dir;
  try {
    dir = root.open_dir(*parts);
  } catch (const util::IoError& error) {
    // Not a folder, or a link swapped in after the check.
    if (error.raw_os_error() == ENOTDIR || error.raw_os_error() == ELOOP) throw util::Error(outside);
    fail_resolve(joined, error);
  }
  ScanOptions clamped = options;
  clamped.depth = std::clamp(options.depth, 1u, 4u);
  std::vector<FileEntry> out;
  std::filesystem::path shown = root.path();
  for (const std::string& part : *parts) shown /= part;
  Scan{clamped, policy, out}.folder(dir.get(), shown, relative_to_root(root.path(), shown).value_or(""), clamped.depth);
  return out;
}

FileEntry stat_entry(const WorkspaceRoot& root, const std::string& client_path, const ExclusionPolicy& policy) {
  const std::string relative = normalize_relative(client_path);
  if (relative.empty()) throw util::Error("workspace root has no file entry");
  auto [folder, name] = split_last(relative);
  const std::string missing = util::os_error_text(ENOENT);
  struct stat status;
  try {
    const std::optional<std::vector<std::string>> parts = root.canonical_below(join_components(folder, folder.size()));
    if (!parts) throw util::Error(missing);
    const util::UniqueFd dir = root.open_dir(*parts);
    if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) throw util::IoError::last_os_error();
  } catch (const util::IoError& error) {
    if (error.raw_os_error() == ELOOP) throw util::Error(missing);
    throw util::Error(error.what());
  }
  if (policy.excludes(relative)) throw util::Error("file not found: " + relative);
  return entry_from_metadata(name, relative, status);
}

std::vector<std::pair<std::string, std::filesystem::path>> walk_files(const WorkspaceRoot& root,
                                                                      const std::string& client_path,
                                                                      const ExclusionPolicy& policy) {
  const std::string relative = normalize_relative(client_path);
  const char* outside = "directory is outside the workspace or is not a directory";
  std::optional<std::vector<std::string>> parts;
  try {
    parts = root.canonical_below(relative);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("directory path: ") + error.what());
  }
  if (!parts) throw util::Error(outside);
  util::UniqueFd start;
  try {
    start = root.open_dir(*parts);
  } catch (const util::IoError&) {
    throw util::Error(outside);
  }
  struct Pending {
    util::UniqueFd fd;
    std::filesystem::path path;
    std::string relative;
  };
  std::vector<Pending> stack;
  std::filesystem::path start_path = root.path();
  for (const std::string& part : *parts) start_path /= part;
  stack.push_back(Pending{std::move(start), start_path, relative_to_root(root.path(), start_path).value_or("")});
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    DirHandle dir;
    try {
      dir = list_folder(current.fd.get());
    } catch (const util::IoError&) {
      continue;
    }
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      bool regular = false;
      const std::optional<FileKind> kind = listed_kind(current.fd.get(), *item, regular);
      if (!kind) continue;
      std::string path = child_path(current.relative, item->d_name);
      if (policy.excludes(path)) continue;
      if (*kind == FileKind::Directory) {
        util::UniqueFd child(::openat(current.fd.get(), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child) stack.push_back(Pending{std::move(child), current.path / item->d_name, std::move(path)});
      } else if (regular) {
        files.emplace_back(std::move(path), current.path / item->d_name);
      }
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return files;
}

}  // namespace zorvane::app::fs
