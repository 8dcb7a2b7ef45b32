// The session WebSocket on the app's route table, served in-process: batches, the hand-over from
// snapshot to live events, and a socket that stops reading while a session floods.

#include "app/agent_sessions/session.hpp"
#include "app/routes.hpp"
#include "app_state.hpp"
#include "http/server.hpp"
#include "test_support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::test {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using app::agent_sessions::AgentSession;
using namespace std::chrono_literals;

class SessionSocket : public testing::Test {
 protected:
  SessionSocket() {
    auto service = std::make_shared<http::Service>();
    service->router = app::build_router(fixture_.state());
    asio::ip::tcp::acceptor acceptor(fixture_.runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(fixture_.runtime.executor(), http::serve(std::move(acceptor), service), asio::detached);
    auto [session, commands] = AgentSession::new_runtime("s1", "agent", "claude", 1);
    session_ = session;
    commands_.emplace(std::move(commands));
    fixture_.state()->agent_sessions->registry.insert_ready(
        "s1", app::agent_sessions::RegisteredSession{session_, {session_->info(), {}, {}}, std::nullopt});
  }

  std::unique_ptr<WsClient> open(const std::string& query = "") {
    return WsClient::connect("127.0.0.1", port_, "/api/agent-sessions/s1/stream" + query);
  }
  void publish(std::size_t count, std::size_t payload_bytes = 10) {
    const Json payload = {{"data", std::string(payload_bytes, 'a')}};
    for (std::size_t i = 0; i < count; ++i) session_->publish("message.delta", payload);
  }

  AppStateFixture fixture_;
  std::uint16_t port_ = 0;
  std::shared_ptr<AgentSession> session_;
  std::optional<app::agent_sessions::CommandReceiver> commands_;
};

TEST_F(SessionSocket, LiveEventsFollowTheSnapshotOnceEachInBatches) {
  publish(5);
  auto ws = open("?after=2");
  const Json snapshot = ws->read_json();
  ASSERT_EQ(snapshot["type"], "snapshot");
  EXPECT_EQ(snapshot["events"].size(), 3u);
  EXPECT_EQ(snapshot["events"][0]["seq"], 3);

  publish(300);
  std::vector<std::size_t> sizes;
  std::uint64_t next = 6;
  while (next <= 305) {
    const Json frame = ws->read_json();
    ASSERT_EQ(frame["type"], "events") << frame;
    sizes.push_back(frame["events"].size());
    for (const Json& event : frame["events"]) EXPECT_EQ(event["seq"], next++);
  }
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 256u);
  EXPECT_LT(sizes.size(), 300u / 4) << "events are gathered into frames";
}

TEST_F(SessionSocket, AStalledSocketDelaysNoOtherAndLaterGetsASnapshot) {
  auto stalled = open();
  ASSERT_EQ(stalled->read_json()["type"], "snapshot");
  auto reader = open();
  ASSERT_EQ(reader->read_json()["type"], "snapshot");

  constexpr std::uint64_t kEvents = 100000;
  // Joined on every way out, a failed assertion too.
  std::jthread publisher([this] { publish(kEvents, 1024); });
  // Every event once, in order, whether it came live or in a snapshot after a lag.
  std::uint64_t next = 1;
  while (next <= kEvents) {
    const Json frame = reader->read_json(60s);
    ASSERT_TRUE(frame["type"] == "events" || frame["type"] == "snapshot") << frame["type"];
    // A reader that lagged past what the session keeps (a busy machine) starts again from the
    // oldest event kept, later than the one it missed.
    if (frame["type"] == "snapshot" && frame["reset"] == true && !frame["events"].empty()) {
      ASSERT_GT(frame["events"][0]["seq"].get<std::uint64_t>(), next);
      next = frame["events"][0]["seq"].get<std::uint64_t>();
    }
    for (const Json& event : frame["events"]) ASSERT_EQ(event["seq"], next++);
  }
  publisher.join();

  // The stalled socket fell behind the broadcast: once it reads again, a fresh snapshot.
  bool snapshot = false;
  for (int frames = 0; frames < 100000 && !snapshot; ++frames) snapshot = stalled->read_json(60s)["type"] == "snapshot";
  EXPECT_TRUE(snapshot);
}

TEST_F(SessionSocket, CommandsReachTheQueueAndPingsAreAnswered) {
  auto ws = open();
  ws->read_json();
  ws->send_json({{"type", "send_message"}, {"text", " hello "}, {"message_id", "m1"}});
  ws->send_json({{"type", "resolve_permission"}, {"permission_id", "p1"}, {"allow", true}});
  ws->send_json({{"type", "send_message"}, {"text", "   "}});
  ws->send_json({{"type", "ping"}, {"client_ms", 5}});
  const Json pong = ws->read_json();
  EXPECT_EQ(pong["type"], "pong");
  EXPECT_EQ(pong["client_ms"], 5.0);
  std::vector<std::string> queued;
  while (auto command = commands_->try_recv()) queued.push_back(json::to_compact(*command));
  EXPECT_EQ(queued, (std::vector<std::string>{R"({"type":"send_message","text":"hello","message_id":"m1"})",
                                              R"({"type":"resolve_permission","permission_id":"p1","allow":true})"}));
}

}  // namespace
}  // namespace zorvane::test
