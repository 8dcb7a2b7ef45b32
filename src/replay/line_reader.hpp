#pragma once

#include "util/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace zorvane::replay {

// Reads a file line by line through a buffer. Lines end at a line feed, which is not part of
// the line, and so is a carriage return before it; the last line may lack the line feed.
// With a byte limit the file ends after that many bytes, even inside a line.
class FileLineReader {
 public:
  // Opens the regular file at `path`, not following a link there. Throws util::IoError when it
  // cannot be opened ("Too many levels of symbolic links" for a link) or is no regular file.
  explicit FileLineReader(const std::filesystem::path& path,
                          std::uint64_t byte_limit = std::numeric_limits<std::uint64_t>::max());
  // Reads a file the caller opened.
  explicit FileLineReader(util::UniqueFd fd, std::uint64_t byte_limit = std::numeric_limits<std::uint64_t>::max());

  // The next line into `line`; false at the end. Throws util::IoError when reading fails.
  bool next(std::string& line);

 private:
  bool fill();

  util::UniqueFd fd_;
  std::uint64_t remaining_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

// The text of a line that is not UTF-8, as the line readers report it.
inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace zorvane::replay
