/*
 * Turns raw inotify records into Event values while keeping one watch per folder under each
 * requested root. Two maps are kept in step: paths_ gives the folder of each watch descriptor, and
 * wds_ gives the descriptor of each folder. add_root watches the root and then walks its tree
 * through add_tree. process decodes a read buffer record by record and passes each one to handle,
 * which emits events, watches newly created folders, and renames or drops subtrees. Rename halves
 * are paired only within one process call; a folder's MOVED_FROM left unpaired at the end of the
 * batch drops that folder's watches.
 */
#include "notify/inotify_tree.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace zorvane::notify {

namespace fs = std::filesystem;

namespace {

Event make_event(EventKind kind, ItemKind item, fs::path path) {
  Event event;
  event.kind = kind;
  event.item = item;
  event.paths.push_back(std::move(path));
  return event;
}

// Prefixes the errno text with the action and folder, and keeps the errno as os_error.
WatchError folder_error(const char* action, const fs::path& folder, int error_number) {
  WatchError cause = watch_error(error_number);
  return WatchError(std::string("failed to ") + action + " " + folder.string() + ": " + cause.what(), error_number);
}

}  // namespace

// Compares component by component, so "/a/bc" is not within "/a/b", while "/a/b/c" matches on "/",
// "a" and "b" and is within it.
bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) {
      return false;
    }
  }
  return true;
}

// Records the folder in both maps only on success; on failure it returns the negative value with
// errno left as the kernel call set it.
int WatchTree::add_one(const fs::path& folder, int fd) {
  int wd = kernel_.add_watch(folder.string(), fd, kMask);
  if (wd >= 0) {
    paths_[wd] = folder;
    wds_[folder] = wd;
  }
  return wd;
}

// Adding a root a second time does nothing. If the walk reaches the watch limit, remove_root
// undoes this root's watches, except folders inside another root, before the error is rethrown.
void WatchTree::add_root(const fs::path& root, std::vector<Notice>& out) {
  if (roots_.contains(root)) {
    return;
  }
  // Plain open follows links, so a root given through a link is watched at its target.
  util::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || add_one(root, fd.get()) < 0) {
    throw watch_error(errno);
  }
  roots_.insert(root);
  try {
    add_tree(root, true, false, Limit::Throw, out);
  } catch (const WatchError&) {
    remove_root(root);
    throw;
  }
}

void WatchTree::remove_root(const fs::path& root) {
  if (roots_.erase(root) == 0) {
    return;
  }
  drop_subtree(root, true);
}

bool WatchTree::skipped(const fs::path& folder) const { return skip_folder_ && skip_folder_(folder); }

// Walks depth first with an explicit stack. Each child is opened with openat on its parent's
// descriptor, which a shared_ptr keeps open until the last pending child of that parent has been
// opened.
void WatchTree::add_tree(const fs::path& folder, bool is_root, bool report, Limit limit, std::vector<Notice>& out) {
  if (!is_root && skipped(folder)) {
    return;
  }
  struct Pending {
    fs::path path;
    std::shared_ptr<util::UniqueFd> parent;  // open while children of it wait
  };
  std::vector<Pending> stack{{folder, nullptr}};
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    // Only the first folder of a root walk may be a link; every other folder is opened with
    // O_NOFOLLOW.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root && !item.parent ? 0 : O_NOFOLLOW);
    auto fd =
        std::make_shared<util::UniqueFd>(item.parent ? ::openat(item.parent->get(), item.path.filename().c_str(), flags)
                                                     : ::open(item.path.c_str(), flags));
    // Dropping the reference here lets the parent's descriptor close as soon as its last child is
    // open.
    item.parent.reset();
    if (!*fd || add_one(item.path, fd->get()) < 0) {
      const int error_number = errno;
      // A folder that vanished or became a file or link is skipped without any error.
      if (error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP) {
        continue;  // removed or replaced since it was listed; its parent reports that
      }
      WatchError error = folder_error("watch", item.path, error_number);
      // In Report mode the walk stops at the limit: the error is followed by a Rescan for the
      // starting folder, and anything still on the stack is abandoned.
      if (error.limit_reached() && limit == Limit::Throw) {
        throw error;
      }
      out.emplace_back(error);
      if (error.limit_reached()) {
        // Whatever happens below this folder from now on goes unseen.
        Event rescan = make_event(EventKind::Rescan, ItemKind::Folder, folder);
        out.emplace_back(std::move(rescan));
        return;
      }
      continue;
    }
    DIR* dir = nullptr;
    {
      // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a
      // duplicate is listed. fd itself must stay open for fstatat and for the children's openat.
      const int listing = ::dup(fd->get());
      dir = listing < 0 ? nullptr : ::fdopendir(listing);
      if (!dir) {
        const int error_number = errno;
        if (listing >= 0) ::close(listing);
        out.emplace_back(folder_error("list", item.path, error_number));
        continue;
      }
    }
    for (;;) {
      // readdir returns null both at the end and on error; only errno tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0 && errno != ENOENT) {
          out.emplace_back(folder_error("list", item.path, errno));
        }
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      unsigned char type = entry->d_type;
      // The fallback stat does not follow links, so a link to a folder becomes Unknown and is
      // never entered.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
      }
      const fs::path path = item.path / name;
      const bool is_folder = type == DT_DIR;
      // A skipped folder is not watched or entered, but is still reported when report is set.
      if (is_folder && !skipped(path)) {
        stack.push_back({path, fd});
      }
      if (report) {
        const ItemKind kind = is_folder ? ItemKind::Folder : type == DT_REG ? ItemKind::File : ItemKind::Unknown;
        Event event = make_event(EventKind::Created, kind, path);
        event.scanned = true;
        out.emplace_back(std::move(event));
      }
    }
    ::closedir(dir);
  }
}

// The wds_ entry is erased only if it still holds this descriptor, because the path may since map
// to another watch. A root whose watch the kernel removed also stops counting as a root.
void WatchTree::forget(int wd) {
  auto it = paths_.find(wd);
  if (it == paths_.end()) {
    return;
  }
  auto folder = wds_.find(it->second);
  if (folder != wds_.end() && folder->second == wd) {
    wds_.erase(folder);
  }
  roots_.erase(it->second);
  paths_.erase(it);
}

void WatchTree::drop_subtree(const fs::path& folder, bool keep_roots) {
  std::vector<std::pair<fs::path, int>> victims;
  // Path ordering compares component by component, so a folder and everything below it are
  // contiguous in wds_, starting at lower_bound.
  for (auto it = wds_.lower_bound(folder); it != wds_.end() && is_within(it->first, folder); ++it) {
    bool inside_other_root = false;
    if (keep_roots) {
      for (const fs::path& root : roots_) {
        inside_other_root = inside_other_root || is_within(it->first, root);
      }
    }
    if (!inside_other_root) {
      victims.emplace_back(it->first, it->second);
    }
  }
  // Victims are collected first, so erasing entries never disturbs the scan above.
  for (const auto& [path, wd] : victims) {
    kernel_.remove_watch(wd);
    paths_.erase(wd);
    wds_.erase(path);
  }
  if (!keep_roots) {
    std::erase_if(roots_, [&](const fs::path& root) { return is_within(root, folder); });
  }
}

void WatchTree::move_subtree(const fs::path& from, const fs::path& to) {
  std::vector<std::pair<fs::path, int>> moved;
  for (auto it = wds_.lower_bound(from); it != wds_.end() && is_within(it->first, from); ++it) {
    moved.emplace_back(it->first, it->second);
  }
  for (const auto& [path, wd] : moved) {
    // Moving "/r/a" to "/r/b" maps "/r/a/x" to "/r/b/x". For the folder itself, lexically_relative
    // gives ".", which is why the check below replaces the target.
    fs::path target = to / path.lexically_relative(from);
    if (path == from) {
      target = to;
    }
    wds_.erase(path);
    wds_[target] = wd;
    paths_[wd] = target;
  }
  // A root that moved is no longer where it was asked to be watched.
  std::erase_if(roots_, [&](const fs::path& root) { return is_within(root, from); });
}

// Pairs are cleared at the start, so a MOVED_TO that arrives in a later buffer is treated as
// unpaired. A record whose name runs past the buffer ends decoding; names are NUL-padded to
// record.len, and strnlen trims them.
void WatchTree::process(std::span<const char> records, std::vector<Notice>& out) {
  pending_moves_.clear();
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= records.size()) {
    inotify_event record;
    std::memcpy(&record, records.data() + offset, sizeof record);
    const std::size_t name_at = offset + sizeof record;
    if (name_at + record.len > records.size()) {
      break;
    }
    const char* name = records.data() + name_at;
    handle(record, std::string(name, strnlen(name, record.len)), out);
    offset = name_at + record.len;
  }
  // A move whose other half did not arrive left the watched trees.
  for (const auto& [cookie, index] : pending_moves_) {
    const Event& event = std::get<Event>(out[index]);
    if (event.item == ItemKind::Folder) {
      drop_subtree(event.paths.front(), false);
    }
  }
  pending_moves_.clear();
}

// An empty name means the record concerns the watched folder itself.
void WatchTree::handle(const inotify_event& record, const std::string& name, std::vector<Notice>& out) {
  if (record.mask & IN_Q_OVERFLOW) {
    Event event;
    event.kind = EventKind::Rescan;
    event.item = ItemKind::Folder;
    // An overflow carries no descriptor, so it asks for a rescan of every root.
    event.paths.assign(roots_.begin(), roots_.end());
    out.emplace_back(std::move(event));
    return;
  }
  auto found = paths_.find(record.wd);
  if (found == paths_.end()) {
    return;  // a watch we already dropped
  }
  const fs::path dir = found->second;
  const fs::path path = name.empty() ? dir : dir / name;
  const ItemKind item = (record.mask & IN_ISDIR) || name.empty() ? ItemKind::Folder : ItemKind::File;
  const bool is_root = name.empty() && roots_.contains(dir);

  if (record.mask & IN_CREATE) {
    out.emplace_back(make_event(EventKind::Created, item, path));
    if (item == ItemKind::Folder) {
      // Reports the entries that appeared before the new watch was in place, flagged as scanned.
      add_tree(path, false, true, Limit::Report, out);
    }
  }
  if (record.mask & IN_DELETE) {
    out.emplace_back(make_event(EventKind::Removed, item, path));
  }
  // A folder's own change is also reported by its parent, except for a root.
  if ((record.mask & (IN_MODIFY | IN_ATTRIB)) && (!name.empty() || is_root)) {
    Event event = make_event(EventKind::Modified, item, path);
    event.modify = (record.mask & IN_MODIFY) ? ModifyKind::Data : ModifyKind::Metadata;
    out.emplace_back(std::move(event));
  }
  if (record.mask & IN_MOVED_FROM) {
    Event event = make_event(EventKind::Renamed, item, path);
    event.rename = RenameKind::From;
    out.emplace_back(std::move(event));
    // Storing an index rather than a reference keeps the link valid while out grows.
    pending_moves_[record.cookie] = out.size() - 1;
  }
  if (record.mask & IN_MOVED_TO) {
    auto pending = pending_moves_.find(record.cookie);
    if (pending != pending_moves_.end()) {
      Event& event = std::get<Event>(out[pending->second]);
      event.rename = RenameKind::Both;
      event.paths.push_back(path);
      pending_moves_.erase(pending);
      if (item == ItemKind::Folder) {
        // The watches follow the folder's inode, so only the recorded paths need rewriting.
        move_subtree(event.paths.front(), path);
      }
    } else {
      Event event = make_event(EventKind::Renamed, item, path);
      event.rename = RenameKind::To;
      out.emplace_back(std::move(event));
      if (item == ItemKind::Folder) {
        // The moved-in folder is watched, but its contents are not reported.
        add_tree(path, false, false, Limit::Report, out);
      }
    }
  }
  if ((record.mask & IN_DELETE_SELF) && is_root) {
    // The parent of a root is not watched, so nothing else reports its removal.
    out.emplace_back(make_event(EventKind::Removed, ItemKind::Folder, dir));
  }
  if ((record.mask & IN_MOVE_SELF) && is_root) {
    Event event = make_event(EventKind::Renamed, ItemKind::Folder, dir);
    event.rename = RenameKind::From;
    out.emplace_back(std::move(event));
    // Dropping the subtree with keep_roots false removes the root from roots_, which is what makes
    // watching() answer false.
    drop_subtree(dir, false);
  }
  if (record.mask & IN_UNMOUNT) {
    out.emplace_back(make_event(EventKind::Rescan, ItemKind::Folder, dir));
  }
  if (record.mask & IN_IGNORED) {
    // The kernel sends IN_IGNORED whenever it removes a watch, whether after a delete, an unmount
    // or inotify_rm_watch, so the bookkeeping is cleared here.
    forget(record.wd);
  }
}

}  // namespace zorvane::notify
