/*
 * Implements PtyTerminal's out-of-line members: opening a pseudo-terminal of a given size,
 * resizing it through the master, and replaying the captured output into a vt::Terminal. Also
 * defines shows(), which searches each visible row's text.
 */
#include "pty_terminal.hpp"
#include "util/fd.hpp"

#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

namespace zorvane::terminal_cli::test {

PtyTerminal::PtyTerminal(std::uint16_t rows, std::uint16_t cols) {
  int master = -1;
  int slave = -1;
  winsize size{rows, cols, 0, 0};
  char name[256] = {};
  // openpty writes the slave's path into name, which io() later passes on. The master fd is
  // wrapped in UniqueFd and handed to PtyOutput.
  if (::openpty(&master, &slave, name, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  slave_.reset(slave);
  slave_path_ = name;
  output_.emplace(util::UniqueFd(master));
}

void PtyTerminal::set_size(std::uint16_t rows, std::uint16_t cols) const {
  winsize size{rows, cols, 0, 0};
  ::ioctl(master(), TIOCSWINSZ, &size);
}

vt::Terminal PtyTerminal::replay(std::uint16_t rows, std::uint16_t cols) const {
  vt::Terminal terminal(rows, cols);
  // Everything written since the pty opened is fed in, so the replay reflects every write so far.
  terminal.feed(output());
  return terminal;
}

bool shows(const vt::Terminal& terminal, std::string_view text) {
  for (std::uint16_t row = 0; row < terminal.rows(); ++row) {
    // Returns at the first row whose text contains the target; a match spanning two rows is not
    // found.
    if (row_text(terminal, row).find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zorvane::terminal_cli::test
