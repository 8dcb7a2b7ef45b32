#pragma once

#include "error/error.hpp"
#include "util/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::daemon_api::protocol {

// Largest payload a frame may carry, inclusive.
inline constexpr std::uint64_t kMaxFramePayload = 16 * 1024 * 1024;
// The 4-byte big-endian length and the kind byte.
inline constexpr std::size_t kFrameHeaderSize = 5;

enum class FrameKind : std::uint8_t {
  Json = 1,
  TerminalBytes = 2,
  TerminalScreen = 3,
};

// "Json", "TerminalBytes" or "TerminalScreen".
std::string_view frame_kind_name(FrameKind kind);

// The kind for a byte read off the wire, or nothing for an invalid byte.
std::optional<FrameKind> frame_kind_from_byte(std::uint8_t byte);

struct Frame {
  FrameKind kind;
  std::string payload;
};

// The error of every frame operation. what() is the display text.
class ProtocolError : public error::Error {
 public:
  enum class Kind { Io, Json, FrameTooLarge, UnknownFrameKind, UnexpectedFrame };

  static ProtocolError io(const util::IoError& error);
  static ProtocolError json(std::string_view message);
  static ProtocolError frame_too_large(std::uint64_t length, std::uint64_t maximum = kMaxFramePayload);
  static ProtocolError unknown_frame_kind(std::uint8_t byte);
  static ProtocolError unexpected_frame(FrameKind received);

  Kind kind() const { return kind_; }
  // For Io: the kind of the underlying error (UnexpectedEof for a stream that ended mid-frame).
  std::optional<util::IoErrorKind> io_kind() const { return io_kind_; }
  // The underlying error's own text (Io and Json).
  const std::string& detail() const { return detail_; }

 private:
  ProtocolError(Kind kind, const std::string& text) : error::Error(text), kind_(kind) {}

  Kind kind_;
  std::optional<util::IoErrorKind> io_kind_;
  std::string detail_;
};

// The stream errors a frame read reports when the peer closes mid-frame.
util::IoError early_eof();
util::IoError unexpected_end_of_file();

// The 5 header bytes of a frame. Throws ProtocolError::FrameTooLarge for an oversized payload.
std::array<char, kFrameHeaderSize> encode_frame_header(FrameKind kind, std::size_t payload_size);

// Decodes the 4 length bytes; throws FrameTooLarge when they announce more than the maximum.
std::uint32_t decode_frame_length(const unsigned char* bytes);

// How many bytes a payload buffer holding `received` of `length` bytes grows by before the next
// read: as many as it holds (at least 64 KiB), never past `length`. Buffers grow as bytes arrive,
// so a peer that announces a large frame and sends little holds little memory.
std::size_t payload_growth(std::size_t received, std::size_t length);

// Blocking forms over a connected stream descriptor (socket or pipe).

// Writes one frame, the payload straight from the caller's bytes. Throws ProtocolError; nothing
// is written when the payload is too large.
void write_frame(int fd, FrameKind kind, std::string_view payload);

// Reads one frame; nothing when the peer closed the stream cleanly before a frame.
// Throws ProtocolError.
std::optional<Frame> read_frame(int fd);

}  // namespace zorvane::daemon_api::protocol
