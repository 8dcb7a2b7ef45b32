#pragma once

// Cuts frames out of a stream's bytes however they arrive. The decoder holds every byte read and
// not yet handed out, the start of a large frame's payload included, so that the reading around
// it (a pump: blocking, a coroutine or a non-blocking read) may stop between any two reads
// without losing part of a frame. A pump asks next() for a frame; when there is none it reads
// into space() and commit()s what it read; when the stream ends, finish() tells a clean end
// between frames from a frame cut short.

#include "daemon_api/protocol/frame.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace zorvane::daemon_api::protocol {

class FrameDecoder {
 public:
  // Large enough for every request and typed input.
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  // Reads ahead: each read takes up to `capacity` bytes (at least one header), so frames that
  // arrive together cost one read. A frame larger than that is read straight into its payload,
  // which grows as its bytes arrive (payload_growth), so a peer that announces a large frame and
  // sends little holds little memory.
  explicit FrameDecoder(std::size_t capacity = kDefaultCapacity);

  // Never asks for a byte past the frame under way, for a stream that someone else reads after
  // the frame: the length bytes first, so that an oversized frame is refused before its kind
  // byte is taken, then the kind byte, then the payload.
  static FrameDecoder frame_by_frame();

  // The next whole frame, or nothing until more bytes arrive. Throws ProtocolError for an
  // oversized length (as soon as the four length bytes are in) or an unknown kind.
  std::optional<Frame> next();

  // Where the stream's next bytes go, never empty once next() has given nothing; valid until
  // the next call. A read into it that is given up leaves the decoder as it was.
  std::span<char> space();
  // `count` bytes were read into space().
  void commit(std::size_t count) { (partial_ ? received_ : end_) += count; }

  // The stream ended. Returns when it ended between frames; throws ProtocolError::io otherwise:
  // "unexpected end of file" right after the length, "early eof" anywhere else.
  void finish() const;

  // Bytes received and not yet handed out as a frame (a frame's header not counted once taken).
  std::size_t buffered() const { return end_ - begin_ + (partial_ ? received_ : 0); }
  // No byte of an unfinished frame is held.
  bool between_frames() const { return !partial_ && begin_ == end_; }

 private:
  struct Exact {};
  FrameDecoder(std::size_t capacity, Exact) : capacity_(capacity), exact_(true) {}

  std::size_t capacity_;
  bool exact_ = false;
  // Bytes read ahead of any frame: [begin_, end_) of buffer_.
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // A frame whose header is taken and whose payload is read straight into it: `received_` of
  // its `length_` bytes are in (the payload's size runs ahead, to where the next read may go).
  std::optional<Frame> partial_;
  std::size_t length_ = 0;
  std::size_t received_ = 0;
};

}  // namespace zorvane::daemon_api::protocol
