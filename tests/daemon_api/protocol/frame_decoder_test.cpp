#include "daemon_api/protocol/frame_decoder.hpp"
#include "frame_wire.hpp"
#include "test_support/expect_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zorvane::daemon_api::protocol {
namespace {

using test::frame_bytes;
using test::header;
using zorvane::test::expect_error;

// Hands the decoder up to `piece` bytes of `bytes` from `at` per read, as much as its space
// takes; collects every frame it gives. Returns the bytes it took.
std::size_t pump(FrameDecoder& decoder, const std::string& bytes, std::size_t piece, std::vector<Frame>& frames,
                 std::size_t at = 0, std::size_t frames_wanted = SIZE_MAX) {
  for (;;) {
    while (std::optional<Frame> frame = decoder.next()) {
      frames.push_back(std::move(*frame));
      if (frames.size() == frames_wanted) return at;
    }
    if (at == bytes.size()) return at;
    const std::span<char> space = decoder.space();
    EXPECT_FALSE(space.empty());
    const std::size_t count = std::min({space.size(), piece, bytes.size() - at});
    std::memcpy(space.data(), bytes.data() + at, count);
    decoder.commit(count);
    at += count;
  }
}

TEST(FrameDecoder, FramesSplitAnywhereComeOutWhole) {
  const std::string stream = frame_bytes(1, "{\"a\":1}") + frame_bytes(2, "") + frame_bytes(3, std::string(70000, 'x'));
  const auto ways = {std::pair{"read ahead", FrameDecoder()}, std::pair{"tiny buffer", FrameDecoder(7)},
                     std::pair{"frame by frame", FrameDecoder::frame_by_frame()}};
  for (auto [name, decoder] : ways) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(name) + ", pieces of " + std::to_string(piece));
      FrameDecoder fresh = decoder;
      std::vector<Frame> frames;
      pump(fresh, stream, piece, frames);
      ASSERT_EQ(frames.size(), 3u);
      EXPECT_EQ(frames[0].kind, FrameKind::Json);
      EXPECT_EQ(frames[0].payload, "{\"a\":1}");
      EXPECT_EQ(frames[1].kind, FrameKind::TerminalBytes);
      EXPECT_EQ(frames[1].payload, "");
      EXPECT_EQ(frames[2].kind, FrameKind::TerminalScreen);
      EXPECT_EQ(frames[2].payload, std::string(70000, 'x'));
      EXPECT_TRUE(fresh.between_frames());
      EXPECT_NO_THROW(fresh.finish());
    }
  }
}

// Someone else reads the stream after the frame: not a byte of what follows may be taken.
TEST(FrameDecoder, FrameByFrameTakesNoBytePastTheFrame) {
  const std::string first = frame_bytes(1, "first");
  const std::string stream = first + frame_bytes(2, "second");
  FrameDecoder decoder = FrameDecoder::frame_by_frame();
  std::vector<Frame> frames;
  EXPECT_EQ(pump(decoder, stream, stream.size(), frames, 0, 1), first.size());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "first");
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(FrameDecoder, RefusesBadHeaders) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {header(1, 9) + "x", "unknown frame kind 9"},
      // The length alone is refused, before its kind byte is in.
      {header(kMaxFramePayload + 1, 1).substr(0, 4), "frame payload is 16777217 bytes; maximum is 16777216"},
  };
  for (const Case& c : cases) {
    FrameDecoder decoder;
    const std::span<char> space = decoder.space();
    std::memcpy(space.data(), c.bytes.data(), c.bytes.size());
    decoder.commit(c.bytes.size());
    EXPECT_EQ(expect_error<ProtocolError>([&] { decoder.next(); }), c.error);
  }
}

// A pump that gives up a read (a cancelled wait, a timeout) must not leave bytes it never read
// in a frame.
TEST(FrameDecoder, ReadGivenUpLeavesNothingBehind) {
  // A read that would have completed the payload too, so a decoder that counted the space it
  // offered as received would hand out a frame of bytes that never came.
  const std::pair<FrameDecoder, std::size_t> cases[] = {
      {FrameDecoder(), 100000}, {FrameDecoder(7), 1000}, {FrameDecoder::frame_by_frame(), 1000}};
  for (auto [decoder, size] : cases) {
    const std::string payload(size, 'p');
    const std::string stream = frame_bytes(2, payload);
    std::vector<Frame> frames;
    // The header and a little of the payload, then a read into the payload's space that never
    // completes.
    const std::size_t at = pump(decoder, stream.substr(0, 10), 10, frames);
    const std::span<char> abandoned = decoder.space();
    std::fill(abandoned.begin(), abandoned.end(), 'X');
    EXPECT_FALSE(decoder.next());
    pump(decoder, stream, 4096, frames, at);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, payload);
  }
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
