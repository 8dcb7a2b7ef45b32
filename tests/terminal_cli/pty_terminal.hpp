#pragma once

#include "terminal_cli/local_terminal.hpp"
#include "test_support/eventually.hpp"
#include "test_support/pty_output.hpp"
#include "test_support/row_text.hpp"
#include "util/fd.hpp"
#include "vt/terminal.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::terminal_cli::test {

// A pseudo-terminal standing in for the user's terminal: the session gets the slave side, the
// test types into the master and collects everything drawn.
class PtyTerminal {
 public:
  PtyTerminal(std::uint16_t rows, std::uint16_t cols);
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  TerminalIo io() const { return TerminalIo{slave_.get(), slave_.get(), slave_path_}; }
  int master() const { return output_->master(); }
  int slave() const { return slave_.get(); }

  void type(std::string_view bytes) const { output_->type(bytes); }
  void set_size(std::uint16_t rows, std::uint16_t cols) const;

  // Everything the session wrote so far.
  std::string output() const { return output_->output(); }
  // The output from byte `from` on.
  std::string output_since(std::size_t from) const { return output_->output_since(from); }
  // What a terminal of rows x cols shows after all the output.
  vt::Terminal replay(std::uint16_t rows, std::uint16_t cols) const;
  // Waits until the predicate holds for the output; false at the deadline.
  bool wait_for(const std::function<bool(const std::string&)>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return output_->wait_for(predicate, timeout);
  }

 private:
  util::UniqueFd slave_;
  std::string slave_path_;
  std::optional<zorvane::test::PtyOutput> output_;
};

using zorvane::test::eventually;

using zorvane::test::row_text;
// True when some visible row contains the text.
bool shows(const vt::Terminal& terminal, std::string_view text);

}  // namespace zorvane::terminal_cli::test
