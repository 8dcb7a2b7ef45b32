#pragma once

#include "daemon/protocol/frame.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::terminal_cli {

// Cuts whole frames out of the bytes read from a stream as they come, so that waiting for the
// stream can be given up at any moment without losing part of a frame.
class FrameDecoder {
 public:
  void append(std::string_view bytes);
  // The next whole frame, or nothing until more bytes arrive. Throws protocol::ProtocolError
  // for an oversized frame or an unknown kind.
  std::optional<daemon::protocol::Frame> next();
  // No byte of an unfinished frame is held.
  bool empty() const { return start_ == buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace zorvane::terminal_cli
