// The buffered frame reader against the plain one: bytes arriving in arbitrary pieces through a
// buffer of arbitrary size give the same frames and the same failure as reading them frame by
// frame, and the frames written again are the bytes they were read from.
// Input: capacity byte, piece-length byte, then the bytes on the stream.

#include "daemon_api/protocol/frame.hpp"
#include "daemon_api/protocol/frame_async.hpp"
#include "daemon_api/protocol/frame_reader.hpp"
#include "frame_wire.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace zorvane::daemon_api::protocol;

struct Outcome {
  std::vector<Frame> frames;
  // How reading ended: cleanly, or with this error.
  std::optional<ProtocolError::Kind> error;
  std::optional<zorvane::util::IoErrorKind> io_kind;
};

template <class Read>
Outcome read_all(asio::io_context& io, Read read) {
  Outcome out;
  try {
    while (std::optional<Frame> frame = test::run_coroutine<std::optional<Frame>>(io, read)) {
      out.frames.push_back(std::move(*frame));
    }
  } catch (const ProtocolError& error) {
    out.error = error.kind();
    out.io_kind = error.io_kind();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Buffers from one header long to larger than most payloads, or the default.
  const std::size_t capacity = data[0] == 0xFF ? FrameReader::kDefaultCapacity : kFrameHeaderSize + data[0] % 64;
  const std::size_t piece = 1 + data[1] % 32;
  const std::string wire(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < wire.size(); at += piece) pieces.push_back(wire.substr(at, piece));
  asio::io_context io;
  test::ScriptedStream cut(io, pieces);
  FrameReader reader(capacity);
  const Outcome buffered = read_all(io, [&] { return reader.async_read_frame(cut); });

  test::ScriptedStream whole(io, {wire});
  const Outcome plain = read_all(io, [&] { return async_read_frame(whole); });

  if (buffered.frames.size() != plain.frames.size()) std::abort();
  std::string written;
  for (std::size_t i = 0; i < plain.frames.size(); ++i) {
    const Frame& a = buffered.frames[i];
    const Frame& b = plain.frames[i];
    if (a.kind != b.kind || a.payload != b.payload) std::abort();
    const auto header = encode_frame_header(a.kind, a.payload.size());
    written.append(header.data(), header.size());
    written += a.payload;
  }
  if (buffered.error != plain.error || buffered.io_kind != plain.io_kind) std::abort();
  // A clean end consumed every byte; a failure came after the frames read.
  if (!plain.error && written != wire) std::abort();
  if (wire.compare(0, written.size(), written) != 0) std::abort();
  return 0;
}
