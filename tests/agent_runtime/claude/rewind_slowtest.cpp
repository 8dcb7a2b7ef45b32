#include "scripted_session.hpp"
#include "test_support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zorvane::agent_runtime::claude::test {
namespace {

using std::chrono::steady_clock;

// A Claude that never answers holds a rewind for the control request's or the handshake's bound,
// not longer; the session then goes on with the Claude it had.
TEST(ClaudeRewindBounds, AnUnansweredRewindEndsAtItsBound) {
  struct Case {
    RewindMode mode;
    std::string replacement;
    std::string failure;
    std::chrono::seconds bound;
  };
  for (const Case& c : {
           Case{RewindMode::Files, "[]", "provider rewind request timed out", std::chrono::seconds(10)},
           Case{RewindMode::Conversation, R"([["sleep", 30]])", "replacement provider session did not become ready",
                std::chrono::seconds(8)},
       }) {
    Json old = Json::parse(R"([["answer", "success"], ["user", "u-1"], ["out", {"type": "result"}]])");
    if (c.mode == RewindMode::Files) old.push_back(Json::parse(R"(["read"])"));
    old.push_back(Json::parse(R"(["read"])"));
    ScriptedSession session(Json::array({old, Json::parse(c.replacement)}));
    session.start();
    session.send_message("one", "m-1");
    ASSERT_TRUE(session.wait_for(Seen{"message.checkpoint", {{"message_id", "m-1"}, {"checkpoint_id", "u-1"}}}));
    ASSERT_TRUE(zorvane::test::eventually([&] { return session.events().back() == status("idle", "Ready"); }));
    const auto asked = steady_clock::now();
    session.send(RuntimeCommand{command::Rewind{"m-1", c.mode}});
    ASSERT_TRUE(session.wait_for(Seen{"session.rewind_failed", {{"message", c.failure}}}, std::chrono::seconds(20)));
    // Timed on purpose: the bound itself is what is tested.
    const auto waited = steady_clock::now() - asked;
    EXPECT_GE(waited, c.bound - std::chrono::milliseconds(100)) << c.failure;
    EXPECT_LT(waited, c.bound + std::chrono::seconds(3)) << c.failure;
    EXPECT_EQ(session.transcripts(), std::vector<std::string>{std::string(kSessionId) + ".jsonl"});
    EXPECT_EQ(session.manifest_session_id(), kSessionId);
    session.send_message("two", "m-2");
    ASSERT_TRUE(session.ended());
    EXPECT_EQ(session.received(0).back()["message"]["content"], "two");
  }
}

}  // namespace
}  // namespace zorvane::agent_runtime::claude::test
