#pragma once

// Frame operations as coroutines over any Asio stream (a Unix socket, or the read or write side of
// one used by separate tasks). Same behaviour and errors as the blocking forms in frame.hpp.

#include "daemon/protocol/frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace zorvane::daemon::protocol {

// A stream error as an I/O error: an operating-system error reads "… (os error N)"; the end of
// the stream reads as `eof_error` gives it.
util::IoError io_error_from(const boost::system::error_code& error, util::IoError (*eof_error)() = early_eof);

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

// Reads one frame; nothing when the peer closed the stream cleanly before a frame.
// Throws ProtocolError.
template <class AsyncReadStream>
boost::asio::awaitable<std::optional<Frame>> async_read_frame(AsyncReadStream& stream) {
  unsigned char length_bytes[4];
  {
    // The first byte alone: the end of the stream here is the peer finishing between frames.
    auto [error, count] =
        co_await stream.async_read_some(boost::asio::buffer(length_bytes, 1), detail::kTupleAwaitable);
    if (error == boost::asio::error::eof) {
      co_return std::nullopt;
    }
    if (error) {
      throw ProtocolError::io(io_error_from(error));
    }
    (void)count;
  }
  {
    auto [error, count] =
        co_await boost::asio::async_read(stream, boost::asio::buffer(length_bytes + 1, 3), detail::kTupleAwaitable);
    (void)count;
    if (error) {
      throw ProtocolError::io(io_error_from(error));
    }
  }
  const std::uint32_t length = decode_frame_length(length_bytes);
  unsigned char kind_byte;
  {
    auto [error, count] =
        co_await boost::asio::async_read(stream, boost::asio::buffer(&kind_byte, 1), detail::kTupleAwaitable);
    (void)count;
    if (error) {
      throw ProtocolError::io(io_error_from(error, unexpected_end_of_file));
    }
  }
  const std::optional<FrameKind> kind = frame_kind_from_byte(kind_byte);
  if (!kind) {
    throw ProtocolError::unknown_frame_kind(kind_byte);
  }
  Frame frame{*kind, std::string()};
  while (frame.payload.size() < length) {
    const std::size_t received = frame.payload.size();
    frame.payload.resize(received + payload_growth(received, length));
    auto [error, count] = co_await boost::asio::async_read(
        stream, boost::asio::buffer(frame.payload.data() + received, frame.payload.size() - received),
        detail::kTupleAwaitable);
    (void)count;
    if (error) {
      throw ProtocolError::io(io_error_from(error));
    }
  }
  co_return frame;
}

}  // namespace zorvane::daemon::protocol
