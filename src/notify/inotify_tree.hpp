#pragma once

#include "notify/event.hpp"
#include "notify/watcher.hpp"

#include <sys/inotify.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zorvane::notify {

// What a batch of inotify records turned into, in order.
using Notice = std::variant<Event, WatchError>;

// The bookkeeping of an inotify watcher without the file descriptor or the thread: one watch per
// folder, the folder of each watch descriptor, and the translation of raw records into events.
// Not thread-safe; the watcher serialises access. The kernel calls are injected so that tests
// can run out of watches or feed records (an overflow) that are hard to provoke.
class WatchTree {
 public:
  struct Kernel {
    // inotify_add_watch on the folder open as `fd` (reached as `path`): the watch descriptor, or
    // -1 with errno set.
    std::function<int(const std::string& path, int fd, std::uint32_t mask)> add_watch;
    // inotify_rm_watch; failures do not matter (the folder may be gone already).
    std::function<void(int wd)> remove_watch;
  };

  static constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

  // Folders that `skip_folder` accepts are neither watched nor entered (roots excepted).
  explicit WatchTree(Kernel kernel, FolderFilter skip_folder = {})
      : kernel_(std::move(kernel)), skip_folder_(std::move(skip_folder)) {}

  // Watches the root and every folder below it. Throws WatchError when the root cannot be
  // watched or the watch limit is reached (nothing of this root stays watched then); other
  // folders that cannot be watched are reported in `out`.
  void add_root(const std::filesystem::path& root, std::vector<Notice>& out);
  // Removes the watches of the root's tree, except folders inside another root.
  void remove_root(const std::filesystem::path& root);
  bool has_root(const std::filesystem::path& root) const { return roots_.contains(root); }
  std::size_t watch_count() const { return paths_.size(); }
  bool watched(const std::filesystem::path& folder) const { return wds_.contains(folder); }

  // Decodes a buffer of records as read(2) gives them and appends the resulting events.
  void process(std::span<const char> records, std::vector<Notice>& out);

 private:
  enum class Limit { Throw, Report };

  int add_one(const std::filesystem::path& folder, int fd);
  // Watches and lists each folder through a descriptor opened without following links from its
  // parent's descriptor, so a folder swapped for a link after it was listed is not entered.
  void add_tree(const std::filesystem::path& folder, bool is_root, bool report, Limit limit, std::vector<Notice>& out);
  bool skipped(const std::filesystem::path& folder) const;
  void forget(int wd);
  // Removes the watches of every folder at or below `folder` (roots among them stop being
  // watched) except, when `keep_roots`, folders inside another watched root.
  void drop_subtree(const std::filesystem::path& folder, bool keep_roots);
  void move_subtree(const std::filesystem::path& from, const std::filesystem::path& to);
  void handle(const inotify_event& record, const std::string& name, std::vector<Notice>& out);

  Kernel kernel_;
  FolderFilter skip_folder_;
  std::unordered_map<int, std::filesystem::path> paths_;
  std::map<std::filesystem::path, int> wds_;
  std::set<std::filesystem::path> roots_;
  // MOVED_FROM records waiting for their MOVED_TO: cookie -> index of the event in `out`.
  std::map<std::uint32_t, std::size_t> pending_moves_;
};

// True when `path` is `folder` or lies below it (component-wise).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace zorvane::notify
