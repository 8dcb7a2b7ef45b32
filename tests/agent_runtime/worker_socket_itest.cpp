// The worker socket protocol against a worker running in this process with the scripted runtime.
#include "agent_runtime/event_log.hpp"
#include "agent_runtime/session_records.hpp"
#include "agent_runtime/worker/run_agent.hpp"
#include "agent_runtime/worker/serve_client.hpp"
#include "async/runtime.hpp"
#include "async/strand.hpp"
#include "json/codec.hpp"
#include "scripted_runtime.hpp"
#include "session_fixture.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "util/sha256.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace zorvane::agent_runtime::test {
namespace {

using namespace std::chrono_literals;

// A worker on a runtime of its own, ended by a shutdown command.
class InProcessWorker {
 public:
  InProcessWorker(const SessionDir& dir, std::vector<std::string> script) : dir_(dir), runtime_(2, 4) {
    done_ =
        boost::asio::co_spawn(async::new_strand(runtime_.executor()),
                              worker::run_agent(dir.spec(std::move(script)), scripted_runtimes(), runtime_.blocking()),
                              boost::asio::use_future);
    EXPECT_TRUE(zorvane::test::eventually([&] { return std::filesystem::exists(dir.metadata()); }, 10s));
  }
  ~InProcessWorker() {
    RawClient(dir_.socket())
        .send(R"({"type":"shutdown"})"
              "\n");
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
  }

 private:
  const SessionDir& dir_;
  async::Runtime runtime_;
  std::future<void> done_;
};

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t seq = first; seq <= last; ++seq) out.push_back(seq);
  return out;
}

const std::string kReady = R"({"type":"ready","session_id":"s1","provider":"claude","protocol_version":2})";

TEST(WorkerSocket, OpeningLinesDecideWhatAClientGets) {
  // Ten logged events; the scripted runtime's ready status becomes the eleventh.
  struct Case {
    std::string name;
    std::optional<std::string> opening;
    bool ready;
    std::vector<std::uint64_t> replayed;
    bool ends;  // the connection ends after that
  };
  const std::vector<Case> cases{
      {"silent client", std::nullopt, true, range(1, 11), false},
      {"attach", R"({"type":"attach"})", true, range(1, 11), false},
      {"tail 0 is 1", R"({"type":"attach","tail":0})", true, {11}, false},
      {"tail 3", R"({"type":"attach","tail":3,"extra":true})", true, range(9, 11), false},
      {"huge tail", R"({"type":"attach","tail":250000})", true, range(1, 11), false},
      {"after beats tail", R"({"type":"attach","after":5,"tail":2})", true, range(6, 11), false},
      {"negative after", R"({"type":"attach","after":-1})", true, range(1, 11), false},
      {"text after", R"({"type":"attach","after":"5"})", true, range(1, 11), false},
      {"interrupt first", R"({"type":"interrupt"})", true, range(1, 12), false},
      {"empty line", "", false, {}, true},
      {"no type", R"({"text":"x"})", false, {}, true},
      {"not json", "{", false, {}, true},
      {"artifact id not text", R"({"type":"read_artifact","artifact_id":7})", false, {}, true},
      {"attach twice", "{\"type\":\"attach\"}\n{\"type\":\"attach\"}", true, range(1, 11), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionDir dir;
    dir.write_log(10);
    InProcessWorker worker(dir, {});
    RawClient client(dir.socket());
    if (c.opening) client.send(*c.opening + "\n");
    if (c.ready) {
      EXPECT_EQ(client.line(), kReady) << c.name;
    }
    std::vector<std::uint64_t> replayed;
    for (std::size_t i = 0; i < c.replayed.size(); ++i) {
      const std::optional<std::string> frame = client.line();
      if (!frame) break;
      replayed.push_back(event_seq(*frame));
    }
    EXPECT_EQ(replayed, c.replayed) << c.name;
    if (c.ends) {
      EXPECT_TRUE(client.ended()) << c.name;
    } else {
      EXPECT_FALSE(client.line(150ms)) << c.name << ": nothing more until something happens";
    }
  }
}

TEST(WorkerSocket, CommandsOnAnAttachedConnectionComeBackAsEvents) {
  SessionDir dir;
  InProcessWorker worker(dir, {});
  RawClient client(dir.socket());
  client.send(R"({"type":"interrupt"})"
              "\n");
  EXPECT_EQ(client.line(), kReady);
  EXPECT_EQ(event_seq(*client.line()), 1u);  // ready status
  const std::string interrupt = *client.line();
  EXPECT_NE(interrupt.find(R"("type":"command.received","payload":{"type":"interrupt"})"), std::string::npos);
  client.send(R"({"message_id":"m1","text":"hi","type":"send_message"})"
              "\n");
  EXPECT_NE(client.line()->find(R"({"type":"send_message","text":"hi","message_id":"m1"})"), std::string::npos);
  client.send("{\"type\":\"attach\"}\n");
  EXPECT_TRUE(client.ended()) << "only the first line may attach";
}

// A client that sends a command and goes away without reading (as the daemon's command sender
// does) is still heard when its line came after the opening wait, as on a busy machine.
TEST(WorkerSocket, ACommandFromAClientThatNoLongerReadsIsStillTaken) {
  SessionDir dir;
  InProcessWorker worker(dir, {});
  {
    RawClient client(dir.socket());
    client.close_reading();
    client.send(R"({"type":"interrupt"})");
    // The worker attaches the client without an opening line and fails to greet it.
    std::this_thread::sleep_for(3 * worker::kOpeningLineWait);
    client.send("\n");
  }
  EXPECT_TRUE(zorvane::test::eventually([&] {
    return zorvane::test::read_file(dir.event_log())
               .find(R"("type":"command.received","payload":{"type":"interrupt"})") != std::string::npos;
  }));
}

// A large prompt whose line takes longer than the opening wait to arrive, from a client that
// never reads, behind a replay far larger than a socket buffer: it is read whole and taken, not
// mistaken for an attach whose replay then waits on the client while the client waits on it.
TEST(WorkerSocket, ALargeCommandArrivingAfterTheOpeningWaitIsReadWholeAndTaken) {
  SessionDir dir;
  dir.write_log(50000);
  InProcessWorker worker(dir, {});
  const std::string line =
      json::to_compact(RuntimeCommand(command::SendMessage{std::string(4 * 1024 * 1024, 'p'), "big-1"})) + "\n";
  {
    RawClient client(dir.socket());
    client.set_send_limit(20s);
    client.send(line.substr(0, 1000));
    std::this_thread::sleep_for(3 * worker::kOpeningLineWait);
    EXPECT_NO_THROW(client.send(line.substr(1000)));
  }
  EXPECT_TRUE(zorvane::test::eventually(
      [&] { return zorvane::test::read_file(dir.event_log()).find(R"("message_id":"big-1")") != std::string::npos; },
      30s));
}

// What the session sent last reaches an attached client before the worker ends, though the
// client is still reading then: the worker's process ends right after, taking its connections.
TEST(WorkerSocket, AnAttachedClientGetsEveryEventBeforeTheWorkerEnds) {
  SessionDir dir;
  auto runtime = std::make_unique<async::Runtime>(2, 4);
  std::future<void> done = boost::asio::co_spawn(
      async::new_strand(runtime->executor()), worker::run_agent(dir.spec({}), scripted_runtimes(), runtime->blocking()),
      boost::asio::use_future);
  ASSERT_TRUE(zorvane::test::eventually([&] { return std::filesystem::exists(dir.metadata()); }, 10s));
  RawClient client(dir.socket());
  // More than a socket buffer holds, so the connection still has events to write at the end.
  client.send(R"({"type":"attach"})"
              "\n"
              R"({"message_id":"m1","text":"burst 5000","type":"send_message"})"
              "\n"
              R"({"type":"shutdown"})"
              "\n");
  std::atomic<bool> closed_when_done = false;
  std::thread ender([&] {
    done.wait();
    closed_when_done = client.closed_by_peer();
    runtime.reset();
  });
  std::uint64_t last = 0;
  for (std::optional<std::string> line = client.line(); line; line = client.line()) {
    if (line->find(R"("seq":)") != std::string::npos) last = event_seq(*line);
  }
  ender.join();
  EXPECT_TRUE(closed_when_done) << "the worker ended before its connection had written everything";
  const std::string log = zorvane::test::read_file(dir.event_log());
  EXPECT_GT(last, 5000u);
  EXPECT_EQ(last, static_cast<std::uint64_t>(std::count(log.begin(), log.end(), '\n')));
}

// The same client when its line comes while the log is being replayed to it: the replay fails
// once the client is gone, and the command is taken all the same (a shutdown sent so was lost).
TEST(WorkerSocket, ACommandFromAClientThatLeavesDuringTheReplayIsStillTaken) {
  SessionDir dir;
  dir.write_log(50000);  // far more than a socket buffer holds, so the replay waits on the client
  InProcessWorker worker(dir, {});
  {
    RawClient client(dir.socket());
    std::this_thread::sleep_for(3 * worker::kOpeningLineWait);  // attached without an opening line
    client.send(R"({"type":"interrupt"})"
                "\n");
  }
  EXPECT_TRUE(zorvane::test::eventually([&] {
    return zorvane::test::read_file(dir.event_log())
               .find(R"("type":"command.received","payload":{"type":"interrupt"})") != std::string::npos;
  }));
}

TEST(WorkerSocket, AHalfClosedClientGetsTheReplayAndTheEnd) {
  SessionDir dir;
  dir.write_log(3);
  InProcessWorker worker(dir, {});
  RawClient client(dir.socket());
  client.close_writing();
  EXPECT_EQ(client.line(), kReady);
  for (std::uint64_t seq = 1; seq <= 4; ++seq) EXPECT_EQ(event_seq(*client.line()), seq);
  EXPECT_TRUE(client.ended());
}

TEST(WorkerSocket, ATailReachesBackAtMost100000Events) {
  SessionDir dir;
  dir.write_log(100005);
  InProcessWorker worker(dir, {});
  RawClient client(dir.socket());
  client.send(R"({"type":"attach","tail":250000})"
              "\n");
  EXPECT_EQ(client.line(), kReady);
  // 100,005 logged events and the ready status: the last 100,000 are 7 to 100,006.
  for (std::uint64_t seq = 7; seq <= 100006; ++seq) {
    const std::optional<std::string> frame = client.line();
    ASSERT_TRUE(frame) << "missing " << seq;
    ASSERT_EQ(event_seq(*frame), seq);
  }
  EXPECT_FALSE(client.line(150ms)) << "nothing more";
}

TEST(WorkerSocket, ArtifactsComeAsAHeaderAndExactlyTheirBytes) {
  SessionDir dir;
  InProcessWorker worker(dir, {"artifact=img1:image/png:PNGDATA"});
  RawClient found(dir.socket());
  found.send(R"({"type":"read_artifact","artifact_id":"img1"})"
             "\n");
  EXPECT_EQ(found.rest(),
            json::to_compact(WorkerArtifactHeader{"image/png", 7, util::sha256_hex("PNGDATA")}) + "\nPNGDATA");
  RawClient missing(dir.socket());
  missing.send(R"({"type":"read_artifact","artifact_id":"nope"})"
               "\n");
  EXPECT_EQ(missing.rest(), "{\"type\":\"error\",\"message\":\"live artifact not found\"}\n");
}

TEST(WorkerSocket, AClientStalledPastTheBroadcastGetsEveryEventOnceInOrder) {
  SessionDir dir;
  InProcessWorker worker(dir, {});
  RawClient stalled(dir.socket());
  stalled.send(R"({"type":"attach"})"
               "\n");
  EXPECT_EQ(stalled.line(), kReady);
  EXPECT_EQ(event_seq(*stalled.line()), 1u);
  // 70,000 events while it reads nothing: more than the broadcast keeps.
  RawClient sender(dir.socket());
  sender.send(R"({"type":"send_message","text":"burst 70000","message_id":"m"})"
              "\n");
  const std::uint64_t last = 2 + 70000;  // the command echo, then the burst
  ASSERT_TRUE(zorvane::test::eventually([&] { return last_sequence(dir.event_log()) >= last; }, 60s));
  for (std::uint64_t seq = 2; seq <= last; ++seq) {
    const std::optional<std::string> frame = stalled.line();
    ASSERT_TRUE(frame) << "missing " << seq;
    ASSERT_EQ(event_seq(*frame), seq);
  }
  EXPECT_FALSE(stalled.line(200ms)) << "nothing twice";
}

TEST(WorkerSocket, ARequestLineOverTheLimitClosesTheConnection) {
  SessionDir dir;
  InProcessWorker worker(dir, {});
  RawClient client(dir.socket());
  EXPECT_EQ(client.line(), kReady);
  std::thread writer([&] {
    try {
      client.send(std::string(17 * 1024 * 1024, 'x'));
    } catch (const std::exception&) {
      // the worker closed the connection mid-write
    }
  });
  EXPECT_EQ(event_seq(*client.line()), 1u);
  EXPECT_TRUE(client.ended(20s));
  writer.join();
}

}  // namespace
}  // namespace zorvane::agent_runtime::test
