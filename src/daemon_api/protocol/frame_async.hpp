#pragma once

// Frame operations as coroutines over any Asio stream (a Unix socket, or the read or write side of
// one used by separate tasks). Same behaviour and errors as the blocking forms in frame.hpp.

#include "daemon_api/protocol/frame.hpp"
#include "daemon_api/protocol/frame_decoder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace zorvane::daemon_api::protocol {

// A stream error as an I/O error: an operating-system error reads "… (os error N)"; the end of
// the stream (inside a frame) reads "early eof".
util::IoError io_error_from(const boost::system::error_code& error);

namespace detail {
inline constexpr auto kTupleAwaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
}  // namespace detail

// Writes one frame. Throws ProtocolError; nothing is written when the payload is too large.
template <class AsyncWriteStream>
boost::asio::awaitable<void> async_write_frame(AsyncWriteStream& stream, FrameKind kind, std::string_view payload) {
  const auto header = encode_frame_header(kind, payload.size());
  const std::array<boost::asio::const_buffer, 2> buffers = {boost::asio::buffer(header),
                                                            boost::asio::buffer(payload.data(), payload.size())};
  auto [error, written] = co_await boost::asio::async_write(stream, buffers, detail::kTupleAwaitable);
  (void)written;
  if (error) {
    throw ProtocolError::io(io_error_from(error));
  }
}

// Reads the next frame through `decoder`, which keeps what it read past the frame (when it reads
// ahead) for the next call; nothing when the peer closed the stream cleanly between frames.
// Throws ProtocolError. A read given up (cancelled) loses nothing: the decoder holds every byte.
template <class AsyncReadStream>
boost::asio::awaitable<std::optional<Frame>> async_read_frame(AsyncReadStream& stream, FrameDecoder& decoder) {
  for (;;) {
    if (std::optional<Frame> frame = decoder.next()) {
      co_return frame;
    }
    const std::span<char> space = decoder.space();
    auto [error, count] =
        co_await stream.async_read_some(boost::asio::buffer(space.data(), space.size()), detail::kTupleAwaitable);
    // A read of nothing is an end too: reading again would get nothing again.
    if (error == boost::asio::error::eof || (!error && count == 0)) {
      decoder.finish();
      co_return std::nullopt;
    }
    if (error) {
      throw ProtocolError::io(io_error_from(error));
    }
    decoder.commit(count);
  }
}

// Reads one frame and not a byte past it; nothing when the peer closed the stream cleanly before
// a frame. Throws ProtocolError.
template <class AsyncReadStream>
boost::asio::awaitable<std::optional<Frame>> async_read_frame(AsyncReadStream& stream) {
  FrameDecoder decoder = FrameDecoder::frame_by_frame();
  co_return co_await async_read_frame(stream, decoder);
}

}  // namespace zorvane::daemon_api::protocol
