// Where a new worker's numbering continues: the last line of the event log that reads. A long log
// is scanned once for UTF-8 through a small buffer, then read from its end, so start-up does not
// hold or parse the whole log.
#include "agent_runtime/event_log.hpp"
#include "json/codec.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace zorvane::agent_runtime {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The leading bytes of `bytes` that end on a character boundary: an incomplete sequence at the
// end (at most 3 bytes) is left for the next chunk.
std::size_t complete_prefix(std::string_view bytes) {
  std::size_t end = bytes.size();
  for (std::size_t back = 0; back < 3 && end > 0; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[end - 1]);
    if (byte < 0x80) return bytes.size();
    --end;
    if (byte >= 0xC0) return end;  // the lead byte of the last sequence
  }
  return bytes.size();  // no lead byte within reach: let validation judge it
}

// Reads the whole file once, checking it is UTF-8; its size, or nothing when it is not. Throws
// IoError.
std::optional<std::uint64_t> utf8_size(int fd) {
  std::string buffer;
  std::uint64_t size = 0;
  std::size_t carried = 0;
  for (;;) {
    buffer.resize(carried + kChunk);
    const std::size_t got = util::read_some(fd, buffer.data() + carried, kChunk);
    size += got;
    const std::string_view bytes(buffer.data(), carried + got);
    if (got == 0) return utf8::is_valid(bytes) ? std::optional(size) : std::nullopt;
    const std::size_t checked = complete_prefix(bytes);
    if (!utf8::is_valid(bytes.substr(0, checked))) return std::nullopt;
    carried = bytes.size() - checked;
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(checked), bytes.end(), buffer.begin());
  }
}

// The file's lines from the last to the first (line ends as in a forward read), read backwards
// in growing chunks.
class LinesFromEnd {
 public:
  LinesFromEnd(int fd, std::uint64_t size) : fd_(fd), start_(size) {}

  // The line before those already taken, or nothing once the first was taken. Throws IoError.
  std::optional<std::string_view> previous() {
    if (done_) return std::nullopt;
    for (;;) {
      const std::size_t feed = end_ == 0 ? std::string::npos : window_.rfind('\n', end_ - 1);
      if (feed != std::string::npos || start_ == 0) {
        const std::size_t begin = feed == std::string::npos ? 0 : feed + 1;
        std::string_view line(window_.data() + begin, end_ - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (feed == std::string::npos) {
          done_ = true;
        } else {
          end_ = feed;
        }
        return line;
      }
      read_before();
    }
  }

 private:
  // Puts the bytes before the window in front of it: at least a chunk, and as many as it holds.
  void read_before() {
    const std::uint64_t want = std::max<std::uint64_t>(kChunk, window_.size());
    const auto count = static_cast<std::size_t>(std::min(start_, want));
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got = ::pread(fd_, bytes.data() + done, count - done, static_cast<off_t>(start_ - count + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw util::IoError::last_os_error();
      if (got == 0) throw util::IoError(util::IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
      done += static_cast<std::size_t>(got);
    }
    start_ -= count;
    end_ += count;
    window_.insert(0, bytes);
  }

  int fd_;
  std::uint64_t start_;  // file offset of the window's first byte
  std::string window_;
  std::size_t end_ = 0;  // the lines not yet taken end here, within the window
  bool done_ = false;
};

}  // namespace

std::uint64_t last_sequence(const std::filesystem::path& log) {
  try {
    const util::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    const std::optional<std::uint64_t> size = utf8_size(fd.get());
    if (!size) return 0;
    LinesFromEnd lines(fd.get(), *size);
    while (const std::optional<std::string_view> line = lines.previous()) {
      if (line->empty()) continue;
      try {
        return json::decode<WorkerEvent>(*line).seq;
      } catch (const json::DecodeError&) {
        // a broken line: look at the one before
      }
    }
  } catch (const error::Error&) {
  }
  return 0;
}

std::uint64_t next_sequence(const std::filesystem::path& log) {
  const std::uint64_t last = last_sequence(log);
  return last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
}

}  // namespace zorvane::agent_runtime
