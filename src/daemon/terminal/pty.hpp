#pragma once

#include "util/fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvane::daemon::terminal {

// The size of a pseudo-terminal's window. The pixel sizes are always 0 here.
struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;

  friend bool operator==(const PtySize&, const PtySize&) = default;
};

// A size with rows and columns raised from 0 to 1 and no pixel sizes: what a PTY accepts.
PtySize pty_size(std::uint16_t rows, std::uint16_t cols);

// Both sides of a freshly opened pseudo-terminal, each close-on-exec.
struct PtyPair {
  util::UniqueFd master;
  util::UniqueFd slave;
};

// Opens a PTY pair with the given window size. Throws util::IoError.
PtyPair open_pty(const PtySize& size);

// The master side that a terminal keeps for as long as it lives. It is built from a freshly
// opened PTY or from a master descriptor received from another daemon.
class PtyMaster {
 public:
  explicit PtyMaster(util::UniqueFd fd) : fd_(std::move(fd)) {}

  // The descriptor, or -1 when there is none.
  int raw_fd() const { return fd_.get(); }

  // Sets the window size (TIOCSWINSZ). Throws util::IoError.
  void resize(const PtySize& size) const;
  // Reads the window size (TIOCGWINSZ). Throws util::IoError.
  PtySize size() const;
  // The PTY's foreground process group, when it has one.
  std::optional<pid_t> foreground_process_group() const;

 private:
  util::UniqueFd fd_;
};

// Writes to a non-blocking PTY master what it takes now and drops that from `data`: the rest stays
// when the program's input is full. True when all was written. Throws util::IoError.
bool write_available(int fd, std::string_view& data);
// Writes all of `data` to a non-blocking PTY master, waiting for room as a blocking write would.
// Throws util::IoError.
void write_waiting(int fd, std::string_view data);

// A close-on-exec duplicate of a descriptor (lowest free number). Throws util::Error
// "failed to duplicate terminal descriptor: {}".
util::UniqueFd duplicate_file(int fd);

}  // namespace zorvane::daemon::terminal
