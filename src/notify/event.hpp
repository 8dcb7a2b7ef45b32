#pragma once

#include "error/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::notify {

enum class EventKind {
  Created,
  Modified,
  Removed,
  Renamed,
  // Events were lost (the kernel queue overflowed, or a folder could not be watched): whatever
  // the consumer derives from events must be rebuilt by rescanning `paths`.
  Rescan,
};

// What the event's path is, as far as the notifier knows.
enum class ItemKind { Unknown, File, Folder };

enum class ModifyKind { None, Data, Metadata };

// Which names a rename event carries.
enum class RenameKind {
  None,
  From,  // paths[0] is the old name; the new one is outside the watched trees
  To,    // paths[0] is the new name; the old one was outside the watched trees
  Both,  // paths[0] is the old name, paths[1] the new one
};

struct Event {
  EventKind kind = EventKind::Created;
  ItemKind item = ItemKind::Unknown;
  ModifyKind modify = ModifyKind::None;
  RenameKind rename = RenameKind::None;
  std::vector<std::filesystem::path> paths;
  // Reported by the notifier's own scan of a folder that appeared, for entries that were there
  // before the folder's watch was in place.
  bool scanned = false;

  bool operator==(const Event&) const = default;
};

// A failure of the notifier: a tree or folder that could not be watched, or a failed read.
class WatchError : public error::Error {
 public:
  explicit WatchError(const std::string& message, std::optional<int> os_error = std::nullopt)
      : error::Error(message), os_error_(os_error) {}

  std::optional<int> os_error() const { return os_error_; }
  // The per-user limit on watches (or notifier instances) was reached.
  bool limit_reached() const;

 private:
  std::optional<int> os_error_;
};

// The text of a failure to watch, from its errno value; the watch limit gets a hint because the
// system's own text for it ("No space left on device") misleads.
WatchError watch_error(int error_number);

}  // namespace zorvane::notify
