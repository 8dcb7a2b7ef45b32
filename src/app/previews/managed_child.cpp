/*
 * Runs a preview's dev server with its output sent to a pipe that a detached pump thread copies
 * into a capped log file. spawn builds the log, the pipe and the child, then starts the pump. The
 * handle and the thread share one Pump through a shared_ptr, so the pump stays alive after the
 * handle is gone. stop takes the child out under the lock once, ends its process group and then
 * waits, bounded, for the pump to report that the pipe closed. log_tail opens the log file on its
 * own and takes no lock.
 */
#include "app/previews/managed_child.hpp"

#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace zorvane::app::previews {

// Copies the child's output to the log until every writer has closed the pipe.
struct ManagedChild::Pump {
  std::mutex mutex;
  std::condition_variable ended_cv;
  // Set only after the read loop exits, that is once every writer has closed the pipe or a read
  // fails.
  bool ended = false;  // guarded by mutex

  void run(util::UniqueFd from, util::UniqueFd log) {
    std::array<char, 65536> piece;
    std::string recent;  // the last kLogKept bytes written
    // Bytes in the log file since its last cut; this is what gets compared with kLogCap.
    std::uint64_t written = 0;
    for (;;) {
      const ssize_t got = ::read(from.get(), piece.data(), piece.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
      // Worked case: the log holds 8 MiB minus 10 bytes and 20 more arrive. The 20 bytes go into
      // recent, recent is trimmed to 64 KiB, and the log is rewritten with only that. written then
      // becomes 64 KiB, which leaves almost 8 MiB before the next cut.
      if (written + bytes.size() > kLogCap) {
        // Starts the log again with what came last, so the file stays small and its end true.
        recent.append(bytes);
        if (recent.size() > kLogKept) recent.erase(0, recent.size() - kLogKept);
        // If the truncate or the seek fails, the piece is kept only in recent and written is
        // unchanged, so the next read tries the cut again.
        if (::ftruncate(log.get(), 0) != 0 || ::lseek(log.get(), 0, SEEK_SET) != 0) continue;
        written = write_some(log.get(), recent);
        continue;
      }
      written += write_some(log.get(), bytes);
      recent.append(bytes);
      // recent may grow to twice kLogKept before it is trimmed, so it is not erased on every small
      // read.
      if (recent.size() > 2 * kLogKept) recent.erase(0, recent.size() - kLogKept);
    }
    std::lock_guard lock(mutex);
    ended = true;
    ended_cv.notify_all();
  }

  // Writes what it can; a full disk loses output, never the pump.
  static std::uint64_t write_some(int fd, std::string_view bytes) {
    std::uint64_t done = 0;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return done;
  }

  void wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    ended_cv.wait_for(lock, limit, [this] { return ended; });
  }
};

ManagedChild::ManagedChild(std::filesystem::path log_path, util::Child child, std::shared_ptr<Pump> pump)
    : log_path_(std::move(log_path)), process_group_(child.pid()), pump_(std::move(pump)), child_(std::move(child)) {}

ManagedChild::~ManagedChild() { stop(std::chrono::milliseconds(500)); }

std::shared_ptr<ManagedChild> ManagedChild::spawn(util::Command command, std::filesystem::path log_path) {
  const std::filesystem::path folder = log_path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      throw util::Error("failed to create preview log directory '" + utf8::lossy_path(folder) +
                        "': " + util::os_error_text(ec.value()));
    }
  }
  // O_NOFOLLOW refuses to open a symbolic link that sits at the log path.
  util::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!log) {
    throw util::Error("failed to open preview log '" + utf8::lossy_path(log_path) + "': " + util::os_error_text(errno));
  }
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw util::Error("failed to start preview process: " + util::os_error_text(errno));
  }
  util::UniqueFd reader(ends[0]);
  util::UniqueFd writer(ends[1]);
  command.set_stdout(util::Stdio::fd(writer.get()))
      .set_stderr(util::Stdio::fd(writer.get()))
      .new_process_group()
      .kill_on_drop(util::KillOnDrop::Group);
  std::optional<util::Child> child;
  try {
    child.emplace(command.spawn());
  } catch (const util::Error& e) {
    throw util::Error(std::string("failed to start preview process: ") + e.what());
  }
  // Only the child's copies stay open: the pump ends when the last process writing has ended.
  writer.reset();
  auto pump = std::make_shared<Pump>();
  // The thread owns the read end and the log descriptor, so both close when run returns.
  std::thread([pump, reader = std::move(reader), log = std::move(log)]() mutable {
    pump->run(std::move(reader), std::move(log));
  }).detach();
  return std::shared_ptr<ManagedChild>(new ManagedChild(std::move(log_path), std::move(*child), pump));
}

std::optional<util::ExitStatus> ManagedChild::try_wait() {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->ended_status();
}

std::string ManagedChild::log_tail(std::uint64_t max_bytes) const {
  util::UniqueFd file(::open(log_path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0) return {};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Example: with a 100-byte log and max_bytes 30, reading starts at offset 70.
  const std::uint64_t from = size > max_bytes ? size - max_bytes : 0;
  if (::lseek(file.get(), static_cast<off_t>(from), SEEK_SET) < 0) return {};
  std::string bytes;
  std::array<char, 65536> piece;
  while (bytes.size() < size - from) {
    const ssize_t got = ::read(file.get(), piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    bytes.append(piece.data(), static_cast<std::size_t>(got));
  }
  // The last read can return more than was asked for if the file grew after fstat, so the excess
  // at the front is dropped.
  if (bytes.size() > max_bytes) bytes.erase(0, bytes.size() - max_bytes);
  return utf8::lossy(bytes);
}

void ManagedChild::stop(std::chrono::milliseconds grace) {
  std::optional<util::Child> child;
  {
    std::lock_guard lock(mutex_);
    if (!child_) return;
    // Moving from an optional leaves it engaged, so the reset is what makes later calls, and
    // try_wait, find it empty.
    child = std::move(child_);
    child_.reset();
  }
  // The group is ended outside the lock, so try_wait is not blocked for the whole grace period.
  try {
    child->end_with_group(grace);
  } catch (const util::Error&) {
    child->kill_and_reap();
  }
  // Bounded at one second, so stop returns even if a process in the group still holds the pipe
  // open.
  pump_->wait_ended(std::chrono::seconds(1));
}

}  // namespace zorvane::app::previews
