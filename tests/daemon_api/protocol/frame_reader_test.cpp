#include "daemon_api/protocol/frame_reader.hpp"
#include "frame_wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace zorvane::daemon_api::protocol {
namespace {

namespace asio = boost::asio;
using test::frame_bytes;
using test::ScriptedStream;

struct Expected {
  FrameKind kind;
  std::string payload;
};

// Reads frames until the clean end; fails the test on a frame that differs from `expected`.
void expect_frames(FrameReader& reader, ScriptedStream& stream, asio::io_context& io,
                   const std::vector<Expected>& expected, const std::string& context) {
  for (const Expected& want : expected) {
    const std::optional<Frame> frame =
        test::run_coroutine<std::optional<Frame>>(io, [&] { return reader.async_read_frame(stream); });
    ASSERT_TRUE(frame) << context;
    EXPECT_EQ(frame->kind, want.kind) << context;
    EXPECT_EQ(frame->payload, want.payload) << context;
  }
  EXPECT_FALSE(test::run_coroutine<std::optional<Frame>>(io, [&] { return reader.async_read_frame(stream); }))
      << context;
}

TEST(FrameReaderTest, EveryWayOfCuttingTheBytesGivesTheSameFrames) {
  const std::vector<Expected> frames = {
      {FrameKind::Json, "abc"}, {FrameKind::TerminalBytes, ""}, {FrameKind::TerminalScreen, "0123456789"}};
  std::string wire;
  for (const Expected& f : frames) wire += frame_bytes(static_cast<std::uint8_t>(f.kind), f.payload);
  // A buffer that holds them all, and one smaller than the header and the largest payload.
  for (const std::size_t capacity : {FrameReader::kDefaultCapacity, std::size_t{7}}) {
    for (std::size_t first = 1; first < wire.size(); ++first) {
      for (std::size_t second = first; second < wire.size(); ++second) {
        asio::io_context io;
        ScriptedStream stream(io, {wire.substr(0, first), wire.substr(first, second - first), wire.substr(second)});
        FrameReader reader(capacity);
        expect_frames(reader, stream, io, frames,
                      "capacity " + std::to_string(capacity) + ", cut at " + std::to_string(first) + " and " +
                          std::to_string(second));
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(FrameReaderTest, FramesThatArriveTogetherCostOneRead) {
  asio::io_context io;
  ScriptedStream stream(io, {frame_bytes(1, "{}") + frame_bytes(2, "ls\r") + frame_bytes(1, "[]")});
  FrameReader reader;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(test::run_coroutine<std::optional<Frame>>(io, [&] { return reader.async_read_frame(stream); }));
  }
  EXPECT_EQ(stream.reads, 1);
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReaderTest, PayloadLargerThanTheBufferIsReadStraightIntoTheFrame) {
  const std::string big(kMaxFramePayload, 'b');
  asio::io_context io;
  ScriptedStream stream(io, {frame_bytes(2, big) + frame_bytes(1, "after")});
  FrameReader reader;
  expect_frames(reader, stream, io, {{FrameKind::TerminalBytes, big}, {FrameKind::Json, "after"}}, "");
  // One read fills the buffer, then reads that double with the payload received (9 from 64 KiB to
  // 16 MiB), one the next frame, one the end; going through the buffer would take one read per
  // buffer's worth.
  EXPECT_EQ(stream.reads, 12);
}

// A peer announcing the largest frame and sending a few bytes must not make the reader hold the
// whole announced size.
TEST(FrameReaderTest, PayloadBufferGrowsOnlyAsBytesArrive) {
  const std::string announced = test::header(static_cast<std::uint32_t>(kMaxFramePayload), 2) + "few bytes";
  using Read = std::function<asio::awaitable<std::optional<Frame>>(ScriptedStream&)>;
  FrameReader buffered;
  const std::pair<const char*, Read> ways[] = {
      {"buffered", [&](ScriptedStream& stream) { return buffered.async_read_frame(stream); }},
      {"unbuffered", [](ScriptedStream& stream) { return async_read_frame(stream); }},
  };
  for (const auto& [name, read] : ways) {
    SCOPED_TRACE(name);
    asio::io_context io;
    ScriptedStream stream(io, {announced});
    try {
      test::run_coroutine<std::optional<Frame>>(io, [&] { return read(stream); });
      ADD_FAILURE() << "read a frame that never arrived";
    } catch (const ProtocolError& error) {
      EXPECT_EQ(std::string(error.what()), "protocol I/O error: early eof");
    }
    EXPECT_LE(stream.largest_read, FrameReader::kDefaultCapacity);
  }
}

TEST(FrameReaderTest, MovedReaderKeepsTheFramesItReadAhead) {
  asio::io_context io;
  ScriptedStream stream(io, {frame_bytes(1, "attach") + frame_bytes(2, "typed") + frame_bytes(2, "more")});
  FrameReader first;
  ASSERT_TRUE(test::run_coroutine<std::optional<Frame>>(io, [&] { return first.async_read_frame(stream); }));
  FrameReader second = std::move(first);
  expect_frames(second, stream, io, {{FrameKind::TerminalBytes, "typed"}, {FrameKind::TerminalBytes, "more"}}, "");
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
