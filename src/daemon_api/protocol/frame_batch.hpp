#pragma once

// Frames that go out together, written in one gathered write: the bytes on the wire are those of
// writing each frame in turn, without copying the payloads into one buffer.

#include "daemon_api/protocol/frame.hpp"
#include "daemon_api/protocol/frame_async.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zorvane::daemon_api::protocol {

class FrameBatch {
 public:
  // Each add throws ProtocolError::FrameTooLarge for an oversized payload and then adds nothing.

  // The batch keeps the payload.
  void add(FrameKind kind, std::string payload);
  // The batch shares the payload.
  void add(FrameKind kind, std::shared_ptr<const std::string> payload);
  // The caller keeps the payload alive and unchanged until the batch is written or cleared.
  void add_borrowed(FrameKind kind, std::string_view payload);

  bool empty() const { return entries_.empty(); }
  // Bytes the batch puts on the wire.
  std::size_t size() const { return size_; }
  // The headers and payloads in order; valid until the batch changes.
  std::vector<boost::asio::const_buffer>& buffers();
  void clear();

 private:
  struct Entry {
    std::array<char, kFrameHeaderSize> header;
    std::string_view payload;
    std::shared_ptr<const std::string> keep;
  };

  void push(FrameKind kind, std::string_view payload, std::shared_ptr<const std::string> keep);

  std::vector<Entry> entries_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::size_t size_ = 0;
};

// Writes every frame of the batch and empties it, also when the write fails. Throws ProtocolError.
// Each write hands the stream all that is left (async_write would cut it into 64 KiB pieces).
// A socket its owner put in non-blocking mode is written at once while it takes the bytes: the
// asynchronous write completes through the event loop, often on another of its threads, and
// waits only when the socket is full.
template <class AsyncWriteStream>
boost::asio::awaitable<void> async_write_frames(AsyncWriteStream& stream, FrameBatch& batch) {
  std::vector<boost::asio::const_buffer>& buffers = batch.buffers();
  std::size_t next = 0;
  while (next < buffers.size()) {
    const std::span<const boost::asio::const_buffer> rest(buffers.data() + next, buffers.size() - next);
    boost::system::error_code error;
    std::size_t written = 0;
    bool waited = true;
    if constexpr (requires { stream.non_blocking(); }) {
      if (stream.non_blocking()) {
        written = stream.write_some(rest, error);
        waited = error == boost::asio::error::would_block || error == boost::asio::error::try_again ||
                 error == boost::asio::error::interrupted;
      }
    }
    if (waited) std::tie(error, written) = co_await stream.async_write_some(rest, detail::kTupleAwaitable);
    if (!error && written == 0) {
      batch.clear();
      throw ProtocolError::io(util::IoError(util::IoErrorKind::WriteZero, "write zero"));
    }
    if (error) {
      batch.clear();
      throw ProtocolError::io(io_error_from(error));
    }
    for (; next < buffers.size() && written >= buffers[next].size(); ++next) written -= buffers[next].size();
    if (written > 0) buffers[next] += written;
  }
  batch.clear();
}

}  // namespace zorvane::daemon_api::protocol
