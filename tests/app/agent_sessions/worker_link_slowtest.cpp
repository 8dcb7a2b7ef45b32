// The worker link's handshake bound: a worker that never says it is ready.

#include "link_fixture.hpp"
#include "scripted_worker.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace zorvane::app::agent_sessions {
namespace {

TEST_F(WorkerLinkFixture, AWorkerThatNeverSaysReadyFailsTheHandshakeAfterEightSeconds) {
  ScriptedWorker worker(agent_dir_, kId, [](WorkerPeer& peer, int) {
    peer.read_line();
    // Silent, until the app gives up and closes.
    peer.read_line();
  });
  ASSERT_TRUE(run_link(60s));
  const std::vector<nlohmann::json> own = closing();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0]["payload"]["message"], "worker handshake timed out");
  EXPECT_EQ(own[1]["payload"]["status"], "error");
  EXPECT_EQ(worker.connections(), 1);
}

}  // namespace
}  // namespace zorvane::app::agent_sessions
