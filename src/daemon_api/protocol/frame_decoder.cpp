/*
 * Small frames are cut from a read-ahead buffer. A frame too large to fit there moves into
 * partial_, and the stream then fills its payload directly. next() cuts out frames, space() says
 * where to read, commit() counts what arrived, and finish() judges the end of the stream.
 */
#include "daemon_api/protocol/frame_decoder.hpp"

#include <algorithm>
#include <cstring>

namespace zorvane::daemon_api::protocol {

namespace {

constexpr std::size_t kLengthSize = 4;

}  // namespace

// The capacity is raised to at least one header so that a header always fits in the buffer.
FrameDecoder::FrameDecoder(std::size_t capacity) : capacity_(std::max(capacity, kFrameHeaderSize)) {}

FrameDecoder FrameDecoder::frame_by_frame() { return FrameDecoder(kFrameHeaderSize, Exact{}); }

std::optional<Frame> FrameDecoder::next() {
  if (partial_) {
    if (received_ < length_) {
      return std::nullopt;
    }
    partial_->payload.resize(length_);
    std::optional<Frame> frame = std::move(partial_);
    partial_.reset();
    return frame;
  }
  const std::size_t available = end_ - begin_;
  const auto* start = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
  if (available < kLengthSize) {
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
  // A frame waits in the buffer only when it fits whole. With the default 64 KiB, a 100-byte frame
  // with 30 bytes in waits, while a 1 MiB frame moves to partial_ at once. With frame_by_frame's
  // capacity of 5, every frame with a payload moves on.
  if (available < total && total <= capacity_) {
    return std::nullopt;  // it will fit in the buffer
  }
  const std::size_t present = std::min<std::size_t>(available - kFrameHeaderSize, length);
  Frame frame{*kind, std::string(reinterpret_cast<const char*>(start) + kFrameHeaderSize, present)};
  begin_ += kFrameHeaderSize + present;
  // Resetting to zero when the buffer is empty spares the next space() a memmove.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  }
  if (present == length) {
    return frame;
  }
  partial_ = std::move(frame);
  length_ = length;
  received_ = present;
  return std::nullopt;
}

std::span<char> FrameDecoder::space() {
  if (partial_) {
    std::string& payload = partial_->payload;
    // resize only grows the payload, so its size can run ahead of received_. The returned span
    // starts at received_.
    payload.resize(std::max(payload.size(), received_ + payload_growth(received_, length_)));
    return {payload.data() + received_, payload.size() - received_};
  }
  if (buffer_.empty()) {
    buffer_.resize(capacity_);
  }
  if (begin_ > 0) {
    // Unread bytes move to the front so that the room after them is capacity_ minus what they
    // take.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // In exact mode, reading from empty offers 4 bytes, the length. Once 4 are in, the room is 5 - 4
  // = 1, the kind byte.
  const std::size_t room = exact_ && end_ < kLengthSize ? kLengthSize - end_ : capacity_ - end_;
  return {buffer_.data() + end_, room};
}

void FrameDecoder::finish() const {
  if (between_frames()) {
    return;
  }
  // "unexpected end of file" is reported only when exactly the four length bytes are held and no
  // payload has been taken.
  throw ProtocolError::io(!partial_ && end_ - begin_ == kLengthSize ? unexpected_end_of_file() : early_eof());
}

}  // namespace zorvane::daemon_api::protocol
