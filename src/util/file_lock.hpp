#pragma once

#include "util/fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace zorvane::util {

// An exclusive advisory lock (flock) on a lock file, held from lock() until unlock() or
// destruction. Lock files are never removed: removing one would let two holders lock two
// different files. Not for sharing between threads of one process as a mutex: flock locks belong
// to the open file, so each holder opens its own FileLock.
class FileLock {
 public:
  // Opens the lock file for reading and writing, creating it with `mode` (less the creation mask)
  // when missing, never truncating it and never following a symbolic link at its last component.
  // Throws IoError.
  static FileLock open(const std::filesystem::path& path, mode_t mode = 0666);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  // Closing the file releases the lock; errors are ignored.
  ~FileLock() = default;

  // Waits as long as another holder keeps the lock. Throws IoError.
  void lock();
  // Takes the lock when nobody holds it; false when someone does. Throws IoError.
  bool try_lock();
  // Tries first; when the lock is busy calls `on_wait` once (to say why nothing happens) and then
  // waits. Throws IoError.
  void lock_or_wait(const std::function<void()>& on_wait);
  // Releases the lock, reporting a failure. Throws IoError.
  void unlock();

  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace zorvane::util
