#pragma once

// Requests and responses as Json frames, blocking and as coroutines.

#include "daemon_api/protocol/frame.hpp"
#include "daemon_api/protocol/frame_async.hpp"
#include "daemon_api/protocol/frame_batch.hpp"
#include "daemon_api/protocol/frame_reader.hpp"
#include "json/codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace zorvane::daemon_api::protocol {

namespace detail {

template <class T>
std::string encode_json_payload(const T& value) {
  try {
    return json::to_compact(value);
  } catch (const json::EncodeError& error) {
    throw ProtocolError::json(error.what());
  }
}

// The value of a frame that must be Json; nothing stays of the payload of another kind.
template <class T>
T decode_json_frame(const Frame& frame) {
  if (frame.kind != FrameKind::Json) {
    throw ProtocolError::unexpected_frame(frame.kind);
  }
  try {
    return json::decode<T>(frame.payload);
  } catch (const json::DecodeError& error) {
    throw ProtocolError::json(error.what());
  }
}

}  // namespace detail

// Encodes the value as compact JSON and writes it as one Json frame. Throws ProtocolError;
// nothing is written when the value cannot be encoded or is too large.
template <class T>
void write_json(int fd, const T& value) {
  write_frame(fd, FrameKind::Json, detail::encode_json_payload(value));
}

// Reads one Json frame and decodes it; nothing at a clean end of the stream. Throws ProtocolError.
template <class T>
std::optional<T> read_json(int fd) {
  std::optional<Frame> frame = read_frame(fd);
  if (!frame) {
    return std::nullopt;
  }
  return detail::decode_json_frame<T>(*frame);
}

template <class T, class AsyncWriteStream>
boost::asio::awaitable<void> async_write_json(AsyncWriteStream& stream, const T& value) {
  const std::string payload = detail::encode_json_payload(value);
  co_await async_write_frame(stream, FrameKind::Json, payload);
}

template <class T, class AsyncReadStream>
boost::asio::awaitable<std::optional<T>> async_read_json(AsyncReadStream& stream) {
  std::optional<Frame> frame = co_await async_read_frame(stream);
  if (!frame) {
    co_return std::nullopt;
  }
  co_return detail::decode_json_frame<T>(*frame);
}

// Reads one Json frame through the connection's buffered reader; as async_read_json.
template <class T, class AsyncReadStream>
boost::asio::awaitable<std::optional<T>> async_read_json(FrameReader& reader, AsyncReadStream& stream) {
  std::optional<Frame> frame = co_await reader.async_read_frame(stream);
  if (!frame) {
    co_return std::nullopt;
  }
  co_return detail::decode_json_frame<T>(*frame);
}

// Adds the value as one compact Json frame. Throws ProtocolError; nothing is added when the
// value cannot be encoded or is too large.
template <class T>
void add_json(FrameBatch& batch, const T& value) {
  batch.add(FrameKind::Json, detail::encode_json_payload(value));
}

}  // namespace zorvane::daemon_api::protocol
