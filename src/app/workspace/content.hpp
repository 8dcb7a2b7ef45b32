#pragma once

// Reading workspace files: windows of text, whole files for previews, revision tokens and image
// media types. Blocking; failures throw util::Error with the text a client sees.

#include "app/workspace/disk.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::app::workspace {

inline constexpr std::uint64_t kDefaultWindow = 262144;
inline constexpr std::uint64_t kMaxWindow = 2097152;
// The largest image previewed, of the workspace or a run.
inline constexpr std::uint64_t kImageLimit = 67108864;
inline constexpr std::string_view kImageTooLarge = "image exceeds the 64 MiB preview limit";

// "{size}-{mtime ns}-{inode}-{ctime s}-{ctime ns}": any rewrite (a new inode and ctime) changes it.
std::string metadata_revision(const struct stat& status);

// The media type of an image by its last extension (ASCII case ignored); nothing for others.
std::optional<std::string_view> image_content_type(const std::filesystem::path& path);

struct FileWindow {
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool eof = false;
  std::string content;  // lossy UTF-8
  std::string revision;
};

// A window of the open file: offset clamped to the size, at most `limit` (capped at 2 MiB; 256 KiB
// without one). A file that ends early fails rather than answering short.
FileWindow read_window(const OpenFile& file, std::uint64_t offset, std::optional<std::uint64_t> limit);

// Exactly `length` bytes of the open file from `offset` into `out`: "failed to fill whole buffer"
// when it ends before.
void read_exactly_at(const OpenFile& file, char* out, std::size_t length, std::uint64_t offset);

// The whole open file when it is at most `limit` bytes; `too_large` otherwise.
std::string read_whole(const OpenFile& file, std::uint64_t limit, const std::string& too_large);

}  // namespace zorvane::app::workspace
