/*
 * Opens and controls pseudo-terminals. open_pty creates a master and slave pair with a window
 * size, and PtyMaster resizes and queries the master it owns. write_available and write_waiting
 * push input into a non-blocking master. Every descriptor created here is close-on-exec.
 */
#include "daemon/terminal/pty.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace zorvane::daemon::terminal {

PtySize pty_size(std::uint16_t rows, std::uint16_t cols) {
  // For example, 0 rows by 0 columns becomes 1 by 1, and the pixel sizes are set to 0.
  return PtySize{std::max<std::uint16_t>(rows, 1), std::max<std::uint16_t>(cols, 1), 0, 0};
}

namespace {

winsize to_winsize(const PtySize& size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  return ws;
}

}  // namespace

PtyPair open_pty(const PtySize& size) {
  // Opened close-on-exec from the start: other threads of the daemon may start programs at
  // any moment, and those must not inherit a terminal's master or slave.
  util::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) {
    throw util::IoError::last_os_error();
  }
  // grantpt and unlockpt must both succeed before the slave can be opened by its name.
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    throw util::IoError::last_os_error();
  }
  char name[PATH_MAX];
  // ptsname_r returns the error number itself rather than setting errno, hence from_errno here.
  if (const int error = ::ptsname_r(master.get(), name, sizeof name); error != 0) {
    throw util::IoError::from_errno(error);
  }
  // O_NOCTTY stops the slave from becoming the daemon's controlling terminal.
  util::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    throw util::IoError::last_os_error();
  }
  const winsize ws = to_winsize(size);
  // The size is set before the pair is returned, so the program started on the slave sees it from
  // the first read.
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) {
    throw util::IoError::last_os_error();
  }
  return PtyPair{std::move(master), std::move(slave)};
}

void PtyMaster::resize(const PtySize& size) const {
  const winsize ws = to_winsize(size);
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) {
    throw util::IoError::last_os_error();
  }
}

PtySize PtyMaster::size() const {
  winsize ws{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) {
    throw util::IoError::last_os_error();
  }
  return PtySize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

std::optional<pid_t> PtyMaster::foreground_process_group() const {
  const pid_t group = ::tcgetpgrp(fd_.get());
  // tcgetpgrp gives -1 on failure; only a positive id is reported as a group.
  if (group > 0) {
    return group;
  }
  return std::nullopt;
}

bool write_available(int fd, std::string_view& data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    // EINTR retries the write. A full program input returns false, with `data` left holding the
    // unwritten rest.
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      throw util::IoError::last_os_error();
    }
    // A write of zero bytes would make no progress, so it is turned into an error instead of
    // looping.
    if (written == 0) throw util::IoError(util::IoErrorKind::WriteZero, "write zero");
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void write_waiting(int fd, std::string_view data) {
  while (!write_available(fd, data)) {
    pollfd room{fd, POLLOUT, 0};
    // poll waits with no timeout until the master has room. An interrupted poll just loops back to
    // try writing again.
    if (::poll(&room, 1, -1) < 0 && errno != EINTR) throw util::IoError::last_os_error();
  }
}

util::UniqueFd duplicate_file(int fd) {
  // F_DUPFD_CLOEXEC with 0 takes the lowest free number and sets close-on-exec in the same call.
  util::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    throw util::Error("failed to duplicate terminal descriptor: " + util::os_error_text(errno));
  }
  return copy;
}

}  // namespace zorvane::daemon::terminal
