#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "terminal_cli/local_terminal.hpp"
#include "util/fd.hpp"
#include "vt/terminal.hpp"

namespace zorvane::terminal_cli::test {

// A pseudo-terminal standing in for the user's terminal: the session gets the slave side, the
// test types into the master and collects everything drawn.
class PtyTerminal {
 public:
  PtyTerminal(std::uint16_t rows, std::uint16_t cols);
  ~PtyTerminal();
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  TerminalIo io() const { return TerminalIo{slave_.get(), slave_.get(), slave_path_}; }
  int master() const { return master_.get(); }
  int slave() const { return slave_.get(); }

  void type(std::string_view bytes) const;
  void set_size(std::uint16_t rows, std::uint16_t cols) const;

  // Everything the session wrote so far.
  std::string output() const;
  // The output from byte `from` on.
  std::string output_since(std::size_t from) const;
  // What a terminal of rows x cols shows after all the output.
  vt::Terminal replay(std::uint16_t rows, std::uint16_t cols) const;
  // Waits until the predicate holds for the output; false at the deadline.
  bool wait_for(const std::function<bool(const std::string&)>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  util::UniqueFd master_;
  util::UniqueFd slave_;
  std::string slave_path_;
  mutable std::mutex mutex_;
  std::string output_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Waits until the condition holds, checking every few milliseconds; false at the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The text of a visible row, blanks as spaces, trailing blanks removed.
std::string row_text(const vt::Terminal& terminal, std::uint16_t row);
// True when some visible row contains the text.
bool shows(const vt::Terminal& terminal, std::string_view text);

}  // namespace zorvane::terminal_cli::test
