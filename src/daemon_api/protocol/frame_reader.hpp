#pragma once

// A buffered frame reader for one connection: a FrameDecoder that reads ahead, and its pump. Each
// read takes whatever the stream has ready (up to the buffer's size), so a small frame usually
// costs one system call and frames that arrive together cost one between them. Errors and limits
// are those of async_read_frame.

#include "daemon_api/protocol/frame.hpp"
#include "daemon_api/protocol/frame_async.hpp"
#include "daemon_api/protocol/frame_decoder.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>

namespace zorvane::daemon_api::protocol {

class FrameReader {
 public:
  // A larger frame's payload is read straight into the frame instead of through the buffer.
  static constexpr std::size_t kDefaultCapacity = FrameDecoder::kDefaultCapacity;

  explicit FrameReader(std::size_t capacity = kDefaultCapacity) : decoder_(capacity) {}

  // Reads one frame; nothing when the peer closed the stream cleanly between frames. Throws
  // ProtocolError. The bytes read past the frame stay for the next call, so a connection keeps
  // one reader for its whole life.
  template <class AsyncReadStream>
  boost::asio::awaitable<std::optional<Frame>> async_read_frame(AsyncReadStream& stream) {
    return protocol::async_read_frame(stream, decoder_);
  }

  // Bytes received and not yet handed out as a frame.
  std::size_t buffered() const { return decoder_.buffered(); }

 private:
  FrameDecoder decoder_;
};

}  // namespace zorvane::daemon_api::protocol
