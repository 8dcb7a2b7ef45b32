/*
 * Lists, stats and walks folders below a workspace root through descriptors opened from canonical
 * paths, never following a link on the last component. scan_listing resolves the client's folder,
 * opens it and hands it to Scan::folder, which appends items into a Listing (one text buffer plus
 * offset records) and descends to a clamped depth; Listing::sort and tree_json or to_entries then
 * order and serialise them. stat_entry_with_metadata resolves a path's parent folder the same way
 * and stats the last component. walk_regular walks regular files with an explicit stack, and
 * walk_files and walk_stamped_files sort its unordered results by relative path.
 */
#include "app/fs/scanner.hpp"

#include "json/writer.hpp"
#include "utf8/case.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

namespace zorvane::app::fs {

namespace {

// The item's type from the listing, a link not followed; nothing when it cannot be read.
std::optional<FileKind> listed_kind(int dir_fd, const dirent& item, bool& regular) {
  // Some filesystems report DT_UNKNOWN; the type is then read with fstatat relative to the
  // folder's descriptor. Anything that is not a folder, link or regular file becomes DT_FIFO, so
  // it is listed as a File that is not regular.
  unsigned char type = item.d_type;
  if (type == DT_UNKNOWN) {
    struct stat status;
    if (::fstatat(dir_fd, item.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    type = S_ISDIR(status.st_mode)   ? DT_DIR
           : S_ISLNK(status.st_mode) ? DT_LNK
           : S_ISREG(status.st_mode) ? DT_REG
                                     : DT_FIFO;
  }
  // Only DT_REG sets `regular`, so sockets, devices and fifos come back as File with `regular`
  // false; walk_regular uses this to skip them.
  regular = type == DT_REG;
  if (type == DT_DIR) return FileKind::Directory;
  if (type == DT_LNK) return FileKind::Symlink;
  return FileKind::File;
}

// Root-level items get no leading slash: parent "" and name "a" give "a", parent "src" gives
// "src/a".
std::string child_path(const std::string& parent, const char* name) {
  std::string text = utf8::lossy(name);
  return parent.empty() ? text : parent + "/" + text;
}

// Builds the "resolve '{}': {}" text that scan_tree documents, from the shown path and the OS
// error text.
[[noreturn]] void fail_resolve(const std::filesystem::path& shown, const util::IoError& error) {
  throw util::Error("resolve '" + shown.string() + "': " + error.what());
}

// The kind, size and time of an entry from its own metadata (a link not followed).
void add_metadata(FileEntry& entry, const struct stat& status) {
  entry.kind = S_ISDIR(status.st_mode)   ? FileKind::Directory
               : S_ISLNK(status.st_mode) ? FileKind::Symlink
                                         : FileKind::File;
  // Size is set only for files; folders and links leave it empty.
  if (entry.kind == FileKind::File) entry.size = static_cast<std::uint64_t>(status.st_size);
  // Times before the epoch leave modified_ms unset. Example: tv_sec 2, tv_nsec 345678901 gives
  // 2000 + 345 = 2345 ms.
  if (status.st_mtim.tv_sec >= 0) {
    entry.modified_ms = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000 +
                        static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / 1000000;
  }
}

// The metadata of a listed entry (a link not followed), as add_metadata reads it.
void add_metadata(Listing::Entry& entry, const struct stat& status) {
  // Goes through the FileEntry overload so both entry types derive kind, size and time the same
  // way.
  FileEntry read;
  add_metadata(read, status);
  entry.kind = read.kind;
  entry.size = read.size;
  entry.modified_ms = read.modified_ms;
}

// Entries go straight into the one listing; each folder keeps only the places of its subfolders.
struct Scan {
  // Held by reference, so a Scan must not outlive the options, policy or listing it was built
  // from.
  const ScanOptions& options;
  const ExclusionPolicy& policy;
  Listing& out;
  // Reused for every folder: a name made valid UTF-8.
  std::string name;

  // `depth` counts the levels still to list, this one included: 1 lists only this folder. `fd` is
  // borrowed and not closed here.
  void folder(int fd, const std::filesystem::path& shown, const std::string& relative, unsigned depth) {
    DirHandle dir;
    try {
      dir = list_folder(fd);
    } catch (const util::IoError& error) {
      fail_resolve(shown, error);
    }
    // The folders listed here, to enter afterwards: their place in `out` and their name on disk.
    std::vector<std::pair<std::size_t, std::string>> folders;
    // Where this folder's items start in `out`, to count them for the single-child rule below.
    const std::size_t first = out.entries().size();
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string_view raw = item->d_name;
      if (raw == "." || raw == "..") continue;
      bool regular = false;
      const std::optional<FileKind> kind = listed_kind(fd, *item, regular);
      if (!kind) continue;
      const bool valid = utf8::is_valid(raw);
      // A valid name is added straight from the dirent; only an invalid one is copied, made valid,
      // into the reused buffer.
      if (!valid) name = utf8::lossy(raw);
      Listing::Entry& entry = out.add(relative, valid ? raw : std::string_view(name), *kind);
      // The entry is added before the check so the policy sees its full relative path from the
      // listing's text; an excluded one is taken back, text included.
      if (policy.excludes(out.path(entry))) {
        out.drop_last();
        continue;
      }
      if (options.resolve_metadata) {
        struct stat status;
        // Unlike a failed type lookup above, which skips the item, a failed stat here (say, the
        // item vanished after readdir) ends the whole scan with the OS text.
        if (::fstatat(fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          throw util::Error(util::IoError::last_os_error().what());
        }
        add_metadata(entry, status);
      }
      // An index, not a reference, because later adds may move the entries; the raw on-disk name
      // is kept for openat rather than the lossy one.
      if (entry.kind == FileKind::Directory) folders.emplace_back(out.entries().size() - 1, raw);
    }
    // Ends this folder's listing before any subfolder is opened.
    dir.reset();
    // At the last level, a folder whose only remaining item is one subfolder gets that subfolder
    // listed too, again at depth 1, so a chain of lone folders is followed to its end. Example:
    // depth 1 on `x` holding only `a`, which holds only `b`, lists `a`, then `a/b`, then `b`'s
    // items.
    const bool single = depth == 1 && options.resolve_single_child_descendants && out.entries().size() - first == 1 &&
                        folders.size() == 1;
    // Depth 1 without the single-child case stops here; depths 2 to 4 enter each subfolder with
    // one level less.
    if (depth < 2 && !single) return;
    for (const auto& [index, raw] : folders) {
      const std::filesystem::path child_shown = shown / raw;
      // O_NOFOLLOW makes a folder replaced by a link after listing fail to open, which fails the
      // scan through fail_resolve.
      util::UniqueFd child(::openat(fd, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) fail_resolve(child_shown, util::IoError::last_os_error());
      // A copy: the listing below grows the buffer it lies in.
      const std::string child_relative(out.path(out.entries()[index]));
      // The child descriptor stays open for the whole nested call and closes at the end of this
      // iteration.
      folder(child.get(), child_shown, child_relative, single ? 1 : depth - 1);
    }
  }
};

// How many bytes a number takes in decimal.
std::size_t decimal_size(std::uint64_t value) {
  // Example: 12345 counts 1, then 1234, 123, 12, 1 add four more, giving 5.
  std::size_t size = 1;
  for (; value >= 10; value /= 10) ++size;
  return size;
}

void append_decimal(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 decimal digits, so to_chars cannot run out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

FileEntry entry_from_metadata(const std::string& name, const std::string& relative, const struct stat& status) {
  // The path is stored as given; only the name is made valid UTF-8.
  FileEntry entry{.path = relative, .name = utf8::lossy(name)};
  add_metadata(entry, status);
  return entry;
}

void Listing::clear() {
  // Vector and string clear keep their capacity, which is what lets a Listing serve many requests.
  entries_.clear();
  text_.clear();
}

// Each entry carries its whole path in `text_`, with the name as its last bytes. Example: parent
// "src", name "a.c" appends "src/a.c", giving path_size 7 and name_size 3.
Listing::Entry& Listing::add(std::string_view parent, std::string_view name, FileKind kind) {
  Entry entry{.path_at = text_.size(),
              .path_size = 0,
              .name_size = static_cast<std::uint32_t>(name.size()),
              .kind = kind,
              .size = std::nullopt,
              .modified_ms = std::nullopt};
  if (!parent.empty()) text_.append(parent).append(1, '/');
  text_.append(name);
  entry.path_size = static_cast<std::uint32_t>(text_.size() - entry.path_at);
  // The returned reference holds only until the next add, which may reallocate `entries_`.
  return entries_.emplace_back(entry);
}

void Listing::drop_last() {
  // Truncating to the last entry's start is right because every entry's text is appended after the
  // one before it.
  text_.resize(entries_.back().path_at);
  entries_.pop_back();
}

// Builds a Key per entry, sorts the keys, then copies the entries into `sorted_` in that order and
// swaps; `text_` is untouched, so every offset stays valid, and all scratch buffers keep their
// capacity for the next call.
void Listing::sort() {
  lowered_.clear();
  keys_.clear();
  keys_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string_view text = name(entries_[i]);
    // Where this name's lower-cased bytes start in `lowered_`.
    const auto at = static_cast<std::uint32_t>(lowered_.size());
    // ASCII maps byte by byte, as utf8::full_lower does; the rest goes through it.
    bool plain = true;
    for (const char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        plain = false;
        break;
      }
      lowered_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (!plain) {
      // A non-ASCII byte throws away the bytes already pushed and lowers the whole name through
      // full_lower instead.
      lowered_.resize(at);
      lowered_.append(utf8::full_lower(text));
    }
    const auto size = static_cast<std::uint32_t>(lowered_.size() - at);
    // Byte k is shifted into word k / 8, so earlier bytes weigh more and comparing the words as
    // integers compares bytes. Example: "ab" gives head 0x6162000000000000 and next 0.
    std::uint64_t words[2] = {0, 0};
    for (std::size_t k = 0; k < 16; ++k) {
      words[k / 8] = words[k / 8] << 8 | (k < size ? static_cast<unsigned char>(lowered_[at + k]) : 0u);
    }
    keys_.push_back(
        Key{words[0], words[1], at, size, static_cast<std::uint32_t>(i), entries_[i].kind == FileKind::Directory});
  }
  const std::string_view lowered = lowered_;
  // Byte order of the lower-cased names: the first 16 bytes decide most pairs (names hold no zero
  // byte, so padding with zeros sorts a name before its longer continuations, as bytes do); the
  // index keeps equal names in listed order.
  std::sort(keys_.begin(), keys_.end(), [lowered](const Key& a, const Key& b) {
    // A folder comes before a non-folder; two of the same kind fall through to the name.
    if (a.folder != b.folder) return a.folder;
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    // Only a name longer than 16 bytes can still differ once both words match, so only then are
    // the remaining bytes compared.
    if (a.lowered_size > 16 || b.lowered_size > 16) {
      auto rest = [lowered](const Key& key) {
        const std::uint32_t seen = std::min(key.lowered_size, 16u);
        return lowered.substr(key.lowered_at + seen, key.lowered_size - seen);
      };
      const int order = rest(a).compare(rest(b));
      if (order != 0) return order < 0;
    }
    // Tying on the index gives std::sort a strict order and keeps equal names in listed order.
    return a.index < b.index;
  });
  sorted_.clear();
  sorted_.reserve(entries_.size());
  for (const Key& key : keys_) sorted_.push_back(entries_[key.index]);
  // After the swap `sorted_` holds the old order, kept only as scratch capacity for the next sort.
  entries_.swap(sorted_);
}

std::string Listing::tree_json(std::uint64_t revision, std::string_view path) const {
  constexpr auto kinds = json_enum_names(FileKind{});
  // One allocation of about the answer's size: escapes, rare in names, may grow it once.
  std::size_t estimate = 64 + 2 * path.size();
  for (const Entry& entry : entries_) {
    estimate += 48 + 2 * entry.path_size + 2 * entry.name_size;
    if (entry.size) estimate += 8 + decimal_size(*entry.size);
    if (entry.modified_ms) estimate += 15 + decimal_size(*entry.modified_ms);
  }
  std::string out;
  out.reserve(estimate);
  out.append("{\"revision\":");
  append_decimal(out, revision);
  out.append(",\"path\":");
  json::append_quoted(out, path);
  out.append(",\"entries\":[");
  bool first = true;
  for (const Entry& entry : entries_) {
    // The first object gets no leading comma.
    out.append(first ? "{\"path\":" : ",{\"path\":");
    first = false;
    json::append_quoted(out, this->path(entry));
    out.append(",\"name\":");
    json::append_quoted(out, name(entry));
    out.append(",\"kind\":\"").append(kinds[static_cast<std::size_t>(entry.kind)]).append(1, '"');
    // An unset size or time is left out of the object, not written as null.
    if (entry.size) {
      out.append(",\"size\":");
      append_decimal(out, *entry.size);
    }
    if (entry.modified_ms) {
      out.append(",\"modified_ms\":");
      append_decimal(out, *entry.modified_ms);
    }
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

std::vector<FileEntry> Listing::to_entries() const {
  std::vector<FileEntry> entries;
  entries.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    // Copies in the current order, which is sorted only if sort was called.
    entries.push_back(FileEntry{.path = std::string(path(entry)),
                                .name = std::string(name(entry)),
                                .kind = entry.kind,
                                .size = entry.size,
                                .modified_ms = entry.modified_ms});
  }
  return entries;
}

void scan_listing(const WorkspaceRoot& root, const std::string& client_path, const ScanOptions& options,
                  const ExclusionPolicy& policy, Listing& out) {
  // Cleared first, so a reused listing holds only this scan's entries.
  out.clear();
  const std::string relative = normalize_relative(client_path);
  // Used only in error texts, so they show the path the client asked for.
  const std::filesystem::path joined = relative.empty() ? root.path() : root.path() / relative;
  const char* outside = "path is outside the workspace or is not a directory";
  std::optional<std::vector<std::string>> parts;
  try {
    parts = root.canonical_below(relative);
  } catch (const util::IoError& error) {
    fail_resolve(joined, error);
  }
  // An empty answer from canonical_below means the path leaves the root.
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
  // Example: depth 0 becomes 1 and depth 7 becomes 4.
  clamped.depth = std::clamp(options.depth, 1u, 4u);
  // Rebuilt from the canonical components, so a link to a folder inside is listed under its
  // target's paths.
  std::filesystem::path shown = root.path();
  for (const std::string& part : *parts) shown /= part;
  // When no relative path comes back for the shown folder, it is treated as the root, so its items
  // get no prefix.
  Scan{clamped, policy, out, {}}.folder(dir.get(), shown, relative_to_root(root.path(), shown).value_or(""),
                                        clamped.depth);
}

std::vector<FileEntry> scan_tree(const WorkspaceRoot& root, const std::string& client_path, const ScanOptions& options,
                                 const ExclusionPolicy& policy) {
  Listing listing;
  scan_listing(root, client_path, options, policy, listing);
  return listing.to_entries();
}

FileEntry stat_entry(const WorkspaceRoot& root, const std::string& client_path, const ExclusionPolicy& policy) {
  // The metadata is read and then dropped.
  return stat_entry_with_metadata(root, client_path, policy).entry;
}

StatedEntry stat_entry_with_metadata(const WorkspaceRoot& root, const std::string& client_path,
                                     const ExclusionPolicy& policy) {
  const std::string relative = normalize_relative(client_path);
  // The root has no parent to stat it in.
  if (relative.empty()) throw util::Error("workspace root has no file entry");
  auto [folder, name] = split_last(relative);
  const std::string missing = util::os_error_text(ENOENT);
  struct stat status;
  try {
    const std::optional<std::vector<std::string>> parts = root.canonical_below(join_components(folder, folder.size()));
    // A parent folder that leaves the root answers with the same text as a missing path.
    if (!parts) throw util::Error(missing);
    const util::UniqueFd dir = root.open_dir(*parts);
    if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) throw util::IoError::last_os_error();
  } catch (const util::IoError& error) {
    // A link met where a folder was expected is also answered as a missing path.
    if (error.raw_os_error() == ELOOP) throw util::Error(missing);
    throw util::Error(error.what());
  }
  // Exclusion is checked after the stat, so an excluded path that does not exist reports the OS
  // text rather than "file not found".
  if (policy.excludes(relative)) throw util::Error("file not found: " + relative);
  return StatedEntry{.entry = entry_from_metadata(name, relative, status), .status = status};
}

namespace {

// Every regular file below the client's folder, unsorted, handed to `found` with its folder (its
// descriptor and absolute path), its name there and its relative path.
template <class F>
void walk_regular(const WorkspaceRoot& root, const std::string& client_path, const ExclusionPolicy& policy, F found) {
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
    // Any failure to open the start folder answers as outside, with no OS text.
    throw util::Error(outside);
  }
  struct Pending {
    util::UniqueFd fd;
    std::filesystem::path path;
    std::string relative;
  };
  // Each pending folder owns its descriptor until popped; popping from the back makes the walk
  // depth-first and its order unsorted.
  std::vector<Pending> stack;
  std::filesystem::path start_path = root.path();
  for (const std::string& part : *parts) start_path /= part;
  stack.push_back(Pending{std::move(start), start_path, relative_to_root(root.path(), start_path).value_or("")});
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    DirHandle dir;
    try {
      dir = list_folder(current.fd.get());
    } catch (const util::IoError&) {
      // An unreadable folder is skipped, not reported.
      continue;
    }
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      bool regular = false;
      const std::optional<FileKind> kind = listed_kind(current.fd.get(), *item, regular);
      if (!kind) continue;
      // Built before the exclusion check so the policy sees the full relative path.
      std::string path = child_path(current.relative, item->d_name);
      if (policy.excludes(path)) continue;
      if (*kind == FileKind::Directory) {
        // Links have kind Symlink and are never entered; a folder that fails to open is skipped.
        util::UniqueFd child(::openat(current.fd.get(), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child) stack.push_back(Pending{std::move(child), current.path / item->d_name, std::move(path)});
      } else if (regular) {
        // `found` gets the folder's descriptor, valid only during the call, so it can stat the
        // file by name in it.
        found(current.fd.get(), current.path, item->d_name, std::move(path));
      }
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, std::filesystem::path>> walk_files(const WorkspaceRoot& root,
                                                                      const std::string& client_path,
                                                                      const ExclusionPolicy& policy) {
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  walk_regular(root, client_path, policy,
               [&](int, const std::filesystem::path& folder, const char* name, std::string path) {
                 files.emplace_back(std::move(path), folder / name);
               });
  // Byte order of the relative path, since the walk itself has no order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return files;
}

StampedFiles walk_stamped_files(const WorkspaceRoot& root, const std::string& client_path,
                                const ExclusionPolicy& policy) {
  StampedFiles walked;
  walk_regular(root, client_path, policy,
               [&](int fd, const std::filesystem::path& folder, const char* name, std::string path) {
                 struct stat status;
                 // A file gone or unreadable since the listing is left out.
                 if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
                 // Each folder's files come together: a new folder is one the last file was not in.
                 if (walked.folders.empty() || walked.folders.back().native() != folder.native()) {
                   walked.folders.push_back(folder);
                 }
                 // Sorting files later leaves `folders` untouched, so each file's folder index
                 // stays valid.
                 walked.files.push_back(StampedFile{.relative = std::move(path),
                                                    .folder = static_cast<std::uint32_t>(walked.folders.size() - 1),
                                                    .name = name,
                                                    .size = static_cast<std::uint64_t>(status.st_size),
                                                    .modified_ns = util::modified_ns(status),
                                                    .regular = S_ISREG(status.st_mode)});
               });
  std::sort(walked.files.begin(), walked.files.end(),
            [](const StampedFile& a, const StampedFile& b) { return a.relative < b.relative; });
  return walked;
}

}  // namespace zorvane::app::fs
