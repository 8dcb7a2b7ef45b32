#pragma once

// Waits on the event loop for one entry of a folder to change, through inotify on that folder
// alone: no thread and no timer, so a loop waiting on it sleeps until the change comes.

#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::async {

class FolderEntryWatch {
 public:
  // Watches `folder` for changes to its entry `name`. Nothing when the folder cannot be watched
  // (it does not exist, or the watch limit was reached): the caller looks again after a pause.
  static std::optional<FolderEntryWatch> open(asio::any_io_executor executor, const std::filesystem::path& folder,
                                              std::string name);

  // Returns once the entry was created, written and closed, moved in or out, or removed since the
  // watch opened or `changed` last returned; also when the watch can no longer tell (the folder
  // itself went, or changes were lost), and from then on at once. Changes to other entries are
  // read and passed over.
  Task<void> changed();

 private:
  FolderEntryWatch(asio::posix::stream_descriptor descriptor, std::string name)
      : descriptor_(std::move(descriptor)), name_(std::move(name)) {}

  asio::posix::stream_descriptor descriptor_;
  std::string name_;
  bool ended_ = false;
};

}  // namespace zorvane::async
