/*
 * Runs four ways of reading frames through the same cases over Unix socket pairs: blocking
 * read_frame, async_read_frame on a fresh asio socket per read, and FrameReader with a large and a
 * tiny buffer kept across reads. It then tests frame writing and JSON frames. Each helper wraps a
 * dup of a descriptor in its own io_context and socket, runs one coroutine to completion and
 * rethrows its exception, so the tests stay synchronous. The reads_ahead flag marks the ways that
 * may buffer bytes past a frame; only the others are checked with pending_bytes for bytes left
 * unread.
 */
#include "daemon_api/protocol/frame.hpp"
#include "daemon_api/protocol/frame_async.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "daemon_api/protocol/frame_reader.hpp"
#include "frame_wire.hpp"
#include "json/record.hpp"
#include "util/fd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>

namespace zorvane::daemon_api::protocol {
namespace {

using test::frame_bytes;
using test::header;
using test::socket_pair;
namespace asio = boost::asio;

// Runs an awaitable to completion on a socket that wraps a duplicate of `fd`.
template <class T>
T run_on_socket(int fd, std::function<asio::awaitable<T>(asio::local::stream_protocol::socket&)> body) {
  // A fresh io_context per call keeps runs independent, and the dup means destroying the socket
  // closes only the copy, not the descriptor the test still holds.
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io, asio::local::stream_protocol(), ::dup(fd));
  std::exception_ptr failure;
  std::optional<T> result;
  // The completion handler gets the coroutine's exception, or null on success; it is the only way
  // a failure leaves the coroutine.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await body(socket)); },
      [&](std::exception_ptr error) { failure = error; });
  // run() returns once the spawned coroutine finishes, since it is the only work queued.
  io.run();
  if (failure) std::rethrow_exception(failure);
  // result is set whenever no exception was reported, because emplace is the coroutine's last
  // step.
  return std::move(*result);
}

// Reads the next frame of one descriptor.
using FrameSession = std::function<std::optional<Frame>()>;

// A way of reading frames from a descriptor; every way is run through the same cases.
struct ReadWay {
  std::string name;
  std::function<FrameSession(int)> open;
  // Whether it may take bytes past the frame (or the bad header) it reads.
  bool reads_ahead = false;
};

std::optional<Frame> read_blocking(int fd) { return read_frame(fd); }

// Each call builds a new socket, so anything taken past one frame would be lost before the next
// call; this way runs with reads_ahead false.
std::optional<Frame> read_async(int fd) {
  return run_on_socket<std::optional<Frame>>(
      fd, [](auto& socket) -> asio::awaitable<std::optional<Frame>> { co_return co_await async_read_frame(socket); });
}

// A buffered reader of `capacity` bytes over its own socket on a duplicate of the descriptor,
// kept from read to read.
FrameSession buffered_session(int fd, std::size_t capacity) {
  // Socket and reader live in one shared State so the reader's buffered bytes carry from call to
  // call. io is declared first because the socket is built on it.
  struct State {
    asio::io_context io;
    asio::local::stream_protocol::socket socket;
    FrameReader reader;
    State(int fd, std::size_t capacity) : socket(io, asio::local::stream_protocol(), ::dup(fd)), reader(capacity) {}
  };
  auto state = std::make_shared<State>(fd, capacity);
  // Copies of the returned session share one State, which lives until the last copy is gone.
  return [state] {
    return test::run_coroutine<std::optional<Frame>>(state->io,
                                                     [&] { return state->reader.async_read_frame(state->socket); });
  };
}

void write_async(int fd, FrameKind kind, std::string_view payload) {
  run_on_socket<bool>(fd, [&](auto& socket) -> asio::awaitable<bool> {
    co_await async_write_frame(socket, kind, payload);
    co_return true;
  });
}

// The error text of a read, or "" when it succeeded.
std::string read_error(const FrameSession& read) {
  try {
    read();
  } catch (const ProtocolError& error) {
    return error.what();
  }
  return "";
}

// Bytes waiting on the descriptor, without blocking.
std::size_t pending_bytes(int fd) {
  char buffer[64];
  // MSG_PEEK leaves the bytes in place, and MSG_DONTWAIT returns at once when none wait; that -1
  // becomes 0. Counts are capped at the 64-byte buffer.
  const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
  return count < 0 ? 0 : static_cast<std::size_t>(count);
}

class FrameReadTest : public testing::TestWithParam<ReadWay> {
 protected:
  FrameSession open(int fd) const { return GetParam().open(fd); }
};

TEST_P(FrameReadTest, ReadsFramesBackToBackAndThenCleanEnd) {
  auto [writer, reader] = socket_pair();
  // Three frames with payloads of 3, 0 and 2 bytes. Closing the writer right after makes the
  // fourth read a clean end.
  util::write_all(writer.get(), frame_bytes(1, "abc") + frame_bytes(2, "") + frame_bytes(3, "\x1b["));
  writer.reset();
  const FrameSession read = open(reader.get());
  const auto first = read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, FrameKind::Json);
  EXPECT_EQ(first->payload, "abc");
  const auto empty = read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, FrameKind::TerminalBytes);
  EXPECT_EQ(empty->payload, "");
  const auto screen = read();
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->kind, FrameKind::TerminalScreen);
  EXPECT_EQ(screen->payload, "\x1b[");
  // A stream ending exactly between frames gives an empty optional rather than an error.
  EXPECT_FALSE(read());
}

TEST_P(FrameReadTest, EndOfStreamInsideAFrameIsAnError) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // header(4, 1) is a Json header announcing 4 payload bytes, and each case cuts the stream at a
  // different point in it.
  const std::string full = header(4, 1);
  // Cutting inside the length gives "early eof". Cutting after the whole length but before the
  // kind byte gives "unexpected end of file", and cutting inside the payload gives "early eof"
  // again. An empty stream is a clean end, not a case here.
  const Case cases[] = {
      {full.substr(0, 1), "protocol I/O error: early eof"},
      {full.substr(0, 2), "protocol I/O error: early eof"},
      {full.substr(0, 3), "protocol I/O error: early eof"},
      {full.substr(0, 4), "protocol I/O error: unexpected end of file"},
      {full, "protocol I/O error: early eof"},
      {full + "abc", "protocol I/O error: early eof"},
  };
  for (const Case& c : cases) {
    auto [writer, reader] = socket_pair();
    util::write_all(writer.get(), c.bytes);
    writer.reset();
    EXPECT_EQ(read_error(open(reader.get())), c.error) << c.bytes.size() << " bytes";
  }
}

TEST_P(FrameReadTest, OversizedLengthIsRefusedBeforeTheKindByte) {
  // 16777217 is one over the limit; 0xffffffff is the largest length the 4-byte field can carry.
  for (const std::uint32_t length : {16777217u, 0xffffffffu}) {
    auto [writer, reader] = socket_pair();
    util::write_all(writer.get(), header(length, 1));
    try {
      open(reader.get())();
      ADD_FAILURE() << "expected an error";
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.kind(), ProtocolError::Kind::FrameTooLarge);
      EXPECT_EQ(std::string(error.what()),
                "frame payload is " + std::to_string(length) + " bytes; maximum is 16777216");
    }
    // The kind byte is still waiting.
    if (!GetParam().reads_ahead) {
      // Only the four length bytes were consumed, so the kind byte is the one byte still waiting.
      EXPECT_EQ(pending_bytes(reader.get()), 1u);
    }
  }
}

TEST_P(FrameReadTest, UnknownKindIsRefusedWithoutReadingThePayload) {
  // The tests use kinds 1 to 3 as the known ones; 0, 4 and 255 lie just below, just above and at
  // the top of the byte.
  for (const std::uint8_t kind : {0, 4, 255}) {
    auto [writer, reader] = socket_pair();
    util::write_all(writer.get(), header(2, kind) + "xy");
    EXPECT_EQ(read_error(open(reader.get())), "unknown frame kind " + std::to_string(kind));
    if (!GetParam().reads_ahead) {
      // The header is consumed, but the 2-byte payload "xy" is still on the socket.
      EXPECT_EQ(pending_bytes(reader.get()), 2u);
    }
  }
}

TEST_P(FrameReadTest, FrameArrivingInPiecesIsReadWhole) {
  auto [writer, reader] = socket_pair();
  const std::string bytes = header(5, 2) + "piece";
  // fd is copied into the thread. One byte every 2 ms forces the reader through many short reads
  // of a single frame.
  std::thread slow_writer([&, fd = writer.get()] {
    for (const char c : bytes) {
      util::write_all(fd, std::string_view(&c, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto frame = open(reader.get())();
  slow_writer.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, FrameKind::TerminalBytes);
  EXPECT_EQ(frame->payload, "piece");
}

// The last argument names each instance after ReadWay::name. TinyBuffer's 6 bytes hold a 5-byte
// header plus one payload byte, so payloads go straight into the frame.
INSTANTIATE_TEST_SUITE_P(
    Ways, FrameReadTest,
    testing::Values(ReadWay{"Blocking", [](int fd) -> FrameSession { return [fd] { return read_blocking(fd); }; }},
                    ReadWay{"Async", [](int fd) -> FrameSession { return [fd] { return read_async(fd); }; }},
                    // Also with a buffer smaller than most frames, so payloads go straight to the frame.
                    ReadWay{"Buffered", [](int fd) { return buffered_session(fd, FrameReader::kDefaultCapacity); },
                            true},
                    ReadWay{"TinyBuffer", [](int fd) { return buffered_session(fd, 6); }, true}),
    [](const testing::TestParamInfo<ReadWay>& info) { return info.param.name; });

// The 16 MiB payload is more than a socket buffer holds, so writing runs on its own thread while
// this thread reads.
TEST(FrameWriteTest, LargestPayloadRoundTripsBothWays) {
  const std::string payload(kMaxFramePayload, 'z');
  for (const bool async : {false, true}) {
    auto [writer, reader] = socket_pair();
    std::thread sender([&, fd = writer.get()] {
      if (async) {
        write_async(fd, FrameKind::TerminalScreen, payload);
      } else {
        write_frame(fd, FrameKind::TerminalScreen, payload);
      }
    });
    // Pairs are crossed: the async writer meets the blocking reader and the blocking writer the
    // async reader, so each side is checked against the other.
    const auto frame = async ? read_blocking(reader.get()) : read_async(reader.get());
    sender.join();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, FrameKind::TerminalScreen);
    EXPECT_EQ(frame->payload.size(), payload.size());
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing 16 MiB strings.
    EXPECT_TRUE(frame->payload == payload);
  }
}

TEST(FrameWriteTest, OversizedPayloadIsRefusedBeforeAnyByte) {
  const std::string payload(kMaxFramePayload + 1, 'z');
  auto [writer, reader] = socket_pair();
  const auto expect_refused = [&](const std::function<void()>& write) {
    try {
      write();
      ADD_FAILURE() << "expected an error";
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.kind(), ProtocolError::Kind::FrameTooLarge);
      EXPECT_STREQ(error.what(), "frame payload is 16777217 bytes; maximum is 16777216");
    }
    // Nothing reached the peer: the size check comes before any byte is sent.
    EXPECT_EQ(pending_bytes(reader.get()), 0u);
  };
  expect_refused([&] { write_frame(writer.get(), FrameKind::TerminalBytes, payload); });
  expect_refused([&] { write_async(writer.get(), FrameKind::TerminalBytes, payload); });
}

TEST(FrameWriteTest, HeaderLayoutOnTheWire) {
  auto [writer, reader] = socket_pair();
  // 0x010203 makes each length byte different, so their order shows on the wire.
  write_frame(writer.get(), FrameKind::TerminalBytes, std::string(0x010203, 'q'));
  writer.reset();
  const std::string bytes = util::read_to_end(reader.get());
  ASSERT_EQ(bytes.size(), 5u + 0x010203);
  // Four length bytes, most significant first, then kind byte 2 for TerminalBytes.
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x00\x01\x02\x03\x02", 5));
}

TEST(FrameWriteTest, ClosedPeerIsAnIoErrorNotASignal) {
  for (const bool async : {false, true}) {
    auto [writer, reader] = socket_pair();
    // Closing the reading end makes the write fail. The process must survive it and see a
    // ProtocolError of kind Io for both the blocking and async writers.
    reader.reset();
    try {
      if (async) {
        write_async(writer.get(), FrameKind::Json, "{}");
      } else {
        write_frame(writer.get(), FrameKind::Json, "{}");
      }
      ADD_FAILURE() << "expected an error";
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.kind(), ProtocolError::Kind::Io);
      EXPECT_TRUE(std::string(error.what()).ends_with(" (os error 32)")) << error.what();
    }
  }
}

struct Ping {
  std::string text;
  std::uint32_t count = 0;
  // The expected JSON below shows text serialized before count.
  ZORVANE_RECORD(Ping, ZORVANE_FIELD(text), ZORVANE_FIELD(count))
};

TEST(FrameJsonTest, WritesCompactJsonAndReadsItBack) {
  auto [writer, reader] = socket_pair();
  // The text has a space and a newline to check escaping in the compact output.
  write_json(writer.get(), Ping{"a b\n", 2});
  const auto frame = read_frame(reader.get());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, FrameKind::Json);
  EXPECT_EQ(frame->payload, R"({"text":"a b\n","count":2})");

  write_json(writer.get(), Ping{"x", 7});
  const auto ping = read_json<Ping>(reader.get());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->text, "x");
  EXPECT_EQ(ping->count, 7u);

  // The async write goes to the same writer descriptor through a dup, so the blocking read below
  // picks it up.
  run_on_socket<bool>(writer.get(), [](auto& socket) -> asio::awaitable<bool> {
    // Named: g++ 12 mishandles temporaries with destructors inside a co_await expression.
    const Ping value{"async", 9};
    co_await async_write_json(socket, value);
    co_return true;
  });
  const auto async_ping = read_json<Ping>(reader.get());
  ASSERT_TRUE(async_ping);
  EXPECT_EQ(async_ping->text, "async");
  EXPECT_EQ(async_ping->count, 9u);

  writer.reset();
  // With the writer closed, read_json returns an empty optional instead of throwing.
  EXPECT_FALSE(read_json<Ping>(reader.get()));
}

TEST(FrameJsonTest, RefusesOtherKindsAndBadDocuments) {
  struct Case {
    std::string frame;
    std::string error_prefix;
  };
  // Parse errors are compared by prefix only, since the parser's detail follows. An empty prefix
  // means the read must succeed, so whitespace and a trailing newline around one document are
  // accepted while an empty payload or two documents are refused.
  const Case cases[] = {
      {frame_bytes(2, "{}"), "expected JSON frame, received TerminalBytes"},
      {frame_bytes(3, "{}"), "expected JSON frame, received TerminalScreen"},
      {frame_bytes(1, "{nope"), "invalid protocol JSON: "},
      {frame_bytes(1, ""), "invalid protocol JSON: "},
      {frame_bytes(1, R"({"text":"a","count":1}{"text":"b","count":2})"), "invalid protocol JSON: "},
      {frame_bytes(1, R"( {"text":"a","count":1} )"
                      "\n"),
       ""},
      {frame_bytes(1, R"({"text":"a"})"), "invalid protocol JSON: missing field `count`"},
  };
  // Blocking and async readers must give the same errors for every case.
  for (const bool async : {false, true}) {
    for (const Case& c : cases) {
      auto [writer, reader] = socket_pair();
      util::write_all(writer.get(), c.frame);
      writer.reset();
      std::string error;
      try {
        if (async) {
          // The parsed value is discarded; only the error text matters here.
          run_on_socket<std::optional<Ping>>(reader.get(), [](auto& socket) -> asio::awaitable<std::optional<Ping>> {
            co_return co_await async_read_json<Ping>(socket);
          });
        } else {
          read_json<Ping>(reader.get());
        }
      } catch (const ProtocolError& e) {
        error = e.what();
      }
      if (c.error_prefix.empty()) {
        EXPECT_EQ(error, "") << c.frame;
      } else {
        EXPECT_EQ(error.substr(0, c.error_prefix.size()), c.error_prefix) << c.frame << " -> " << error;
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::daemon_api::protocol
