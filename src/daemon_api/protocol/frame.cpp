/*
 * Frames travel as a 5-byte header followed by the payload: a big-endian 4-byte length, then a
 * kind byte. The blocking forms live here, along with the shared helpers the decoder, batch and
 * coroutine forms build on: header encoding, length decoding, the rule for growing a payload
 * buffer, and the ProtocolError factories. write_frame encodes the header before any byte is sent,
 * then gathers header and payload into writes. read_frame pumps a fresh frame-by-frame decoder
 * until it yields a frame or the stream ends.
 */
#include "daemon_api/protocol/frame.hpp"

#include "daemon_api/protocol/frame_decoder.hpp"
#include "util/fd.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zorvane::daemon_api::protocol {

using util::IoError;
using util::IoErrorKind;

std::string_view frame_kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::Json:
      return "Json";
    case FrameKind::TerminalBytes:
      return "TerminalBytes";
    case FrameKind::TerminalScreen:
      return "TerminalScreen";
  }
  // This is reached only for a value cast into FrameKind that is none of the three enumerators.
  return "Unknown";
}

std::optional<FrameKind> frame_kind_from_byte(std::uint8_t byte) {
  // Bytes 1 to 3 are the enumerator values themselves, so a plain cast is enough; 0 and 4 and
  // above give nothing.
  if (byte >= 1 && byte <= 3) {
    return static_cast<FrameKind>(byte);
  }
  return std::nullopt;
}

ProtocolError ProtocolError::io(const IoError& error) {
  ProtocolError result(Kind::Io, fmt::format("protocol I/O error: {}", error.what()));
  // The underlying kind and text are kept apart from the display text, so callers can tell
  // UnexpectedEof from other stream errors.
  result.io_kind_ = error.kind();
  result.detail_ = error.what();
  return result;
}

ProtocolError ProtocolError::json(std::string_view message) {
  ProtocolError result(Kind::Json, fmt::format("invalid protocol JSON: {}", message));
  result.detail_ = message;
  return result;
}

ProtocolError ProtocolError::frame_too_large(std::uint64_t length, std::uint64_t maximum) {
  return ProtocolError(Kind::FrameTooLarge, fmt::format("frame payload is {} bytes; maximum is {}", length, maximum));
}

ProtocolError ProtocolError::unknown_frame_kind(std::uint8_t byte) {
  return ProtocolError(Kind::UnknownFrameKind, fmt::format("unknown frame kind {}", byte));
}

ProtocolError ProtocolError::unexpected_frame(FrameKind received) {
  return ProtocolError(Kind::UnexpectedFrame,
                       fmt::format("expected JSON frame, received {}", frame_kind_name(received)));
}

IoError early_eof() { return IoError(IoErrorKind::UnexpectedEof, "early eof"); }

IoError unexpected_end_of_file() { return IoError(IoErrorKind::UnexpectedEof, "unexpected end of file"); }

std::array<char, kFrameHeaderSize> encode_frame_header(FrameKind kind, std::size_t payload_size) {
  if (payload_size > kMaxFramePayload) {
    // This check comes first, so an oversized payload throws before anything is sent and the cast
    // below cannot truncate.
    throw ProtocolError::frame_too_large(payload_size);
  }
  const auto length = static_cast<std::uint32_t>(payload_size);
  // For example, a payload of 300 bytes gives the length bytes 0, 0, 1, 44, followed by the kind
  // byte.
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length), static_cast<char>(kind)};
}

std::uint32_t decode_frame_length(const unsigned char* bytes) {
  const std::uint32_t length = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                               std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
  // The announced length is refused here, before any payload buffer is sized from it.
  if (length > kMaxFramePayload) {
    throw ProtocolError::frame_too_large(length);
  }
  return length;
}

std::size_t payload_growth(std::size_t received, std::size_t length) {
  constexpr std::size_t kMinimumGrowth = 64 * 1024;
  // The buffer at least doubles, starting from 64 KiB, and is capped at what is still missing. For
  // 1 MiB: 0 received grows by 64 KiB, 64 KiB grows by 64 KiB, 128 KiB grows by 128 KiB. For a
  // 100-byte payload, 0 received grows by 100.
  return std::min(length - received, std::max(received, kMinimumGrowth));
}

namespace {

// Gathers header and payload into as few writes as the stream allows, without copying the payload.
void write_gathered(int fd, std::string_view header, std::string_view payload) {
  iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                    {const_cast<char*>(payload.data()), payload.size()}};
  iovec* next = parts;
  // An empty payload sends the header alone rather than passing a zero-length second part.
  int count = payload.empty() ? 1 : 2;
  bool is_socket = true;
  while (count > 0) {
    // On a socket, a peer that has gone must be an EPIPE error, not a SIGPIPE that ends the process.
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // The first attempt assumes a socket. A pipe or file fails with ENOTSOCK, and the same parts
    // are then retried with writev for every later write.
    ssize_t written = is_socket ? ::sendmsg(fd, &message, MSG_NOSIGNAL) : ::writev(fd, next, count);
    if (written < 0 && errno == ENOTSOCK) {
      is_socket = false;
      continue;
    }
    if (written < 0) {
      if (errno == EINTR) continue;
      throw IoError::last_os_error();
    }
    // Zero bytes written with no error would otherwise loop forever.
    if (written == 0) {
      throw IoError(IoErrorKind::WriteZero, "write zero");
    }
    auto remaining = static_cast<std::size_t>(written);
    // This drops the parts that were sent in full, then advances into the part that was sent only
    // partly. Example: with a 5-byte header and a 10-byte payload, 7 written skips the header and
    // leaves the payload starting at byte 2, with 8 bytes to go.
    while (count > 0 && remaining >= next->iov_len) {
      remaining -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + remaining;
      next->iov_len -= remaining;
    }
  }
}

}  // namespace

void write_frame(int fd, FrameKind kind, std::string_view payload) {
  // The header is encoded outside the try, so FrameTooLarge propagates as it is rather than as an
  // I/O error.
  const auto header = encode_frame_header(kind, payload.size());
  try {
    write_gathered(fd, std::string_view(header.data(), header.size()), payload);
  } catch (const IoError& error) {
    throw ProtocolError::io(error);
  }
}

std::optional<Frame> read_frame(int fd) {
  // Frame-by-frame mode is used because this decoder is discarded on return: any byte read past
  // the frame would be lost to the next reader of the descriptor.
  FrameDecoder decoder = FrameDecoder::frame_by_frame();
  try {
    for (;;) {
      if (std::optional<Frame> frame = decoder.next()) {
        return frame;
      }
      const std::span<char> space = decoder.space();
      const std::size_t count = util::read_some(fd, space.data(), space.size());
      // A zero-byte read means the stream ended. finish() returns between frames and throws when a
      // frame was cut short.
      if (count == 0) {
        decoder.finish();
        return std::nullopt;
      }
      decoder.commit(count);
    }
  } catch (const IoError& error) {
    throw ProtocolError::io(error);
  }
}

}  // namespace zorvane::daemon_api::protocol
