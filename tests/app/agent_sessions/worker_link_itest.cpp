// The worker link against a worker played in-process: what it asks for on each connection, what
// it stores, how it ends, and what it sends.

#include "agent_runtime/socket_path.hpp"
#include "app/agent_sessions/session.hpp"
#include "app/agent_sessions/sessions.hpp"
#include "app/agent_sessions/worker_link.hpp"
#include "async/runtime.hpp"
#include "async/strand.hpp"
#include "link_fixture.hpp"
#include "scripted_worker.hpp"
#include "test_support/eventually.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace zorvane::app::agent_sessions {
namespace {

using WorkerLink = WorkerLinkFixture;

// closing() reduces events to type and payload, so this constant and errored() are written in that
// form.
const nlohmann::json kClosed = {{"type", "session.status"},
                                {"payload", {{"status", "closed"}, {"detail", "Session ended"}}}};

// The app's failure ending: an error carrying the message, then an error status with detail
// "Session ended".
nlohmann::json errored(const std::string& message) {
  return nlohmann::json::array(
      {{{"type", "session.error"}, {"payload", {{"message", message}}}},
       {{"type", "session.status"}, {"payload", {{"status", "error"}, {"detail", "Session ended"}}}}});
}

// The first attach asks after 0. After the first connection closes, the second asks after 12, the
// last seq held. The replayed 10..12 are neither stored nor broadcast again. When the session
// ends, its registry entry goes and the change callback runs once.
TEST_F(WorkerLink, AsksForWhatItLacksOnEachConnectionAndStoresEveryEventOnce) {
  ScriptedWorker worker(agent_dir_, kId, [](WorkerPeer& peer, int connection) {
    peer.read_line();
    peer.ready(kId);
    if (connection == 0) {
      for (std::uint64_t seq = 1; seq <= 12; ++seq) peer.event(seq);
      return;  // closes: the link comes back for the rest
    }
    // A replay that overlaps what the app holds, then the end.
    for (std::uint64_t seq = 10; seq <= 13; ++seq) peer.event(seq);
    peer.event(14, "session.status", R"({"status":"closed"})");
  });
  auto receiver = session_->subscribe();
  ASSERT_TRUE(run_link());
  EXPECT_EQ(worker.lines(), (std::vector<std::string>{R"({"type":"attach","after":0,"tail":50000})",
                                                      R"({"type":"attach","after":12,"tail":50000})"}));
  std::vector<std::uint64_t> expected;
  for (std::uint64_t seq = 1; seq <= 14; ++seq) expected.push_back(seq);
  EXPECT_EQ(stored_seqs(), expected);
  std::vector<std::uint64_t> broadcast;
  while (auto item = receiver.try_recv()) broadcast.push_back(item->value->seq());
  EXPECT_EQ(broadcast, expected);
  // The worker reported the end itself: nothing of the app's own.
  EXPECT_TRUE(closing().empty());
  EXPECT_EQ(sessions_->registry.get(kId), nullptr);
  EXPECT_EQ(changed_, 1);
}

// Each row ends on its one connection with no retry. A ready naming another session ends it closed
// without an error.
TEST_F(WorkerLink, EndsAsTheWorkerSaysOrAsItsAbsenceShows) {
  const struct {
    std::string name;
    std::function<void(WorkerPeer&)> worker;
    nlohmann::json closing;
  } rows[] = {
      {"protocol 3",
       [](WorkerPeer& peer) {
         peer.read_line();
         peer.ready(kId, 3);
       },
       errored("worker protocol version 3 is incompatible with app version 2; reinstall Zorvane in the environment "
               "that started this agent, then restart it")},
      {"another session's ready",
       [](WorkerPeer& peer) {
         peer.read_line();
         peer.ready("someone-else");
       },
       nlohmann::json::array({kClosed})},
      {"error frame while relaying",
       [](WorkerPeer& peer) {
         peer.read_line();
         peer.ready(kId);
         peer.event(1);
         peer.write(R"({"type":"error","message":"provider crashed"})"
                    "\n");
       },
       errored("provider crashed")},
      {"closed during the handshake", [](WorkerPeer& peer) { peer.read_line(); },
       errored("worker closed during handshake")},
      {"unreadable line while relaying",
       [](WorkerPeer& peer) {
         peer.read_line();
         peer.ready(kId);
         peer.write("not json\n");
       },
       nullptr},
  };
  for (const auto& row : rows) {
    // Each row gets a new session and command receiver, since the previous run ended the session
    // it was given.
    auto [session, commands] = AgentSession::new_runtime(kId, "agent", "claude", 1);
    session_ = session;
    commands_ = std::make_shared<CommandReceiver>(std::move(commands));
    ScriptedWorker worker(agent_dir_, kId, [&row](WorkerPeer& peer, int) { row.worker(peer); });
    ASSERT_TRUE(run_link()) << row.name;
    if (row.closing.is_null()) {
      const auto own = closing();
      ASSERT_EQ(own.size(), 2u) << row.name;
      // An unreadable line's message begins with a fixed prefix followed by variable text, so only
      // the prefix is checked.
      EXPECT_EQ(own[0]["payload"]["message"].get<std::string>().rfind("invalid worker frame: ", 0), 0u) << own[0];
    } else {
      EXPECT_EQ(nlohmann::json(closing()), row.closing) << row.name;
    }
    EXPECT_EQ(worker.connections(), 1) << row.name;
  }
}

// A worker killed while the link's connection waited in its backlog resets it unread: with no
// worker of the session left, that is the session's end after the link's attempts, not a failed
// handshake.
TEST_F(WorkerLink, AWorkerThatDiesUnderTheHandshakeEndsTheSessionClosed) {
  const fs::path metadata = agent_dir_ / "runtime" / "worker.json";
  // The handler deletes worker.json and returns without a ready. The link still connects three
  // times, each accepted, before it closes the session.
  ScriptedWorker worker(agent_dir_, kId, [&](WorkerPeer&, int) { fs::remove(metadata); });
  ASSERT_TRUE(run_link());
  EXPECT_EQ(nlohmann::json(closing()), nlohmann::json::array({kClosed}));
  EXPECT_EQ(worker.connections(), 3);
}

// The link takes what one read brings in one go; each line still counts in its order: nothing
// after the status that ends the session, and the events before an unreadable line are kept.
TEST_F(WorkerLink, LinesThatArriveTogetherAreActedOnInTheirOrder) {
  // These lines match WorkerPeer::event, but each burst goes out in a single write.
  const auto event_line = [](std::uint64_t seq, const std::string& type, const std::string& payload) {
    return R"({"type":"event","event":{"seq":)" + std::to_string(seq) + R"(,"server_ms":1.5,"type":")" + type +
           R"(","payload":)" + payload + "}}\n";
  };
  const std::string delta = event_line(1, "message.delta", "{}") + event_line(2, "message.delta", "{}");
  const struct {
    std::string name;
    std::string burst;
    std::vector<std::uint64_t> stored;
    bool app_closes;
  } rows[] = {
      {"a closing status, then more",
       delta + event_line(3, "session.status", R"({"status":"closed"})") + event_line(4, "message.delta", "{}") +
           R"({"type":"error","message":"too late"})" + "\n",
       {1, 2, 3},
       false},
      {"a working status, then more",
       delta + event_line(3, "session.status", R"({"status":"working"})") + event_line(4, "message.delta", "{}") +
           event_line(5, "session.status", R"({"status":"closed"})"),
       {1, 2, 3, 4, 5},
       false},
      {"an unreadable line after events", delta + "not json\n" + event_line(3, "message.delta", "{}"), {1, 2}, true},
  };
  for (const auto& row : rows) {
    auto [session, commands] = AgentSession::new_runtime(kId, "agent", "claude", 1);
    session_ = session;
    commands_ = std::make_shared<CommandReceiver>(std::move(commands));
    ScriptedWorker worker(agent_dir_, kId, [&row](WorkerPeer& peer, int) {
      peer.read_line();
      peer.ready(kId);
      peer.write(row.burst);
    });
    ASSERT_TRUE(run_link()) << row.name;
    std::vector<std::uint64_t> from_worker;
    for (const nlohmann::json& event : stored()) {
      // server_ms 1.5 marks the events that came from the worker.
      if (event["server_ms"] == 1.5) from_worker.push_back(event["seq"]);
    }
    EXPECT_EQ(from_worker, row.stored) << row.name;
    EXPECT_EQ(closing().size(), row.app_closes ? 2u : 0u) << row.name;
    EXPECT_EQ(worker.connections(), 1) << row.name;
  }
}

TEST_F(WorkerLink, AWorkerThatIsGoneEndsTheSessionAfterThreeAttempts) {
  // With no ScriptedWorker there is no worker.json and no socket. The link gives up, publishes the
  // plain closing and removes the registry entry.
  ASSERT_TRUE(run_link());
  EXPECT_EQ(nlohmann::json(closing()), nlohmann::json::array({kClosed}));
  EXPECT_EQ(sessions_->registry.get(kId), nullptr);
}

TEST_F(WorkerLink, ACommandSentWhileTheWorkerRestartsArrivesOnce) {
  std::promise<void> first_ready;
  ScriptedWorker worker(agent_dir_, kId, [&](WorkerPeer& peer, int connection) {
    peer.read_line();
    peer.ready(kId);
    if (connection == 0) {
      // The promise tells the test that the first connection is up. The handler then returns, so
      // the interrupt is queued while the link reconnects.
      first_ready.set_value();
      return;
    }
    // The second connection reads until the interrupt arrives, then ends the session so the link
    // can finish.
    while (auto line = peer.read_line()) {
      if (line->find("interrupt") != std::string::npos) break;
    }
    peer.event(1, "session.status", R"({"status":"closed"})");
  });
  auto done = asio::co_spawn(async::new_strand(runtime_.executor()),
                             run_worker_link(sessions_, session_, commands_, agent_dir_), asio::use_future);
  first_ready.get_future().wait();
  auto put = [session = session_]() -> async::Task<bool> {
    agent_runtime::RuntimeCommand interrupt(agent_runtime::command::Interrupt{});
    co_return co_await session->put(std::move(interrupt));
  };
  EXPECT_TRUE(runtime_.block_on([put](auto) { return put(); }));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  int interrupts = 0;
  // lines() covers both connections, so a count of 1 shows the interrupt was neither lost nor sent
  // twice.
  for (const std::string& line : worker.lines()) interrupts += line == R"({"type":"interrupt"})";
  EXPECT_EQ(interrupts, 1);
}

// An identity needs worker.json, a socket equal to the agent's own socket path, and start ticks
// matching this running process. Missing ticks or a wrong value (1) are refused.
TEST(WorkerIdentity, NeedsStartTicksOfTheSameRunningProcessAndItsOwnSocket) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (dir / "xdg").string());
  fs::create_directories(dir / "agent");
  const fs::path agent = fs::canonical(dir / "agent");
  EXPECT_EQ(current_worker_identity(agent), std::nullopt);
  write_worker_json(agent, "s1", agent_runtime::socket_path(agent));
  ASSERT_TRUE(current_worker_identity(agent));
  EXPECT_EQ(current_worker_identity(agent)->session_id, "s1");

  write_worker_json(agent, "s1", dir / "elsewhere.sock");
  EXPECT_EQ(current_worker_identity(agent), std::nullopt);

  auto metadata = nlohmann::json::parse(std::ifstream(agent / "runtime" / "worker.json"));
  metadata["socket"] = agent_runtime::socket_path(agent).string();
  metadata.erase("process_start_ticks");
  std::ofstream(agent / "runtime" / "worker.json") << metadata.dump();
  EXPECT_EQ(current_worker_identity(agent), std::nullopt);
  // A pid reused by another process: its start ticks differ.
  metadata["process_start_ticks"] = 1;
  std::ofstream(agent / "runtime" / "worker.json") << metadata.dump();
  EXPECT_EQ(current_worker_identity(agent), std::nullopt);
}

}  // namespace
}  // namespace zorvane::app::agent_sessions
