#include "async/folder_entry_watch.hpp"

#include <boost/asio/as_tuple.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace zorvane::async {

namespace {

// Writes without a close (a log appended to) are left out: only a finished write counts.
constexpr std::uint32_t kEntryChanges = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
// The folder itself went, or the kernel's queue overflowed: the watch sees nothing more.
constexpr std::uint32_t kWatchEnded = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;

enum class Seen { Nothing, Entry, End };

// Goes through the records one read gave, as the kernel lays them out.
Seen scan(const char* records, std::size_t size, const std::string& name) {
  Seen seen = Seen::Nothing;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event header;
    std::memcpy(&header, records + at, sizeof header);
    const char* record_name = records + at + sizeof header;
    at += sizeof header + header.len;
    if (at > size) break;
    if (header.mask & kWatchEnded) return Seen::End;
    if (header.len > 0 && ::strnlen(record_name, header.len) == name.size() &&
        std::memcmp(record_name, name.data(), name.size()) == 0) {
      seen = Seen::Entry;
    }
  }
  return seen;
}

}  // namespace

std::optional<FolderEntryWatch> FolderEntryWatch::open(asio::any_io_executor executor,
                                                       const std::filesystem::path& folder, std::string name) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (::inotify_add_watch(fd, folder.c_str(), kEntryChanges | IN_ONLYDIR | IN_EXCL_UNLINK) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FolderEntryWatch(asio::posix::stream_descriptor(std::move(executor), fd), std::move(name));
}

Task<void> FolderEntryWatch::changed() {
  // Room for the longest record (a name of NAME_MAX bytes) several times over.
  std::array<char, 4096> records;
  while (!ended_) {
    // A read error leaves the watch unable to tell, as an overflow does.
    auto [error, size] =
        co_await descriptor_.async_read_some(asio::buffer(records), asio::as_tuple(asio::use_awaitable));
    const Seen seen = error ? Seen::End : scan(records.data(), size, name_);
    if (seen == Seen::End) ended_ = true;
    if (seen != Seen::Nothing) co_return;
  }
}

}  // namespace zorvane::async
