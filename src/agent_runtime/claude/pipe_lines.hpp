#pragma once

// A child's output read one line at a time through an 8 KiB buffer (a line may be longer).

#include "async/asio.hpp"

#include <boost/asio/readable_pipe.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace zorvane::agent_runtime::claude {

// One step of reading: a line (its line feed, and a carriage return before it, removed), the end
// of the output, or a read failure (also a line that is not UTF-8) with its text.
struct OutputLine {
  enum class Kind { Line, End, Failed };
  Kind kind = Kind::End;
  std::string text;
};

class PipeLines {
 public:
  explicit PipeLines(boost::asio::readable_pipe pipe) : pipe_(std::move(pipe)) {}

  // Completes once the next step is at hand. It takes nothing, so it may lose a race (`||`) and
  // be awaited again without losing a byte; a wait that lost one ends without an exception and
  // without a step (the race does not look). One wait at a time.
  async::Task<void> ready();
  // Whether the next step is at hand without waiting.
  bool has_step() const;
  // The next step; only after ready() completed or has_step() said so.
  OutputLine take();
  // ready() and take(); a cancelled wait throws operation_aborted.
  async::Task<OutputLine> next();

 private:
  boost::asio::readable_pipe pipe_;
  std::string buffer_;
  // Bytes of buffer_ known to hold no line feed.
  std::size_t scanned_ = 0;
  bool ended_ = false;
  std::optional<std::string> failure_;
};

}  // namespace zorvane::agent_runtime::claude
