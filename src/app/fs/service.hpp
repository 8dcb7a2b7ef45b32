#pragma once

// The one file service of the web app over its workspace root: the workspace revision and the
// broadcast of change batches.
//
// Revision: 1 at construction, one step per published batch (a reset batch or a non-empty change
// batch), never reset. A revision is taken and its batch sent under one lock, so every subscriber
// sees revisions rise by one (less any it lost by lagging).
//
// Batches: a broadcast of capacity 256; a subscriber receives the batches sent after it
// subscribed, and one that falls more than 256 behind loses the oldest and is told once that it
// lagged (the realtime stream then tells its browser to reload). A batch sent with no subscriber
// is dropped; its revision is spent.

#include "app/fs/records.hpp"
#include "async/broadcast.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvane::app::fs {

using BatchReceiver = async::Broadcast<ChangeBatch>::Receiver;

class FileService {
 public:
  static constexpr std::size_t kBatchCapacity = 256;

  // `root` is the canonical workspace root.
  explicit FileService(std::filesystem::path root);
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::uint64_t revision() const;
  BatchReceiver subscribe() const { return batches_.subscribe(); }

  // Publishes one reset batch; returns its revision.
  std::uint64_t publish_reset();
  // Publishes `changes` as one batch with the next revision and returns it; an empty list
  // publishes nothing and returns the current revision.
  std::uint64_t publish_changes(std::vector<FileChange> changes);

 private:
  std::uint64_t publish(bool reset, std::vector<FileChange> changes);

  const std::filesystem::path root_;
  async::Broadcast<ChangeBatch> batches_{kBatchCapacity};
  mutable std::mutex publish_mutex_;
  std::uint64_t revision_ = 1;  // guarded by publish_mutex_
};

}  // namespace zorvane::app::fs
