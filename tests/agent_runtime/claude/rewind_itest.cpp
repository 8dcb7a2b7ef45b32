#include "scripted_session.hpp"
#include "test_support/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorvane::agent_runtime::claude::test {
namespace {

RuntimeCommand rewind_to(const std::string& message_id, RewindMode mode) {
  return RuntimeCommand{command::Rewind{message_id, mode}};
}

std::vector<Seen> refused(const std::string& message) {
  return {Seen{"session.rewind_failed", {{"message", message}}}, status("idle", "Ready")};
}

std::vector<Seen> started(const std::string& message_id, const std::string& mode) {
  return {Seen{"session.rewind_started", {{"message_id", message_id}, {"mode", mode}}},
          status("rewinding", "Rewinding")};
}

Seen rewound(const std::string& message_id, const std::string& mode, const std::string& prompt,
             const std::string& session_id) {
  return Seen{"session.rewound",
              {{"message_id", message_id}, {"mode", mode}, {"prompt", prompt}, {"provider_session_id", session_id}}};
}

std::vector<Seen> joined(std::initializer_list<std::vector<Seen>> parts) {
  std::vector<Seen> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Waits for the next "idle"/"Ready" after the events seen so far; the events that came since.
std::vector<Seen> after(ScriptedSession& session, std::size_t seen) {
  EXPECT_TRUE(zorvane::test::eventually([&] {
    const std::vector<Seen> events = session.events();
    for (std::size_t i = seen; i < events.size(); ++i) {
      if (events[i] == status("idle", "Ready")) return true;
    }
    return false;
  }));
  const std::vector<Seen> events = session.events();
  return std::vector<Seen>(events.begin() + static_cast<std::ptrdiff_t>(seen), events.end());
}

TEST(ClaudeRewind, RefusesWhatCannotBeRewoundAndRewindsFilesInPlace) {
  ScriptedSession session(Json::parse(R"([[
    ["answer", "success"], ["user", "u-1"], ["out", {"type": "result"}],
    ["answer", "success"],
    ["answer", "error", {"error": {"message": "no snapshot"}}],
    ["read"], ["sleep", 0.5], ["out", {"type": "result"}],
    ["read"]]])"));
  session.start();
  session.send_message("one", "m-1");
  ASSERT_TRUE(session.wait_for(Seen{"message.checkpoint", {{"message_id", "m-1"}, {"checkpoint_id", "u-1"}}}));
  ASSERT_TRUE(zorvane::test::eventually([&] { return session.events().back() == status("idle", "Ready"); }));

  std::size_t seen = session.events().size();
  session.send(rewind_to("m-9", RewindMode::Files));
  EXPECT_EQ(after(session, seen), refused("The selected message is no longer available to rewind"));

  seen = session.events().size();
  session.send(rewind_to("m-1", RewindMode::Files));
  EXPECT_EQ(after(session, seen),
            joined({started("m-1", "files"), {rewound("m-1", "files", "one", kSessionId), status("idle", "Ready")}}));
  EXPECT_EQ(session.received().back(),
            Json::parse(R"({"type": "control_request", "request_id": "zorvane-rewind-files-1",
                                          "request": {"subtype": "rewind_files", "user_message_id": "u-1"}})"));

  seen = session.events().size();
  session.send(rewind_to("m-1", RewindMode::Files));
  EXPECT_EQ(after(session, seen), joined({started("m-1", "files"), refused("no snapshot")}));
  EXPECT_EQ(session.received().back()["request_id"], "zorvane-rewind-files-2");

  // While a turn runs, and for a turn the transcript never showed.
  session.send_message("two", "m-2");
  seen = session.events().size();
  session.send(rewind_to("m-1", RewindMode::Conversation));
  // Earlier refusals are in the history already: wait for this one.
  const Seen busy = refused("Wait for the current turn to finish before rewinding")[0];
  ASSERT_TRUE(session.wait_for(busy));
  std::vector<Seen> events = session.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), busy), 1);
  ASSERT_TRUE(zorvane::test::eventually([&] {
    const std::vector<Seen> now = session.events();
    return std::count(now.begin(), now.end(), status("idle", "Ready")) >= 7;
  }));
  seen = session.events().size();
  session.send(rewind_to("m-2", RewindMode::Files));
  EXPECT_EQ(after(session, seen), refused("The selected message has no provider checkpoint yet"));
  EXPECT_EQ(session.transcripts(), std::vector<std::string>{std::string(kSessionId) + ".jsonl"});
}

TEST(ClaudeRewind, RestartsClaudeOnABranchOfItsConversation) {
  ScriptedSession session(Json::parse(R"([
    [["answer", "success"],
     ["user", "u-1"], ["assistant", "a-1"], ["out", {"type": "result"}],
     ["user", "u-2"], ["assistant", "a-2"], ["out", {"type": "result"}],
     ["read"]],
    [["out", {"type": "system", "subtype": "before the handshake"}],
     ["answer", "success"], ["read"], ["sleep", 0.3]]])"));
  session.start();
  session.send_message("one", "m-1");
  session.send_message("two", "m-2");
  ASSERT_TRUE(session.wait_for(Seen{"message.checkpoint", {{"message_id", "m-2"}, {"checkpoint_id", "u-2"}}}));
  ASSERT_TRUE(zorvane::test::eventually([&] { return session.events().back() == status("idle", "Ready"); }));
  const std::size_t seen = session.events().size();

  session.send(rewind_to("m-2", RewindMode::Conversation));
  const std::vector<Seen> events = after(session, seen);
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  const std::string branch = session.manifest_session_id();
  EXPECT_NE(branch, kSessionId);
  ASSERT_EQ(events[2].type, "message.checkpoint");
  EXPECT_EQ(events[2].payload["message_id"], "m-1");
  EXPECT_NE(events[2].payload["checkpoint_id"], "u-1");
  EXPECT_EQ(events, joined({started("m-2", "conversation"),
                            {events[2], rewound("m-2", "conversation", "two", branch), status("idle", "Ready")}}));

  ASSERT_EQ(session.starts(), 2);
  const Json argv = session.started(1)["argv"];
  EXPECT_EQ(argv[1], "--resume");
  EXPECT_EQ(argv[2], branch);
  // The names come sorted; the branch id is random.
  std::vector<std::string> both{std::string(kSessionId) + ".jsonl", branch + ".jsonl"};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(session.transcripts(), both);

  // The replacement serves the session from now on.
  session.send_message("three", "m-3");
  ASSERT_TRUE(session.ended());
  EXPECT_EQ(session.received(1).back()["message"]["content"], "three");
  EXPECT_EQ(session.events().back(), status("closed", "Claude exited"));
}

TEST(ClaudeRewind, RewindingTheFirstMessageStartsAFreshSessionAndRewindsFilesWithTheOldClaude) {
  ScriptedSession session(Json::parse(R"([
    [["answer", "success"], ["user", "u-1"], ["out", {"type": "result"}], ["answer", "success"], ["read"]],
    [["answer", "success"], ["sleep", 5]]])"));
  session.start();
  session.send_message("one", "m-1");
  ASSERT_TRUE(session.wait_for(Seen{"message.checkpoint", {{"message_id", "m-1"}, {"checkpoint_id", "u-1"}}}));
  ASSERT_TRUE(zorvane::test::eventually([&] { return session.events().back() == status("idle", "Ready"); }));
  const std::size_t seen = session.events().size();
  session.send(rewind_to("m-1", RewindMode::ConversationAndFiles));
  const std::vector<Seen> events = after(session, seen);
  const std::string branch = session.manifest_session_id();
  EXPECT_EQ(events, joined({started("m-1", "conversation_and_files"),
                            {rewound("m-1", "conversation_and_files", "one", branch), status("idle", "Ready")}}));
  const Json argv = session.started(1)["argv"];
  EXPECT_EQ(argv[1], "--session-id");
  EXPECT_EQ(argv[2], branch);
  EXPECT_EQ(session.received(0).back()["request"],
            Json::parse(R"({"subtype": "rewind_files", "user_message_id": "u-1"})"));
  session.send(RuntimeCommand{command::Shutdown{}});
  ASSERT_TRUE(session.ended());
}

// A conversation rewind that fails after preparing its branch leaves no branch file, keeps the
// manifest and keeps the old Claude serving.
TEST(ClaudeRewind, AFailedConversationRewindLeavesNoBranch) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string replacement;
    std::string failure;
  };
  for (const Case& c : {
           Case{"handshake",
                {"--session-id", kSessionId},
                R"([["exit", 0]])",
                "replacement provider session exited during startup"},
           Case{"refused handshake",
                {"--session-id", kSessionId},
                R"([["answer", "error", {"error": "busy"}]])",
                "busy"},
           Case{"command rewrite", {"--session-id"}, "[]", "provider command has an incomplete session identity"},
           Case{"files", {"--session-id", kSessionId}, R"([["answer", "success"], ["sleep", 5]])", "files refused"},
           // The manifest changes under the rewind: the session-id read fails after the handshake.
           Case{"session id",
                {"--session-id", kSessionId},
                R"([["manifest", {"session_id": " "}], ["answer", "success"], ["sleep", 5]])",
                "provider session identity is empty"},
       }) {
    Json old = Json::parse(R"([["answer", "success"], ["user", "u-1"], ["assistant", "a-1"],
                              ["out", {"type": "result"}], ["user", "u-2"], ["out", {"type": "result"}]])");
    if (c.name == "files") old.push_back(Json::parse(R"(["answer", "error", {"error": "files refused"}])"));
    old.push_back(Json::parse(R"(["read"])"));
    old.push_back(Json::parse(R"(["sleep", 0.3])"));
    const Json scripts = Json::array({old, Json::parse(c.replacement)});
    ScriptedSession session(scripts, c.args);
    session.start();
    session.send_message("one", "m-1");
    session.send_message("two", "m-2");
    ASSERT_TRUE(session.wait_for(Seen{"message.checkpoint", {{"message_id", "m-2"}, {"checkpoint_id", "u-2"}}}))
        << c.name;
    ASSERT_TRUE(zorvane::test::eventually([&] { return session.events().back() == status("idle", "Ready"); }));
    const std::size_t seen = session.events().size();
    const RewindMode mode = c.name == "files" ? RewindMode::ConversationAndFiles : RewindMode::Conversation;
    session.send(rewind_to("m-2", mode));
    const std::string mode_text = c.name == "files" ? "conversation_and_files" : "conversation";
    EXPECT_EQ(after(session, seen), joined({started("m-2", mode_text), refused(c.failure)})) << c.name;
    EXPECT_EQ(session.transcripts(), std::vector<std::string>{std::string(kSessionId) + ".jsonl"}) << c.name;
    EXPECT_EQ(session.manifest_session_id(), c.name == "session id" ? " " : kSessionId) << c.name;
    session.send_message("three", "m-3");
    ASSERT_TRUE(session.ended()) << c.name;
    EXPECT_EQ(session.received(0).back()["message"]["content"], "three") << c.name;
  }
}

}  // namespace
}  // namespace zorvane::agent_runtime::claude::test
