/*
 * Cuts length-prefixed frames out of a growing byte buffer: append adds stream bytes, and next
 * returns one whole frame from start_, the first unconsumed byte, keeping a partial frame in place
 * until the rest arrives.
 */
#include "terminal_cli/frame_decoder.hpp"

namespace zorvane::terminal_cli {

namespace protocol = daemon::protocol;

void FrameDecoder::append(std::string_view bytes) {
  // Consumed bytes are erased only once they are at least half the buffer, so each erase moves no
  // more bytes than it drops.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<protocol::Frame> FrameDecoder::next() {
  const std::size_t available = buffer_.size() - start_;
  if (available < protocol::kFrameHeaderSize) return std::nullopt;
  const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::uint32_t length = protocol::decode_frame_length(header);
  const std::optional<protocol::FrameKind> kind = protocol::frame_kind_from_byte(header[4]);
  if (!kind) throw protocol::ProtocolError::unknown_frame_kind(header[4]);
  if (available - protocol::kFrameHeaderSize < length) return std::nullopt;
  protocol::Frame frame{*kind, buffer_.substr(start_ + protocol::kFrameHeaderSize, length)};
  start_ += protocol::kFrameHeaderSize + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return frame;
}

}  // namespace zorvane::terminal_cli
