#pragma once

#include "workspace/recording_format.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace zorvane::workspace {

// True for the names a recording leaves out wherever they stand, with everything below them:
// ".git", ".venv", "__pycache__", "node_modules", ".pytest_cache" and names ending in ".pyc".
bool excluded_name(std::string_view name);

struct ScanOptions {
  std::filesystem::path source_dir;
  std::filesystem::path blob_dir;
  // Relative paths (as recorded) left out besides the excluded names: the recorder's own events
  // file and blob folder when they lie inside the source folder.
  std::string skip_file;
  std::string skip_dir;
};

// What identifies a file's content without reading it: its inode, size, mode and times. A write
// always moves the change time, which no one can set back.
struct ContentKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  json::Uint128 mtime_ns = 0;
  json::Uint128 ctime_ns = 0;
  bool operator==(const ContentKey&) const = default;
};

struct CachedDigest {
  ContentKey key;
  std::string sha256;
};

// The digests of files a scan read and stored as blobs, by recorded path: a later scan takes the
// digest of a file whose key has not moved instead of reading it again.
struct DigestCache {
  std::unordered_map<std::string, CachedDigest> files;
  // A file changed this shortly before it was read is read again next time: the kernel stamps
  // times from a clock that advances in ticks, so a second write within the same tick could
  // leave the key as it was. Times with no sub-second part come from a coarse file system and
  // need the longer margin.
  std::chrono::nanoseconds margin = std::chrono::milliseconds(100);
  std::chrono::nanoseconds coarse_margin = std::chrono::seconds(3);
};

// Every regular file below the source folder with its state; contents up to kMaxBlobBytes are
// hashed and stored as blobs. Walks through descriptors opened without following links, so a
// link or FIFO swapped in after an entry was looked at is neither followed nor waited on.
// Files that cannot be read are left out. The error "failed to read workspace dir '{}': {}" when
// any folder cannot be listed.
// With `cache`, files whose key matches a cached one are not read, and once the scan succeeds
// the cache holds what this scan saw.
std::optional<std::string> scan_dir(const ScanOptions& options, FileStates& out, DigestCache* cache = nullptr);

// The relative path of `inner` inside `outer`, joined with "/", when it lies strictly inside.
std::optional<std::string> relative_inside(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace zorvane::workspace
