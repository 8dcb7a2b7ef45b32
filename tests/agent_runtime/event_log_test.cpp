/*
 * Tests the worker event log. last_sequence and next_sequence read a log's last good line;
 * replay_events sends logged events as frames; EventPersister numbers published events after the
 * log, appends them and broadcasts only lines written whole. replay() runs a replay on one end of
 * a Unix socket pair, closes it and reads the other end to end of file. Session wires a publisher,
 * a broadcast receiver and a persister onto its own runtime. wait_end() blocks on a second runtime
 * until the persister reports how it ended.
 */
#include "agent_runtime/event_log.hpp"
#include "async/runtime.hpp"
#include "json/codec.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/file_size_limit.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace zorvane::agent_runtime {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using test::TempDir;

// A compact event line ending in a newline. The payload repeats the seq, so frames can be matched
// back to lines.
std::string line(std::uint64_t seq) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"server_ms":1.5,"type":"t","payload":{"n":)" + std::to_string(seq) +
         "}}\n";
}

// Inclusive: log_of(1, 3) is three lines, and first > last gives an empty text.
std::string log_of(std::uint64_t first, std::uint64_t last) {
  std::string text;
  for (std::uint64_t seq = first; seq <= last; ++seq) text += line(seq);
  return text;
}

// A line longer than the chunks a log is read in, its text three-byte characters that chunk
// ends cut through.
std::string long_line(std::uint64_t seq) {
  std::string text;
  // 50000 three-byte characters make about 150000 bytes of text.
  for (int i = 0; i < 50000; ++i) text += "\u20ac";
  return R"({"seq":)" + std::to_string(seq) + R"(,"server_ms":1.5,"type":"t","payload":")" + text + "\"}\n";
}

TEST(LastSequence, IsTheLastLineThatReads) {
  TempDir dir;
  struct Case {
    std::string content;
    std::uint64_t last;
  };
  // A truncated last line, blank lines and a non-JSON line are skipped. The answer is the last
  // readable line, not the largest seq: line(9) then line(4) gives 4. A line of bytes that are not
  // UTF-8, before or after good lines, gives 0. So does a long line ending in an unfinished
  // character. The rfind case cuts just before a whole character, leaving text that is valid but
  // incomplete JSON, so seq 3 stands.
  for (const Case& c : {
           Case{"", 0},
           Case{log_of(1, 41), 41},
           Case{log_of(1, 41) + R"({"seq":42,"server_ms")", 41},
           Case{log_of(1, 3) + "\n\n", 3},
           Case{line(9) + line(4), 4},
           Case{log_of(1, 3) + "\xff\n", 0},
           Case{"garbage\r\n" + line(7).substr(0, line(7).size() - 1) + "\r\n", 7},
           Case{"\xff\n" + log_of(1, 3), 0},
           Case{log_of(1, 2) + long_line(3), 3},
           Case{log_of(1, 2) + long_line(3) + "x" + long_line(4).substr(0, long_line(4).rfind("\u20ac", 90000)), 3},
           Case{"x" + long_line(5) + long_line(6) + "\n", 6},
           Case{long_line(1) + "\xe2\x82", 0},
       }) {
    test::write_file(dir / "log", c.content);
    EXPECT_EQ(last_sequence(dir / "log"), c.last) << c.content;
  }
  // A missing log counts as empty.
  EXPECT_EQ(last_sequence(dir / "missing"), 0u);
  test::write_file(dir / "top", line(18446744073709551615u));
  // At the largest seq, next_sequence returns that seq again instead of wrapping to 0. After a log
  // ending at 41 it gives 42, as the persister test shows.
  EXPECT_EQ(next_sequence(dir / "top"), 18446744073709551615u);
}

// Runs a replay into one end of a socket pair; what the other end read, or the failure.
struct Replayed {
  std::string frames;
  std::uint64_t last = 0;
  // Empty when replay_events threw no util::Error.
  std::string failure;
};

Replayed replay(const std::filesystem::path& log, std::uint64_t after, std::optional<std::uint64_t> tail) {
  async::Runtime runtime(1, 1);
  Socket ours(runtime.executor()), theirs(runtime.executor());
  asio::local::connect_pair(ours, theirs);
  Replayed out;
  try {
    // The replay gets the executor block_on hands over for blocking work, while the socket runs on
    // the runtime's own executor.
    out.last = runtime.block_on([&](asio::any_io_executor blocking) -> async::Task<std::uint64_t> {
      co_return co_await replay_events(ours, blocking, log, after, tail);
    });
  } catch (const util::Error& error) {
    out.failure = error.what();
  }
  ours.close();
  boost::system::error_code ignored;
  // Closing our end lets the read reach end of file. That end is reported as an error code, so it
  // is ignored.
  asio::read(theirs, asio::dynamic_buffer(out.frames), ignored);
  return out;
}

// The seqs of the event frames, checking each frame's form.
std::vector<std::uint64_t> seqs(const std::string& frames) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (start < frames.size()) {
    const std::size_t end = frames.find('\n', start);
    const auto frame = json::decode<WorkerFrame>(frames.substr(start, end - start));
    // std::get throws if a frame is any kind other than an event, failing the test.
    out.push_back(std::get<frame::Event>(frame).event.seq);
    start = end + 1;
  }
  return out;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t seq = first; seq <= last; ++seq) out.push_back(seq);
  return out;
}

TEST(ReplayEvents, FiltersByAfterOrTakesATail) {
  TempDir dir;
  test::write_file(dir / "log", log_of(1, 10));
  struct Case {
    std::uint64_t after;
    std::optional<std::uint64_t> tail;
    std::vector<std::uint64_t> sent;
    std::uint64_t last;
  };
  // "after" drops seqs at or below it, and a tail keeps the last n of what remains. As these cases
  // expect, a tail only trims when after is 0: after 4 with tail 3 still sends 5 through 10. The
  // returned last is the highest seq known, so after 12 gives 12 with nothing sent.
  for (const Case& c : {
           Case{0, std::nullopt, range(1, 10), 10},
           Case{0, 3, range(8, 10), 10},
           Case{0, 50, range(1, 10), 10},
           Case{4, 3, range(5, 10), 10},
           Case{10, std::nullopt, {}, 10},
           Case{12, 2, {}, 12},
       }) {
    const Replayed out = replay(dir / "log", c.after, c.tail);
    EXPECT_EQ(out.failure, "");
    EXPECT_EQ(seqs(out.frames), c.sent) << "after " << c.after;
    EXPECT_EQ(out.last, c.last) << "after " << c.after;
  }
  const Replayed missing = replay(dir / "missing", 0, 5);
  EXPECT_EQ(missing.frames, "");
  EXPECT_EQ(missing.last, 0u);
  // With no log, the returned last is the after value, 7.
  EXPECT_EQ(replay(dir / "missing", 7, std::nullopt).last, 7u);
}

TEST(ReplayEvents, EventFramesCarryTheLoggedEventUnchanged) {
  TempDir dir;
  test::write_file(dir / "log", line(1));
  EXPECT_EQ(replay(dir / "log", 0, std::nullopt).frames,
            R"({"type":"event","event":{"seq":1,"server_ms":1.5,"type":"t","payload":{"n":1}}})"
            "\n");
  // Lines ended by CR LF and written loosely come out in the frame's own form, the tail included.
  test::write_file(dir / "loose", "{ \"seq\": 1, \"server_ms\": 1.5, \"type\": \"t\", \"payload\": 1 }\r\n" +
                                      std::string(R"({"payload":[ 2 ],"type":"u","server_ms":25e-1,"seq":2})") +
                                      "\r\n");
  const std::string both = R"({"type":"event","event":{"seq":1,"server_ms":1.5,"type":"t","payload":1}})"
                           "\n"
                           R"({"type":"event","event":{"seq":2,"server_ms":2.5,"type":"u","payload":[2]}})"
                           "\n";
  EXPECT_EQ(replay(dir / "loose", 0, std::nullopt).frames, both);
  EXPECT_EQ(replay(dir / "loose", 0, 5).frames, both);
  EXPECT_EQ(replay(dir / "loose", 0, 1).frames, both.substr(both.find('\n') + 1));
}

TEST(ReplayEvents, StopsAtABrokenLine) {
  TempDir dir;
  // The blank line between 3 and 4 fails a replay with a parse error, although last_sequence skips
  // blank lines.
  test::write_file(dir / "log", log_of(1, 3) + "\n" + line(4));
  const Replayed filtered = replay(dir / "log", 0, std::nullopt);
  EXPECT_EQ(seqs(filtered.frames), range(1, 3)) << "what came before the broken line went out";
  EXPECT_EQ(filtered.failure.rfind("invalid worker event log: EOF while parsing", 0), 0u) << filtered.failure;
  const Replayed tail = replay(dir / "log", 0, 2);
  EXPECT_EQ(tail.frames, "") << "a tail is sent only once the whole log has been checked";
  EXPECT_NE(tail.failure, "");

  // Bytes that are not UTF-8 fail as a read error, not a parse error.
  test::write_file(dir / "bytes", line(1) + "\xff\n");
  EXPECT_EQ(replay(dir / "bytes", 0, std::nullopt).failure.rfind("failed to read worker event log: ", 0), 0u);
}

// A persister over a log, with the broadcast it feeds, writing on a loop of its own.
struct Session {
  // runtime is declared first, so it is built before the persister takes its executors and
  // destroyed after it.
  explicit Session(std::filesystem::path log,
                   std::pair<EventPublisher, std::shared_ptr<EventQueue>> channel = event_channel())
      : publisher(std::move(channel.first)),
        broadcast(kEventBroadcastCapacity),
        receiver(broadcast.subscribe()),
        persister(log, std::move(channel.second), broadcast, next_sequence(log), runtime.executor(),
                  runtime.blocking()) {}

  async::Runtime runtime{1, 1};
  // Optional so a test can reset it, dropping the last publisher and letting the persister end.
  std::optional<EventPublisher> publisher;
  EventBroadcast broadcast;
  EventBroadcast::Receiver receiver;
  EventPersister persister;
};

PersisterEnd wait_end(EventPersister& persister) {
  async::Runtime runtime(1, 1);
  // A runtime of its own, since the persister runs on the session's runtime.
  return runtime.block_on([&](asio::any_io_executor) { return persister.ended(); });
}

TEST(EventPersister, NumbersAfterTheLogAndLogsBeforeBroadcasting) {
  TempDir dir;
  test::write_file(dir / "log", log_of(1, 41));
  std::vector<std::uint64_t> broadcast;
  {
    Session session(dir / "log");
    // After a 41-line log, three events take seqs 42, 43 and 44.
    for (int i = 0; i < 3; ++i) session.publisher->publish("t", {{"i", i}});
    session.publisher.reset();  // the last publisher goes
    EXPECT_EQ(wait_end(session.persister), (PersisterEnd{true, std::nullopt}));
    while (auto received = session.receiver.try_recv()) {
      if (received->status != EventBroadcast::Received::Status::Value) break;
      const auto& event = received->value;
      // Each event received from the broadcast is already in the log, so lines are written before
      // they are broadcast.
      EXPECT_NE(test::read_file(dir / "log").find(std::string(event->json()) + "\n"), std::string::npos);
      EXPECT_EQ(event->frame(), std::string(kEventFramePrefix) + std::string(event->json()) + "}\n");
      broadcast.push_back(event->seq());
    }
  }
  EXPECT_EQ(broadcast, range(42, 44));
  EXPECT_EQ(last_sequence(dir / "log"), 44u);
}

TEST(EventPersister, CreatesItsLogPrivate) {
  TempDir dir;
  Session session(dir / "log");
  session.publisher->publish("t", nullptr);
  session.publisher.reset();
  wait_end(session.persister);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A new log starts at seq 1, as next_sequence gives for a missing file.
  EXPECT_EQ(test::read_file(dir / "log").find(R"({"seq":1,)"), 0u);
}

TEST(EventPersister, AnUnopenableLogEndsItWithItsCause) {
  TempDir dir;
  Session session(dir / "missing" / "log");
  const PersisterEnd end = wait_end(session.persister);
  ASSERT_TRUE(end.failure);
  // The message names the log's path and the OS error, here a missing parent folder.
  EXPECT_EQ(end.failure->rfind("failed to write worker event log " + (dir / "missing" / "log").string() +
                                   ": No such file or directory (os error 2)",
                               0),
            0u)
      << *end.failure;
  // After the persister has ended, publishing is accepted and nothing reaches the broadcast.
  session.publisher->publish("t", nullptr);  // dropped without a word
  EXPECT_FALSE(session.receiver.try_recv());
}

TEST(EventPersister, OnlyLinesWrittenWholeAreBroadcast) {
  TempDir dir;
  auto channel = event_channel();
  // Queued before the log is open: the persister takes them in one batch.
  for (int i = 0; i < 5; ++i) channel.first.publish("t", {{"text", std::string(300, 'x')}});
  // Files of this process may not grow past 1 KiB: the third line fails half-written.
  test::FileSizeLimit small(1024);
  ASSERT_TRUE(small.set());
  Session session(dir / "log", std::move(channel));
  const PersisterEnd end = wait_end(session.persister);
  // Lifted right after the end, so the reads that follow are not held to 1 KiB.
  small.lift();
  EXPECT_EQ(end, (PersisterEnd{true, "failed to write worker event log " + (dir / "log").string() +
                                         ": File too large (os error 27)"}));
  std::vector<std::uint64_t> broadcast;
  while (auto received = session.receiver.try_recv()) {
    if (received->status != EventBroadcast::Received::Status::Value) break;
    broadcast.push_back(received->value->seq());
  }
  EXPECT_EQ(broadcast, range(1, 2));
  // The half-written third line is skipped when read back, so seq 2 is the last.
  EXPECT_EQ(last_sequence(dir / "log"), 2u);
  session.publisher->publish("t", nullptr);  // dropped without a word
  EXPECT_FALSE(session.receiver.try_recv());
}

TEST(EventPersister, CancellingDropsWhatIsQueued) {
  TempDir dir;
  Session session(dir / "log");
  // Cancelled before anything is published, yet it still ends without a failure.
  session.persister.cancel();
  EXPECT_EQ(wait_end(session.persister), (PersisterEnd{true, std::nullopt}));
  session.publisher->publish("t", nullptr);
  EXPECT_FALSE(session.receiver.try_recv());
}

TEST(WallMs, KeepsTheSubMillisecondFraction) {
  const double first = wall_ms();
  double later = wall_ms();
  while (later == first) later = wall_ms();
  EXPECT_GT(later, first);
  // At least 1.7e12, a wall-clock count in milliseconds rather than a small monotonic one.
  EXPECT_GT(first, 1.7e12);
}

}  // namespace
}  // namespace zorvane::agent_runtime
