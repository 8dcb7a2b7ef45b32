#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

#include "pty_terminal.hpp"
#include "util/fd.hpp"

namespace zorvane::terminal_cli::test {

PtyTerminal::PtyTerminal(std::uint16_t rows, std::uint16_t cols) {
  int master = -1;
  int slave = -1;
  winsize size{rows, cols, 0, 0};
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  master_.reset(master);
  slave_.reset(slave);
  slave_path_ = name;
  reader_ = std::thread([this] {
    char buffer[65536];
    while (!stop_) {
      pollfd entry{master_.get(), POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const ssize_t count = ::read(master_.get(), buffer, sizeof buffer);
      if (count <= 0) {
        // EIO while no slave is open: keep polling until stopped.
        ::usleep(5000);
        continue;
      }
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(count));
    }
  });
}

PtyTerminal::~PtyTerminal() {
  stop_ = true;
  reader_.join();
}

void PtyTerminal::type(std::string_view bytes) const { util::write_all(master_.get(), bytes); }

void PtyTerminal::set_size(std::uint16_t rows, std::uint16_t cols) const {
  winsize size{rows, cols, 0, 0};
  ::ioctl(master_.get(), TIOCSWINSZ, &size);
}

std::string PtyTerminal::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string PtyTerminal::output_since(std::size_t from) const {
  std::lock_guard lock(mutex_);
  return from < output_.size() ? output_.substr(from) : std::string();
}

vt::Terminal PtyTerminal::replay(std::uint16_t rows, std::uint16_t cols) const {
  vt::Terminal terminal(rows, cols);
  terminal.feed(output());
  return terminal;
}

bool PtyTerminal::wait_for(const std::function<bool(const std::string&)>& predicate,
                           std::chrono::milliseconds timeout) const {
  return eventually([&] { return predicate(output()); }, timeout);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string row_text(const vt::Terminal& terminal, std::uint16_t row) {
  std::string text;
  for (std::uint16_t col = 0; col < terminal.cols(); ++col) {
    const vt::Cell* cell = terminal.cell(row, col);
    if (!cell || cell->continuation()) continue;
    if (cell->has_text()) {
      terminal.append_cell_text(text, *cell);
    } else {
      text.push_back(' ');
    }
  }
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

bool shows(const vt::Terminal& terminal, std::string_view text) {
  for (std::uint16_t row = 0; row < terminal.rows(); ++row) {
    if (row_text(terminal, row).find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zorvane::terminal_cli::test
