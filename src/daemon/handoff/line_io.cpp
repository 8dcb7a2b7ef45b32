/*
 * Frames handoff messages as newline-ended lines on a blocking socket. read_line peeks at up to 64
 * KiB of queued bytes and receives only up to and including the newline, so anything after the
 * line, such as a descriptor message, stays queued. It enforces the 16 MiB limit before consuming
 * and checks UTF-8 once the line is whole. write_line loops until every byte is sent.
 * set_io_timeouts makes these blocking calls fail instead of waiting forever.
 */
#include "daemon/handoff/line_io.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/whitespace.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace zorvane::daemon::handoff {

namespace {

constexpr std::size_t kPeekSize = 64 * 1024;

std::size_t receive(int fd, char* buffer, std::size_t size, int flags) {
  for (;;) {
    const ssize_t count = ::recv(fd, buffer, size, flags);
    // Zero means end of stream; callers turn it into stream_closed().
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    throw util::IoError::last_os_error();
  }
}

[[noreturn]] void stream_closed() {
  throw util::IoError(util::IoErrorKind::UnexpectedEof, "daemon replacement stream closed");
}

[[noreturn]] void too_large() {
  throw util::IoError(util::IoErrorKind::InvalidData, "daemon replacement manifest is too large");
}

}  // namespace

void set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // Example: 1500 ms gives tv_sec 1 and tv_usec 500000.
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
    throw util::IoError::last_os_error();
  }
}

std::string read_line(int fd) {
  // Peek at what is queued, then take exactly up to the newline: as if read a byte at a time,
  // without a system call per byte.
  std::string line;
  std::string buffer(kPeekSize, '\0');
  for (;;) {
    const std::size_t peeked = receive(fd, buffer.data(), buffer.size(), MSG_PEEK);
    if (peeked == 0) stream_closed();
    const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(peeked);
    const auto newline = std::find(buffer.begin(), end, '\n');
    const std::size_t content = static_cast<std::size_t>(newline - buffer.begin());
    // Checked before anything is consumed, counting only bytes before the newline: with 16 MiB
    // minus 10 bytes already read, a newline 20 bytes in still fails.
    if (line.size() + content > kMaxLineBytes) too_large();
    // Without a newline, everything peeked is taken and the loop peeks again; with one, exactly
    // through the newline.
    const std::size_t wanted = newline == end ? peeked : content + 1;
    // recv may return fewer bytes than peeked; the rest is found by the next peek, and the loop
    // ends only once the last byte appended is the newline.
    const std::size_t taken = receive(fd, buffer.data(), wanted, 0);
    if (taken == 0) stream_closed();
    line.append(buffer.data(), taken);
    if (!line.empty() && line.back() == '\n') break;
  }
  if (!utf8::is_valid(line)) {
    throw util::IoError(util::IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  }
  return line;
}

std::string_view trim_line(std::string_view line) { return util::trim_unicode_end(line); }

void expect_line(int fd, std::string_view expected, const char* failure) {
  const std::string line = read_line(fd);
  // Only the end is trimmed, so "OK\r\n" matches "OK" but " OK" does not.
  if (trim_line(line) != expected) throw util::IoError(util::IoErrorKind::Other, failure);
}

void write_line(int fd, std::string_view text) {
  std::string data(text);
  data.push_back('\n');
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t count = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw util::IoError::last_os_error();
    }
    // A partial send advances the offset, and the remainder goes out on the next pass.
    sent += static_cast<std::size_t>(count);
  }
}

}  // namespace zorvane::daemon::handoff
