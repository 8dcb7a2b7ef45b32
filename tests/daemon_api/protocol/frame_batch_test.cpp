/*
 * Checks FrameBatch, which gathers frames whose payloads are owned strings, borrowed strings,
 * shared strings or JSON values, and sends them with async_write_frames. The tests pin four
 * behaviours. size() counts encoded bytes. One flush is one write in add order and leaves the
 * batch empty. An oversized payload is refused without touching the batch. A real socket receives
 * a large batch as whole frames, and a failed write still empties the batch.
 */
#include "daemon_api/protocol/frame_batch.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "frame_wire.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace zorvane::daemon_api::protocol {
namespace {

namespace asio = boost::asio;
using test::frame_bytes;
using test::ScriptedStream;

TEST(FrameBatchTest, WritesTheFramesInOrderInOneWrite) {
  asio::io_context io;
  ScriptedStream stream(io, {});
  FrameBatch batch;
  std::string expected;
  const std::string borrowed = "borrowed bytes";
  const auto shared = std::make_shared<const std::string>("shared bytes");
  // Enough short owned payloads that the batch grows while holding them.
  for (int i = 0; i < 40; ++i) {
    batch.add(FrameKind::Json, std::to_string(i));
    // Kind bytes in the expected wire are 1 for Json, 2 for TerminalBytes and 3 for
    // TerminalScreen.
    expected += frame_bytes(1, std::to_string(i));
  }
  batch.add_borrowed(FrameKind::TerminalBytes, borrowed);
  batch.add(FrameKind::TerminalBytes, shared);
  // A null shared pointer is expected to go out as an empty TerminalBytes frame, matching
  // frame_bytes(2, "") below.
  batch.add(FrameKind::TerminalBytes, std::shared_ptr<const std::string>());
  batch.add(FrameKind::TerminalScreen, std::string());
  const std::vector<int> value = {1, 2};
  add_json(batch, value);
  expected += frame_bytes(2, borrowed) + frame_bytes(2, *shared) + frame_bytes(2, "") + frame_bytes(3, "") +
              frame_bytes(1, "[1,2]");
  // size() is the number of bytes the write will send, headers included, not the number of frames.
  EXPECT_EQ(batch.size(), expected.size());

  test::run_coroutine<bool>(io, [&]() -> asio::awaitable<bool> {
    co_await async_write_frames(stream, batch);
    co_return true;
  });
  EXPECT_EQ(stream.written, expected);
  // All 45 frames (40 numbered ones plus five more) go out in a single write on the scripted
  // stream.
  EXPECT_EQ(stream.writes, 1);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.size(), 0u);

  // Nothing to write costs no write.
  test::run_coroutine<bool>(io, [&]() -> asio::awaitable<bool> {
    co_await async_write_frames(stream, batch);
    co_return true;
  });
  // The write counter is unchanged by the second flush.
  EXPECT_EQ(stream.writes, 1);
}

TEST(FrameBatchTest, OversizedPayloadAddsNothing) {
  const std::string payload(kMaxFramePayload + 1, 'z');
  FrameBatch batch;
  batch.add(FrameKind::Json, "{}");
  try {
    batch.add_borrowed(FrameKind::TerminalBytes, payload);
    ADD_FAILURE() << "expected an error";
  } catch (const ProtocolError& error) {
    // 16777217 is kMaxFramePayload + 1, and the message names the limit 16777216.
    EXPECT_STREQ(error.what(), "frame payload is 16777217 bytes; maximum is 16777216");
  }
  // Only the "{}" frame added before the refused call remains, so the throw leaves the batch as it
  // was.
  EXPECT_EQ(batch.size(), frame_bytes(1, "{}").size());
}

// A real socket takes a large batch in several writes; the reader sees every frame whole.
TEST(FrameBatchTest, LargeBatchOverASocketArrivesFrameByFrame) {
  auto [writer, reader] = test::socket_pair();
  // Mixed sizes put frame boundaries at varied points of the partial writes, and the empty last
  // payload must still arrive as its own frame.
  const std::vector<std::string> payloads = {std::string(3 << 20, 'a'), "x", std::string(1 << 20, 'b'), ""};
  // The sender has its own thread and io_context because the blocking reads below must drain the
  // socket while it writes. The dup gives the asio socket a descriptor it can close without
  // closing writer's.
  std::thread sender([&, fd = writer.get()] {
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io, asio::local::stream_protocol(), ::dup(fd));
    FrameBatch batch;
    for (const std::string& payload : payloads) batch.add_borrowed(FrameKind::TerminalBytes, payload);
    test::run_coroutine<bool>(io, [&]() -> asio::awaitable<bool> {
      co_await async_write_frames(socket, batch);
      co_return true;
    });
  });
  for (const std::string& payload : payloads) {
    const std::optional<Frame> frame = read_frame(reader.get());
    ASSERT_TRUE(frame);
    // EXPECT_TRUE on == keeps gtest from printing megabyte payloads on failure; the streamed size
    // names the frame instead.
    EXPECT_TRUE(frame->payload == payload) << payload.size();
  }
  sender.join();
}

TEST(FrameBatchTest, FailedWriteIsAnIoErrorAndEmptiesTheBatch) {
  auto [writer, reader] = test::socket_pair();
  // Closing the reading end first makes the write fail against a peer that is gone.
  reader.reset();
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io, asio::local::stream_protocol(), ::dup(writer.get()));
  FrameBatch batch;
  batch.add(FrameKind::Json, "{}");
  try {
    test::run_coroutine<bool>(io, [&]() -> asio::awaitable<bool> {
      co_await async_write_frames(socket, batch);
      co_return true;
    });
    ADD_FAILURE() << "expected an error";
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.kind(), ProtocolError::Kind::Io);
    // Only the suffix is checked: the message ends with the OS error number of the failed write.
    EXPECT_TRUE(std::string(error.what()).ends_with(" (os error 32)")) << error.what();
  }
  // The failed write still empties the batch, so a later flush sends none of its frames.
  EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
