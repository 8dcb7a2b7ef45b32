#include "app/fs/service.hpp"

#include <utility>

namespace zorvane::app::fs {

FileService::FileService(std::filesystem::path root) : root_(std::move(root)) {}

std::uint64_t FileService::revision() const {
  std::lock_guard lock(publish_mutex_);
  return revision_;
}

std::uint64_t FileService::publish_reset() { return publish(true, {}); }

std::uint64_t FileService::publish_changes(std::vector<FileChange> changes) {
  if (changes.empty()) return revision();
  return publish(false, std::move(changes));
}

std::uint64_t FileService::publish(bool reset, std::vector<FileChange> changes) {
  // The broadcast's own lock nests inside this one and is a leaf: sending never waits.
  std::lock_guard lock(publish_mutex_);
  const std::uint64_t revision = ++revision_;
  batches_.send(ChangeBatch{.revision = revision, .reset = reset, .changes = std::move(changes)});
  return revision;
}

}  // namespace zorvane::app::fs
