#pragma once

#include "notify/event.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zorvane::notify {

// Folders a watcher leaves out, with everything below them, by their full path (a filter may look
// at the name alone or at the path below its root).
using FolderFilter = std::function<bool(const std::filesystem::path& folder)>;

// Where a watcher delivers what it sees. Both are called on the watcher's own delivery thread
// (and, for problems met while adding a tree, on the thread that called watch()); they must not
// block for long and must not destroy the watcher.
struct Handlers {
  std::function<void(const Event&)> on_event;
  std::function<void(const WatchError&)> on_error;
  // Called once when the watcher stops delivering for good after a failure (after the on_error
  // that says why); watching() answers false from then on. Not called when the watcher is
  // destroyed.
  std::function<void()> on_end;
};

// Watches folder trees recursively. Implementations are thread-safe.
class Watcher {
 public:
  virtual ~Watcher() = default;

  // Watches `root` and every folder below it, including folders that appear later. Watching a
  // root again is no error. Throws WatchError when the root cannot be watched or the watch limit
  // is reached below it; other folders below it that cannot be watched are reported through
  // on_error.
  virtual void watch(const std::filesystem::path& root) = 0;
  // Stops watching `root` (folders below it that belong to another watched root stay watched).
  // A root that is not watched is ignored.
  virtual void unwatch(const std::filesystem::path& root) = 0;
  // True while `root` is watched; false once the root folder was removed or moved away.
  virtual bool watching(const std::filesystem::path& root) const = 0;
};

using WatcherFactory = std::function<std::unique_ptr<Watcher>(Handlers)>;

// The inotify watcher. Folders that `skip_folder` accepts (below a root) are neither watched
// nor entered; their creation is still reported. Throws WatchError when inotify cannot be set up.
std::unique_ptr<Watcher> make_inotify_watcher(Handlers handlers, FolderFilter skip_folder = {});

}  // namespace zorvane::notify
