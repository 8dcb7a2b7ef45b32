#pragma once

// A buffered frame reader for one connection: each read takes whatever the stream has ready (up
// to the buffer's size) and frames are cut out of the buffer, so a small frame usually costs one
// system call and frames that arrive together cost one between them. Errors and limits are those
// of async_read_frame.

#include "daemon/protocol/frame.hpp"
#include "daemon/protocol/frame_async.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace zorvane::daemon::protocol {

class FrameReader {
 public:
  // Large enough for every request and typed input; a larger frame's payload is read straight
  // into the frame instead of through the buffer.
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  explicit FrameReader(std::size_t capacity = kDefaultCapacity);

  // Reads one frame; nothing when the peer closed the stream cleanly between frames. Throws
  // ProtocolError. The bytes read past the frame stay for the next call, so a connection keeps
  // one reader for its whole life and must not cancel a read that is under way.
  template <class AsyncReadStream>
  boost::asio::awaitable<std::optional<Frame>> async_read_frame(AsyncReadStream& stream);

  // Bytes received and not yet handed out as a frame.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  // A frame cut from the buffer, with the payload bytes received so far; the rest of its
  // `length` bytes are still on the stream.
  struct Taken {
    Frame frame;
    std::size_t length = 0;
  };

  // The next frame when the buffer holds all of it, or its start when it is larger than the
  // buffer; nothing when more bytes are needed. Throws ProtocolError for a bad header.
  std::optional<Taken> take();
  // The free end of the buffer, after moving the unread bytes to its start.
  boost::asio::mutable_buffer free_space();
  void commit(std::size_t count) { end_ += count; }
  // The error for a stream that ended with the buffered bytes as an unfinished frame.
  util::IoError end_inside_frame() const;

  std::size_t capacity_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

template <class AsyncReadStream>
boost::asio::awaitable<std::optional<Frame>> FrameReader::async_read_frame(AsyncReadStream& stream) {
  for (;;) {
    if (std::optional<Taken> taken = take()) {
      // Straight into the payload, as much as the stream has each time; the payload grows as
      // its bytes arrive.
      std::string& payload = taken->frame.payload;
      while (payload.size() < taken->length) {
        const std::size_t received = payload.size();
        payload.resize(received + payload_growth(received, taken->length));
        auto [error, count] = co_await stream.async_read_some(
            boost::asio::buffer(payload.data() + received, payload.size() - received), detail::kTupleAwaitable);
        if (error) {
          throw ProtocolError::io(io_error_from(error));
        }
        if (count == 0) {
          throw ProtocolError::io(early_eof());
        }
        payload.resize(received + count);
      }
      co_return std::move(taken->frame);
    }
    auto [error, count] = co_await stream.async_read_some(free_space(), detail::kTupleAwaitable);
    // A read of nothing is an end too: reading again would get nothing again.
    if (error == boost::asio::error::eof || (!error && count == 0)) {
      if (buffered() == 0) {
        co_return std::nullopt;
      }
      throw ProtocolError::io(end_inside_frame());
    }
    if (error) {
      throw ProtocolError::io(io_error_from(error));
    }
    commit(count);
  }
}

}  // namespace zorvane::daemon::protocol
