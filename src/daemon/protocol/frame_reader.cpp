/*
 * Cuts frames out of one connection's receive buffer. take reads the header at the unread start
 * and hands back either a whole frame or, for a frame larger than the buffer, the payload bytes
 * held so far together with the full length. free_space moves the unread bytes to the front and
 * offers the rest for the next read, which commit then counts.
 */
#include "daemon/protocol/frame_reader.hpp"

#include <algorithm>
#include <cstring>

namespace zorvane::daemon::protocol {

// The buffer must hold at least one whole header or take could never see one, so a smaller
// capacity is raised to kFrameHeaderSize.
FrameReader::FrameReader(std::size_t capacity) : capacity_(std::max(capacity, kFrameHeaderSize)) {}

std::optional<FrameReader::Taken> FrameReader::take() {
  const std::size_t available = buffered();
  const auto* start = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
  if (available < 4) {
    return std::nullopt;
  }
  // The length is checked as soon as it is known, before the kind byte.
  const std::uint32_t length = decode_frame_length(start);
  if (available < kFrameHeaderSize) {
    return std::nullopt;
  }
  const std::optional<FrameKind> kind = frame_kind_from_byte(start[4]);
  if (!kind) {
    throw ProtocolError::unknown_frame_kind(start[4]);
  }
  const std::size_t total = kFrameHeaderSize + length;
  // A frame that fits but has not fully arrived waits for more bytes. One whose total exceeds the
  // capacity can never fit, so its start is handed out and the caller reads the rest into the
  // payload. For example, with capacity 65536 and length 100000, `present` is whatever followed
  // the header.
  if (available < total && total <= capacity_) {
    return std::nullopt;
  }
  const std::size_t present = std::min<std::size_t>(available - kFrameHeaderSize, length);
  Taken taken{Frame{*kind, std::string(reinterpret_cast<const char*>(start) + kFrameHeaderSize, present)}, length};
  begin_ += kFrameHeaderSize + present;
  // Resetting an emptied buffer to offset zero means free_space has nothing to move.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  }
  return taken;
}

boost::asio::mutable_buffer FrameReader::free_space() {
  if (buffer_.empty()) {
    buffer_.resize(capacity_);
  }
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  return boost::asio::buffer(buffer_.data() + end_, capacity_ - end_);
}

util::IoError FrameReader::end_inside_frame() const {
  // The stream ended right after the length, before the kind byte.
  return buffered() == 4 ? unexpected_end_of_file() : early_eof();
}

}  // namespace zorvane::daemon::protocol
