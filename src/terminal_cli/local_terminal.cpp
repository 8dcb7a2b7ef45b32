/*
 * Wraps the user's terminal for an attach session: checks that input and output are terminals,
 * reads the window size, writes output fully even to a non-blocking descriptor, and holds raw mode
 * and the alternate screen in a guard whose destructor writes kLeaveScreen and puts the saved mode
 * back.
 */
#include "terminal_cli/local_terminal.hpp"

#include "util/error.hpp"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace zorvane::terminal_cli {

namespace {

constexpr std::string_view kNotInteractive = "terminal attach requires an interactive stdin and stdout";

std::optional<TerminalSize> window_size(int fd) {
  winsize size{};
  // A descriptor that is not a terminal, whose size query fails or that reports a zero side yields
  // nothing, so the caller tries the next one.
  if (::isatty(fd) != 1 || ::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
    return std::nullopt;
  }
  return TerminalSize{size.ws_row, size.ws_col};
}

}  // namespace

void require_interactive(const TerminalIo& io) {
  if (::isatty(io.input_fd) != 1 || ::isatty(io.output_fd) != 1) throw util::Error(std::string(kNotInteractive));
}

void require_not_nested() {
  // Only presence is tested: a set but empty variable still refuses.
  if (std::getenv("ZORVANE_TERMINAL_RUNTIME_ID") != nullptr) {
    throw util::Error(
        "nested Zorvane terminals are disabled; detach with Ctrl+B D before starting or attaching to another "
        "terminal");
  }
}

TerminalSize local_terminal_size(const TerminalIo& io) {
  if (auto size = window_size(io.output_fd)) return *size;
  if (auto size = window_size(io.input_fd)) return *size;
  return TerminalSize{};
}

TerminalSize terminal_pty_size(const TerminalIo& io) {
  TerminalSize size = local_terminal_size(io);
  size.rows = std::max<std::uint16_t>(size.rows, 1);
  size.cols = std::max<std::uint16_t>(size.cols, 1);
  return size;
}

void write_output(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    // A write that takes zero bytes would loop forever, so it is an error.
    if (written == 0) throw util::IoError(util::IoErrorKind::WriteZero, "failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw util::IoError::last_os_error();
    // Someone else made the terminal non-blocking: wait until it takes bytes again.
    pollfd wait{fd, POLLOUT, 0};
    if (::poll(&wait, 1, -1) < 0 && errno != EINTR) throw util::IoError::last_os_error();
  }
}

TerminalModeGuard TerminalModeGuard::enter(const TerminalIo& io) {
  if (::isatty(io.input_fd) != 1 || ::isatty(io.output_fd) != 1) throw util::Error(std::string(kNotInteractive));
  termios saved{};
  if (::tcgetattr(io.input_fd, &saved) != 0) {
    throw util::Error("failed to read local terminal mode: " + util::os_error_text(errno));
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  // Reads then return as soon as one byte is there, with no inter-byte timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSAFLUSH drops input typed before the switch.
  if (::tcsetattr(io.input_fd, TCSAFLUSH, &raw) != 0) {
    throw util::Error("failed to enter raw terminal mode: " + util::os_error_text(errno));
  }
  try {
    write_output(io.output_fd, kEnterScreen);
  } catch (const util::IoError& error) {
    ::tcsetattr(io.input_fd, TCSANOW, &saved);
    throw util::Error(std::string("failed to enter terminal screen: ") + error.what());
  }
  return TerminalModeGuard(io.input_fd, io.output_fd, saved);
}

TerminalModeGuard::~TerminalModeGuard() {
  // A moved-from guard holds no saved mode and does nothing, so only one guard restores the
  // terminal.
  if (!saved_) return;
  try {
    write_output(output_fd_, kLeaveScreen);
  } catch (const util::IoError&) {
    // The mode is restored all the same.
  }
  ::tcsetattr(input_fd_, TCSANOW, &*saved_);
}

}  // namespace zorvane::terminal_cli
