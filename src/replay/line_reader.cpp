/*
 * Serves lines from a descriptor through a buffer that grows by reads of at most 64 KiB. start_
 * marks the first unread byte, and remaining_ counts the bytes still allowed under the byte limit.
 * next looks for a line feed in what is buffered and calls fill only when none is found. fill
 * drops the consumed front of the buffer before appending new bytes.
 */
#include "replay/line_reader.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

namespace zorvane::replay {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

FileLineReader::FileLineReader(const std::filesystem::path& path, std::uint64_t byte_limit) : remaining_(byte_limit) {
  // Never through a link at the file, and never waiting on a FIFO planted in its place.
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd_) {
    throw util::IoError::last_os_error();
  }
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) throw util::IoError::last_os_error();
  // The check runs on the opened descriptor, so a directory or device is turned away before any
  // read.
  if (!S_ISREG(info.st_mode)) throw util::IoError(util::IoErrorKind::InvalidInput, "not a regular file");
}

FileLineReader::FileLineReader(util::UniqueFd fd, std::uint64_t byte_limit)
    : fd_(std::move(fd)), remaining_(byte_limit) {}

// Once the limit is spent or a read returns nothing, eof_ latches and fill makes no further reads.
// With a limit of 100000 bytes, fill reads at most 65536 bytes and then at most 34464.
bool FileLineReader::fill() {
  if (eof_ || remaining_ == 0) {
    eof_ = true;
    return false;
  }
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t want = remaining_ < kChunk ? static_cast<std::size_t>(remaining_) : kChunk;
  const std::size_t old = buffer_.size();
  buffer_.resize(old + want);
  const std::size_t got = util::read_some(fd_.get(), buffer_.data() + old, want);
  // Shrinks the buffer back to the bytes that actually arrived.
  buffer_.resize(old + got);
  remaining_ -= got;
  if (got == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

bool FileLineReader::next(std::string& line) {
  // searched skips bytes already known to hold no line feed, so a long line is not rescanned after
  // each fill.
  std::size_t searched = start_;
  for (;;) {
    const char* base = buffer_.data();
    const void* found = std::memchr(base + searched, '\n', buffer_.size() - searched);
    if (found) {
      const std::size_t end = static_cast<const char*>(found) - base;
      std::size_t stop = end;
      // A carriage return is stripped only when it lies inside the line, so "\r\n" alone gives an
      // empty line.
      if (stop > start_ && buffer_[stop - 1] == '\r') --stop;
      line.assign(base + start_, stop - start_);
      start_ = end + 1;
      return true;
    }
    // The count of bytes already searched, measured from the front, where fill() puts the unread
    // rest.
    searched = buffer_.size() - start_;
    if (!fill()) {
      // Unterminated bytes at the end form a last line. Nothing left means the end.
      if (start_ >= buffer_.size()) {
        return false;
      }
      line.assign(buffer_.data() + start_, buffer_.size() - start_);
      start_ = buffer_.size();
      return true;
    }
    // fill() moved the unread rest to the front.
  }
}

}  // namespace zorvane::replay
