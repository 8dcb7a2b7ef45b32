/*
 * Reads files that are already open through pread at explicit offsets. It gives a bounded window
 * decoded as lossy UTF-8, or a whole file under a size cap; both build on one exact-length read.
 * Size and revision come from the stat taken at open, so a file that shrinks afterwards fails the
 * read instead of yielding fewer bytes.
 */
#include "app/workspace/content.hpp"

#include "ascii/ascii.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zorvane::app::workspace {

std::string metadata_revision(const struct stat& status) {
  // std::to_string has no overload for a 128-bit integer, so the digits are built by hand, least
  // significant first: 1234 yields "4", "34", "234", then "1234". The do-while still yields "0"
  // for zero.
  unsigned __int128 nanos = util::modified_ns(status);
  std::string mtime;
  do {
    mtime.insert(mtime.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
    nanos /= 10;
  } while (nanos != 0);
  return std::to_string(static_cast<std::uint64_t>(status.st_size)) + "-" + mtime + "-" +
         std::to_string(static_cast<std::uint64_t>(status.st_ino)) + "-" +
         std::to_string(static_cast<std::int64_t>(status.st_ctim.tv_sec)) + "-" +
         std::to_string(static_cast<std::int64_t>(status.st_ctim.tv_nsec));
}

std::optional<std::string_view> image_content_type(const std::filesystem::path& path) {
  const std::string name = utf8::lossy(path.filename().native());
  // Only the last dot counts: "a.tar.PNG" gives "png", and a name without a dot has no type.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string extension = ascii::to_lower(name.substr(dot + 1));
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  if (extension == "bmp") return "image/bmp";
  if (extension == "ico") return "image/x-icon";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "avif") return "image/avif";
  return std::nullopt;
}

void read_exactly_at(const OpenFile& file, char* out, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so the loop resumes at offset + done; EINTR is
    // simply retried.
    const ssize_t got = ::pread(file.fd.get(), out + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw util::Error(util::IoError::last_os_error().what());
    }
    // Zero means the file ended before `length` bytes, as when it was truncated after its stat.
    if (got == 0) throw util::Error("failed to fill whole buffer");
    done += static_cast<std::size_t>(got);
  }
}

FileWindow read_window(const OpenFile& file, std::uint64_t offset, std::optional<std::uint64_t> limit) {
  FileWindow window;
  window.size = static_cast<std::uint64_t>(file.status.st_size);
  window.revision = metadata_revision(file.status);
  // Example: size 1000 with offset 1200 clamps to 1000, giving length 0, no read and eof true. On
  // a 3000000-byte file at offset 0 with limit 5242880, the cap is 2097152, so that many bytes are
  // read and eof is false.
  window.offset = std::min(offset, window.size);
  const std::uint64_t cap = limit ? std::min(*limit, kMaxWindow) : kDefaultWindow;
  window.length = std::min(window.size - window.offset, cap);
  std::string bytes(window.length, '\0');
  if (window.length > 0) read_exactly_at(file, bytes.data(), bytes.size(), window.offset);
  // Text that is already well-formed, nearly all of it, is kept as read instead of copied.
  window.content = utf8::is_valid(bytes) ? std::move(bytes) : utf8::lossy(bytes);
  window.eof = window.offset + window.length >= window.size;
  return window;
}

std::string read_whole(const OpenFile& file, std::uint64_t limit, const std::string& too_large) {
  const auto size = static_cast<std::uint64_t>(file.status.st_size);
  if (size > limit) throw util::Error(too_large);
  std::string bytes(size, '\0');
  read_exactly_at(file, bytes.data(), bytes.size(), 0);
  return bytes;
}

}  // namespace zorvane::app::workspace
