// A Claude that never answers the handshake, through the daemon: the worker gives up after its
// 30 s limit.
#include "claude_session_fixture.hpp"
#include "daemon_api/protocol/agent.hpp"
#include "json/codec.hpp"

#include <gtest/gtest.h>

namespace zorvane::agent_runtime::test {
namespace {

TEST_F(ClaudeSessionTest, AClaudeThatHangsBeforeItsHandshakeFailsTheStart) {
  const daemon_api::protocol::ResponseBody answer = launch(spec("s1", {{"STANDIN_MODE", "hang"}}));
  const auto* error = std::get_if<daemon_api::protocol::ErrorResponse>(&answer);
  ASSERT_NE(error, nullptr) << json::to_compact(answer);
  EXPECT_EQ(error->code, "agent_start_failed");
  EXPECT_EQ(error->message,
            "session worker exited during startup with exit status: 1: Error: claude did not complete its "
            "initialization handshake within 30 seconds; last provider event: Starting Claude");
  EXPECT_FALSE(std::filesystem::exists(socket("s1")));
}

}  // namespace
}  // namespace zorvane::agent_runtime::test
