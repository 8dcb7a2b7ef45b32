#pragma once

#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace zorvane::terminal_cli {

// The user's terminal as an attach session uses it. The defaults are the process's own
// terminal; tests put a pseudo-terminal in their place.
struct TerminalIo {
  // Its mode is saved, set raw and restored; never read.
  int input_fd = STDIN_FILENO;
  // Everything is drawn here.
  int output_fd = STDOUT_FILENO;
  // Opened for the keystrokes, so that standard input is left alone.
  std::filesystem::path keyboard = "/dev/tty";
};

struct TerminalSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// Throws util::Error "terminal attach requires an interactive stdin and stdout" unless both
// are terminals.
void require_interactive(const TerminalIo& io = {});

// Throws util::Error when this process runs inside one of the daemon's terminals
// (ZORVANE_TERMINAL_RUNTIME_ID is set, even empty).
void require_not_nested();

// The output's window size, else the input's; a size with a zero in it does not count; else
// 24 by 80.
TerminalSize local_terminal_size(const TerminalIo& io = {});
// The size to give a daemon terminal: the local size, each side at least 1.
TerminalSize terminal_pty_size(const TerminalIo& io = {});

// Writes all bytes, waiting while the descriptor is non-blocking and full. Throws util::IoError.
void write_output(int fd, std::string_view bytes);

// Raw mode and the alternate screen for the life of the value; the terminal is restored when it
// goes, whatever happened in between.
class TerminalModeGuard {
 public:
  // Alternate screen, clear, home, hidden cursor.
  static constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[2J\x1b[H\x1b[?25l";
  // Mouse reporting and bracketed paste off, cursor shown, attributes reset, alternate screen left.
  static constexpr std::string_view kLeaveScreen =
      "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?25h\x1b[0m\x1b[?1049l";

  // Throws util::Error: "terminal attach requires an interactive stdin and stdout",
  // "failed to read local terminal mode: {}", "failed to enter raw terminal mode: {}",
  // "failed to enter terminal screen: {}" (the saved mode is back in place then).
  static TerminalModeGuard enter(const TerminalIo& io);

  TerminalModeGuard(TerminalModeGuard&& other) noexcept : saved_(std::exchange(other.saved_, std::nullopt)) {
    input_fd_ = other.input_fd_;
    output_fd_ = other.output_fd_;
  }
  TerminalModeGuard& operator=(TerminalModeGuard&&) = delete;
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;
  ~TerminalModeGuard();

 private:
  TerminalModeGuard(int input_fd, int output_fd, const termios& saved)
      : input_fd_(input_fd), output_fd_(output_fd), saved_(saved) {}

  int input_fd_;
  int output_fd_;
  std::optional<termios> saved_;
};

}  // namespace zorvane::terminal_cli
