// Reading the event log back for a client.
#include "agent_runtime/event_log.hpp"
#include "async/blocking.hpp"
#include "json/codec.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/error_code.hpp"
#include "util/fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zorvane::agent_runtime {

namespace {

constexpr std::size_t kReadBuffer = 8192;
// Frames gathered on the blocking side before one socket write; a longer line goes out in pieces
// of kReplayPiece read from the log as the client drains, so a client that stops reading holds
// no more than that whatever the log holds.
constexpr std::size_t kReplayBatchBytes = 64 * 1024;
constexpr std::size_t kReplayPiece = 64 * 1024;
// What a tail buffer reserves before it grows.
constexpr std::size_t kTailReserve = 4096;

[[noreturn]] void read_failed(const std::string& cause) {
  throw util::Error("failed to read worker event log: " + cause);
}

// The log's lines through an 8 KiB buffer: a line feed ends a line, a carriage return before it
// is dropped, a last line without one still counts.
class LogLines {
 public:
  explicit LogLines(util::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line, or nothing at the end. Throws IoError.
  std::optional<std::string_view> next() {
    for (;;) {
      const std::size_t end = buffer_.find('\n', start_);
      if (end != std::string::npos) return take(end, end + 1);
      if (eof_) {
        if (start_ >= buffer_.size()) return std::nullopt;
        return take(buffer_.size(), buffer_.size());
      }
      buffer_.erase(0, start_);
      offset_ += start_;
      start_ = 0;
      const std::size_t had = buffer_.size();
      buffer_.resize(had + kReadBuffer);
      const std::size_t got = util::read_some(fd_.get(), buffer_.data() + had, kReadBuffer);
      buffer_.resize(had + got);
      if (got == 0) eof_ = true;
    }
  }

  // Where in the file the line last given starts.
  std::uint64_t line_start() const { return line_start_; }

  // Lets go of the lines given so far, and of the room a long one took: a replay keeps its reader
  // while its client drains, and must not keep the longest line with it.
  void release() {
    buffer_.erase(0, start_);
    offset_ += start_;
    start_ = 0;
    if (buffer_.capacity() > 4 * kReadBuffer) std::string(buffer_).swap(buffer_);
  }

  // Reads up to `size` bytes at `offset` without moving through the lines. Throws IoError.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t size) const {
    for (;;) {
      const ssize_t got = ::pread(fd_.get(), out, size, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw util::IoError::last_os_error();
    }
  }

  // Goes back to an earlier line start, to read on from there. Throws IoError.
  void rewind(std::uint64_t offset) {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw util::IoError::last_os_error();
    buffer_.clear();
    start_ = 0;
    offset_ = offset;
    eof_ = false;
  }

 private:
  std::string_view take(std::size_t end, std::size_t next) {
    line_start_ = offset_ + start_;
    std::string_view line(buffer_.data() + start_, end - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = next;
    return line;
  }

  util::UniqueFd fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::uint64_t offset_ = 0;  // of the buffer's first byte in the file
  std::uint64_t line_start_ = 0;
  bool eof_ = false;
};

std::optional<util::UniqueFd> open_log(const std::filesystem::path& log) {
  util::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    read_failed(util::IoError::last_os_error().what());
  }
  return fd;
}

// A checked log line as an event. Throws util::Error.
WorkerEvent read_event(std::string_view line) {
  if (!utf8::is_valid(line)) read_failed("stream did not contain valid UTF-8");
  try {
    return json::decode<WorkerEvent>(line);
  } catch (const json::DecodeError& error) {
    throw util::Error(std::string("invalid worker event log: ") + error.what());
  }
}

// The next line of the log. Throws util::Error.
std::optional<std::string_view> next_line(LogLines& lines) {
  try {
    return lines.next();
  } catch (const util::IoError& error) {
    read_failed(error.what());
  }
}

// A logged line sent as it is in the log, piece by piece, instead of through a batch.
struct LineSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One pass of a replay on the blocking side: frames of events above `after`, up to a batch, and
// then possibly one line too long to batch.
struct FilterStep {
  std::string frames;
  std::optional<LineSpan> long_line;
  std::uint64_t last = 0;
  bool done = false;
  // Why the replay ends after these frames are written.
  std::optional<std::string> failure;
};

// `remaining`: how many lines are still to go out (a tail), or nothing to read to the end.
FilterStep read_filtered(LogLines& lines, std::uint64_t after, std::uint64_t last,
                         std::optional<std::uint64_t>& remaining) {
  FilterStep step{{}, std::nullopt, last, false, std::nullopt};
  try {
    while (step.frames.size() < kReplayBatchBytes) {
      if (remaining && *remaining == 0) {
        step.done = true;
        break;
      }
      const std::optional<std::string_view> line = next_line(lines);
      if (!line) {
        if (remaining) read_failed("the log became shorter while it was read");
        step.done = true;
        break;
      }
      const WorkerEvent event = read_event(*line);
      // A tail takes every line from where it starts.
      if (!remaining && event.seq <= after) continue;
      if (remaining) --*remaining;
      step.last = event.seq;
      if (line->size() > kReplayBatchBytes && is_event_line(*line, event)) {
        step.long_line = LineSpan{lines.line_start(), line->size()};
        break;
      }
      append_event_frame(step.frames, event);
    }
  } catch (const util::Error& error) {
    // The events before the bad line still go out.
    step.done = true;
    step.long_line.reset();
    step.failure = error.what();
  }
  lines.release();
  return step;
}

// Checks the whole log and leaves the reader at the first of its last `tail` lines; how many
// lines go out from there.
std::uint64_t find_tail(LogLines& lines, std::uint64_t tail) {
  std::vector<std::uint64_t> starts;
  starts.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(tail, kTailReserve)));
  std::size_t oldest = 0;  // once the ring is full
  while (const std::optional<std::string_view> line = next_line(lines)) {
    read_event(*line);
    if (tail == 0) continue;
    if (starts.size() < tail) {
      starts.push_back(lines.line_start());
    } else {
      starts[oldest] = lines.line_start();
      oldest = (oldest + 1) % starts.size();
    }
  }
  if (starts.empty()) return 0;
  try {
    lines.rewind(starts[oldest]);
  } catch (const util::IoError& error) {
    read_failed(error.what());
  }
  // The log only grows: the lines after that start are those just checked.
  return starts.size();
}

async::Task<void> write_frames(boost::asio::local::stream_protocol::socket& socket, const std::string& frames) {
  if (frames.empty()) co_return;
  auto [error, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(frames),
                                                            async::asio::as_tuple(async::asio::use_awaitable));
  (void)written;
  if (error) throw util::Error(std::string("worker socket write failed: ") + util::io_error_from(error).what());
}

// Writes a long line's frame, reading the line from the log a piece at a time as the client
// drains. Throws util::Error.
async::Task<void> write_long_line(boost::asio::local::stream_protocol::socket& socket,
                                  boost::asio::any_io_executor blocking, std::shared_ptr<LogLines> lines,
                                  LineSpan span) {
  // Named before they are awaited: g++ 12 destroys a temporary in an awaited call twice.
  const std::string prefix(kEventFramePrefix);
  const std::string suffix(kEventFrameSuffix);
  co_await write_frames(socket, prefix);
  for (std::uint64_t done = 0; done < span.length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReplayPiece, span.length - done));
    auto read = [lines, at = span.offset + done, want] {
      std::string piece(want, '\0');
      std::size_t got = 0;
      try {
        while (got < want) {
          const std::size_t count = lines->read_at(at + got, piece.data() + got, want - got);
          if (count == 0) read_failed("the log became shorter while it was read");
          got += count;
        }
      } catch (const util::IoError& error) {
        read_failed(error.what());
      }
      return piece;
    };
    const std::string piece = co_await async::run_blocking(blocking, std::move(read));
    co_await write_frames(socket, piece);
    done += want;
  }
  co_await write_frames(socket, suffix);
}

}  // namespace

async::Task<std::uint64_t> replay_events(boost::asio::local::stream_protocol::socket& socket,
                                         boost::asio::any_io_executor blocking, std::filesystem::path log,
                                         std::uint64_t after, std::optional<std::uint64_t> tail) {
  auto open = [log] { return open_log(log); };
  std::optional<util::UniqueFd> fd = co_await async::run_blocking(blocking, std::move(open));
  if (!fd) co_return after;
  auto lines = std::make_shared<LogLines>(std::move(*fd));

  // Counted down on the blocking side only, one step at a time.
  auto remaining = std::make_shared<std::optional<std::uint64_t>>();
  if (after == 0 && tail) {
    auto find = [lines, count = *tail] { return find_tail(*lines, count); };
    *remaining = co_await async::run_blocking(blocking, std::move(find));
  }
  using namespace boost::asio::experimental::awaitable_operators;
  auto next = [lines, after, remaining](std::uint64_t last) {
    return [lines, after, remaining, last] { return read_filtered(*lines, after, last, *remaining); };
  };
  FilterStep step = co_await async::run_blocking(blocking, next(after));
  while (!step.done) {
    if (step.long_line) {
      co_await write_frames(socket, step.frames);
      co_await write_long_line(socket, blocking, lines, *step.long_line);
      step = co_await async::run_blocking(blocking, next(step.last));
      continue;
    }
    // Each batch is written while the next one is read.
    auto write = write_frames(socket, step.frames);
    auto read = async::run_blocking(blocking, next(step.last));
    FilterStep following = co_await (std::move(write) && std::move(read));
    step = std::move(following);
  }
  co_await write_frames(socket, step.frames);
  if (step.failure) throw util::Error(*step.failure);
  co_return step.last;
}

}  // namespace zorvane::agent_runtime
