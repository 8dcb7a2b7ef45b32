/*
 * Integration tests that run the Claude session end to end against scripted children and compare
 * the complete published event sequence, and often the lines the child read, with expectations
 * built from small helpers. The helpers assemble the common runs: the two start statuses, the four
 * events of an accepted message, usage and checkpoint events, and a filter that drops stderr
 * events and blanks parser messages so the rest can be compared in order. Each test scripts one
 * child, drives it with send and send_message, waits for the session to end and then checks the
 * log.
 */
#include "scripted_session.hpp"
#include "test_support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zorvane::agent_runtime::claude::test {
namespace {

using std::chrono::steady_clock;

Seen user_started(const std::string& id) { return Seen{"message.started", {{"message_id", id}, {"role", "user"}}}; }
Seen assistant_started(const std::string& id) {
  return Seen{"message.started", {{"message_id", id}, {"role", "assistant"}}};
}

// The four events of an accepted user message.
std::vector<Seen> accepted(const std::string& id, const std::string& text) {
  // The order is fixed: the user message starts, its full text arrives as one delta, it completes,
  // and then the session reports working.
  return {user_started(id), Seen{"message.delta", {{"message_id", id}, {"delta", text}}},
          Seen{"message.completed", {{"message_id", id}, {"status", "complete"}}}, status("working", "Working")};
}

std::vector<Seen> concat(std::initializer_list<std::vector<Seen>> parts) {
  std::vector<Seen> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A session whose initialize is answered with success publishes these two statuses before anything
// else.
const std::vector<Seen> kStart = {status("connecting", "Starting Claude"), status("idle", "Ready")};

Seen usage(int input, int output, int cache_read, double cost) {
  // Cache creation is fixed at 0 because none of the scripted results carry it.
  return Seen{"usage.updated",
              {{"input_tokens", input},
               {"output_tokens", output},
               {"cache_creation_input_tokens", 0},
               {"cache_read_input_tokens", cache_read},
               {"total_cost_usd", cost}}};
}

Seen checkpoint(const std::string& message_id, const std::string& uuid) {
  return Seen{"message.checkpoint", {{"message_id", message_id}, {"checkpoint_id", uuid}}};
}

// Events without the standard-error lines (read by a task of their own, so in no fixed order
// with the rest) and with each parser message left out.
std::vector<Seen> without_stderr(std::vector<Seen> events) {
  std::vector<Seen> kept;
  for (Seen& seen : events) {
    if (seen.type == "runtime.stderr") continue;
    // Parser messages are not under test, so their payloads become null, but each error keeps its
    // place in the sequence.
    if (seen.type == "runtime.protocol_error") seen.payload = nullptr;
    kept.push_back(std::move(seen));
  }
  return kept;
}

TEST(ClaudeSession, HoldsMessagesUntilReadyThenSendsThemInOrderIgnoringARepeatedId) {
  // Claude answers initialize only after half a second, so all three messages are sent before the
  // session is Ready. The child then reads two user lines and exits 0.3 s later.
  ScriptedSession session(
      Json::parse(R"([[["sleep", 0.5], ["answer", "success"], ["read"], ["read"], ["sleep", 0.3]]])"));
  session.start();
  session.send_message("first", "m-1");
  session.send_message("second", "m-2");
  session.send_message("again", "m-1");
  ASSERT_TRUE(session.ended());
  // The repeated m-1 produces no events and is never written. Only two accepted runs appear, and
  // the child reads three lines: initialize and the two messages.
  EXPECT_EQ(session.events(),
            concat({kStart, accepted("m-1", "first"), accepted("m-2", "second"), {status("closed", "Claude exited")}}));
  const std::vector<Json> received = session.received();
  ASSERT_EQ(received.size(), 3u);
  // Initialize goes first with a fixed request id and null hooks. User lines carry session_id
  // default and a null parent_tool_use_id.
  EXPECT_EQ(received[0], Json::parse(R"({"type": "control_request", "request_id": "zorvane-initialize",
                                        "request": {"subtype": "initialize", "hooks": null}})"));
  EXPECT_EQ(received[1], Json::parse(R"({"type": "user", "message": {"role": "user", "content": "first"},
                                        "parent_tool_use_id": null, "session_id": "default"})"));
  EXPECT_EQ(received[2]["message"]["content"], "second");
}

TEST(ClaudeSession, StartsClaudeWithItsEnvironmentSetThenUnset) {
  ScriptedSession session(Json::parse(R"([[["answer", "success"], ["sleep", 0.2]]])"));
  // The spec adds its own CLAUDE_CODE_ENTRYPOINT, yet the child sees the runtime's value, so the
  // runtime's variable wins over the spec's. ZORVANE_CLAUDE_AUTO_LOOP is set to 0 without being in
  // the spec at all.
  session.spec.command.env.emplace_back("CLAUDE_CODE_ENTRYPOINT", "overridden");
  session.start();
  ASSERT_TRUE(session.ended());
  const Json env = session.started()["env"];
  EXPECT_EQ(env["ZORVANE_CLAUDE_AUTO_LOOP"], "0");
  EXPECT_EQ(env["CLAUDE_CODE_ENTRYPOINT"], "zorvane-session");
  // SCRIPTED_UNSET was in both env and unset_env and is absent here, so the unset list takes
  // effect after the environment is applied.
  EXPECT_FALSE(env.contains("SCRIPTED_UNSET"));
  EXPECT_EQ(env["ZORVANE_TEST_CLAUDE_HOME"], (session.dir / "home").string());
}

TEST(ClaudeSession, StreamsATurnAndResolvesItsCheckpoint) {
  // Every stream event publishes message.started for msg-1 again, followed by any delta it
  // carries. A text delta with no text still gives an empty delta.
  ScriptedSession session(Json::parse(R"([[
    ["answer", "success"], ["user", "u-1"],
    ["out", {"type": "stream_event", "event": {"type": "message_start", "message": {"id": "msg-1"}}}],
    ["out", {"type": "stream_event", "event": {"type": "content_block_start", "content_block": {"type": "text"}}}],
    ["out", {"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "He"}}}],
    ["out", {"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "llo"}}}],
    ["out", {"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta"}}}],
    ["out", {"type": "assistant", "message": {"id": "msg-1", "content": [{"type": "text", "text": "Hello"}]}}],
    ["out", {"type": "result", "usage": {"input_tokens": 3, "output_tokens": 5, "cache_read_input_tokens": 7},
             "total_cost_usd": 0.25}],
    ["out", {"type": "result"}],
    ["sleep", 0.2]]])"));
  session.start();
  session.send_message("hi", "m-1");
  ASSERT_TRUE(session.ended());
  auto delta = [](const std::string& text) {
    return Seen{"message.delta", {{"message_id", "msg-1"}, {"delta", text}}};
  };
  // The full assistant line completes msg-1 without repeating its text. The first result reports
  // usage, resolves m-1's checkpoint from the recorded u-1 entry and goes idle. The second result,
  // with no turn open, still gives zero usage and another Ready.
  EXPECT_EQ(session.events(),
            concat({kStart,
                    accepted("m-1", "hi"),
                    {assistant_started("msg-1"), assistant_started("msg-1"), delta("He"), assistant_started("msg-1"),
                     delta("llo"), assistant_started("msg-1"), delta(""),
                     Seen{"message.completed", {{"message_id", "msg-1"}, {"status", "complete"}}}, usage(3, 5, 7, 0.25),
                     checkpoint("m-1", "u-1"), status("idle", "Ready"),
                     // A result with no message open and no usage.
                     usage(0, 0, 0, 0.0), status("idle", "Ready"), status("closed", "Claude exited")}}));
}

// Claude merges prompts queued during a turn into one transcript entry; they share its checkpoint,
// and the first queued one becomes the running turn.
TEST(ClaudeSession, QueuedMessagesShareTheCheckpointOfTheirMergedEntry) {
  ScriptedSession session(Json::parse(R"([[
    ["answer", "success"], ["user", "u-1"], ["user", "u-2", 2],
    ["out", {"type": "result"}], ["out", {"type": "result"}], ["sleep", 0.2]]])"));
  session.start();
  session.send_message("one", "m-1");
  session.send_message("two", "m-2");
  session.send_message("three", "m-3");
  ASSERT_TRUE(session.ended());
  // At the first result m-1 ends and all three checkpoints resolve, with m-2 and m-3 both taking
  // the merged u-2. The status goes to working because the queued turn now runs, and only the
  // second result brings Ready.
  EXPECT_EQ(session.events(), concat({kStart,
                                      accepted("m-1", "one"),
                                      accepted("m-2", "two"),
                                      accepted("m-3", "three"),
                                      {usage(0, 0, 0, 0.0), checkpoint("m-1", "u-1"), checkpoint("m-2", "u-2"),
                                       checkpoint("m-3", "u-2"), status("working", "Working"), usage(0, 0, 0, 0.0),
                                       status("idle", "Ready"), status("closed", "Claude exited")}}));
}

TEST(ClaudeSession, MapsToolCallsResultsAndNotices) {
  ScriptedSession session(Json::parse(R"([[
    ["answer", "success"], ["user", "u-1"],
    ["out", {"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "thinking_delta", "thinking": "hm"}}}],
    ["out", {"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "input_json_delta", "partial_json": "{"}}}],
    ["out", {"type": "stream_event", "event": {"type": "message_start", "message": {"id": "msg-2"}}}],
    ["out", {"type": "stream_event", "event": {"type": "content_block_start", "content_block": {"type": "thinking"}}}],
    ["out", {"type": "stream_event", "event": {"type": "content_block_start",
             "content_block": {"type": "tool_use", "id": "tool-1", "name": "Bash", "input": {}}}}],
    ["out", {"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "input_json_delta", "partial_json": "{\"command\""}}}],
    ["out", {"type": "stream_event", "event": {"type": "content_block_start", "content_block": {"type": "image"}}}],
    ["out", {"type": "assistant", "message": {"id": "other", "content": [{"type": "thinking", "thinking": "hm"},
             {"type": "tool_use", "id": "tool-1", "name": "Bash", "input": {"command": "ls", "description": "List"}}]}}],
    ["out", {"type": "user", "message": {"content": [
             {"type": "tool_result", "tool_use_id": "tool-1", "is_error": "true",
              "content": [{"type": "text", "text": "a"}, {"type": "image", "source": {"type": "base64"}}, {"type": "text", "text": "b"}]},
             {"type": "text", "text": "not a result"},
             {"type": "tool_result", "is_error": true}]}}],
    ["out", {"type": "system", "subtype": "init", "b": 1}],
    ["out", {"type": "rate_limit_event", "x": 2}],
    ["out", {"no_type": true}],
    ["out", "7"],
    ["out", {"type": "error"}],
    ["out", {"type": "error", "error": "overloaded"}],
    ["out", {"type": "control_response", "response": {"request_id": "zorvane-interrupt-9", "subtype": "success"}}],
    ["out", ""], ["out", "not json"],
    ["out", {"type": "control_request", "request_id": "r-9", "request": {"subtype": "mcp_message"}}],
    ["read"],
    ["out", {"type": "control_request", "request": {}}],
    ["read"],
    ["err", "   "], ["err", "  leading"], ["sleep", 0.2]]])"));
  session.start();
  session.send_message("go", "m-1");
  ASSERT_TRUE(session.ended());
  const Json bash_input = {{"command", "ls"}, {"description", "List"}};
  // The assistant line with a different id does not complete msg-2. Its tool_use block is
  // published again as tool.started under msg-2, now with the full input and with the description
  // as summary, and its thinking block adds nothing.
  const std::vector<Seen> expected = concat(
      {kStart,
       accepted("m-1", "go"),
       {Seen{"reasoning.delta", {{"message_id", nullptr}, {"delta", "hm"}}},
        Seen{"tool.input_delta", {{"message_id", nullptr}, {"delta", "{"}}},
        assistant_started("msg-2"),
        Seen{"reasoning.started", {{"message_id", "msg-2"}}},
        assistant_started("msg-2"),
        Seen{"tool.started",
             {{"tool_call_id", "tool-1"},
              {"message_id", "msg-2"},
              {"name", "Bash"},
              {"summary", "Bash"},
              {"input", Json::object()}}},
        Seen{"tool.input_delta", {{"message_id", "msg-2"}, {"delta", "{\"command\""}}},
        assistant_started("msg-2"),
        Seen{"tool.started",
             {{"tool_call_id", "tool-1"},
              {"message_id", "msg-2"},
              {"name", "Bash"},
              {"summary", "List"},
              {"input", bash_input}}},
        Seen{"tool.updated",
             {{"tool_call_id", "tool-1"}, {"status", "complete"}, {"output", "a\nb"}, {"images", Json::array()}}},
        Seen{"tool.updated",
             {{"tool_call_id", nullptr}, {"status", "error"}, {"output", "null"}, {"images", Json::array()}}},
        Seen{"provider.system", {{"type", "system"}, {"subtype", "init"}, {"b", 1}}},
        Seen{"provider.rate_limit", {{"type", "rate_limit_event"}, {"x", 2}}},
        Seen{"provider.event", {{"no_type", true}}},
        Seen{"provider.event", 7},
        Seen{"session.error", {{"message", "Claude protocol error"}}},
        status("error", "Claude protocol error"),
        Seen{"session.error", {{"message", "overloaded"}}},
        status("error", "overloaded"),
        Seen{"runtime.protocol_error", nullptr},
        Seen{"runtime.protocol_error", nullptr},
        status("closed", "Claude exited")}});
  // Standard-error events come from their own reader and may land anywhere, so they are checked
  // apart from the ordered list.
  EXPECT_EQ(without_stderr(session.events()), expected);
  std::vector<Seen> stderr_lines;
  for (const Seen& seen : session.events()) {
    if (seen.type == "runtime.stderr") stderr_lines.push_back(seen);
  }
  // The whitespace-only line produces no event, while the line with leading spaces keeps them.
  EXPECT_EQ(stderr_lines, (std::vector<Seen>{Seen{"runtime.stderr", {{"message", "  leading"}}}}));
  const std::vector<Json> received = session.received();
  ASSERT_EQ(received.size(), 4u);
  // Unsupported control requests are answered with an error that names the subtype as JSON: quoted
  // for a string and null when absent. A request without an id is answered with an empty
  // request_id.
  EXPECT_EQ(received[2],
            Json::parse(R"({"type": "control_response", "response": {"subtype": "error", "request_id": "r-9",
                                        "error": "unsupported Claude control request: \"mcp_message\""}})"));
  EXPECT_EQ(received[3], Json::parse(R"({"type": "control_response", "response": {"subtype": "error", "request_id": "",
                                        "error": "unsupported Claude control request: null"}})"));
}

TEST(ClaudeSession, ToolResultImagesOfALineWithAUuidBecomeReferences) {
  ScriptedSession session(Json::parse(R"([[
    ["answer", "success"],
    ["out", {"type": "user", "uuid": "line-1", "message": {"content": [{"type": "tool_result", "tool_use_id": "t-1",
             "content": [{"type": "text", "text": "shot"}, {"type": "image", "source": {"type": "base64",
             "media_type": "image/png",
             "data": "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="}}]}]}}],
    ["sleep", 0.2]]])"));
  session.start();
  ASSERT_TRUE(session.ended());
  const std::vector<Seen> events = session.events();
  // Only the start statuses, the tool update and the closing status are published, so the update
  // sits at index 2.
  ASSERT_EQ(events.size(), 4u);
  Json update = events[2].payload;
  ASSERT_EQ(update["images"].size(), 1u);
  const Json reference = update["images"][0];
  // The artifact id is generated, so only its length is checked, and the rest of the reference is
  // compared with that id copied in.
  EXPECT_EQ(reference["artifact_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(reference, (Json{{"artifact_id", reference["artifact_id"]},
                             {"media_type", "image/png"},
                             {"byte_size", 70},
                             {"sha256", "497790947d4666760ce38f3c00e852c71fdb66cae849bae8e9ede352719e1581"},
                             {"width", 1},
                             {"height", 1}}));
  update.erase("images");
  // With the images removed, the update has the same form as a text-only tool result.
  EXPECT_EQ(update, (Json{{"tool_call_id", "t-1"}, {"status", "complete"}, {"output", "shot"}}));
}

TEST(ClaudeSession, HoldsPermissionRequestsUntilTheUserAnswers) {
  ScriptedSession session(Json::parse(R"([[
    ["answer", "success"], ["user", "u-1"],
    ["out", {"type": "control_request", "request_id": "req-1", "request": {"subtype": "can_use_tool", "tool_name": "Bash",
             "tool_use_id": "tool-1", "input": {"command": "ls", "z": [1, 2]}, "permission_suggestions": [{"type": "addRules"}]}}],
    ["read"],
    ["out", {"type": "control_request", "request_id": "req-2", "request": {"subtype": "can_use_tool", "tool_use_id": ""}}],
    ["read"], ["sleep", 0.2]]])"));
  session.start();
  session.send_message("go", "m-1");
  ASSERT_TRUE(session.wait_for(status("blocked", "Waiting for approval")));
  // An unknown permission id produces no event and no response, so the next line the child reads
  // answers req-1.
  session.send(RuntimeCommand{command::ResolvePermission{"unknown", true}});
  // A request with a tool_use_id is resolved by that id. The event names tool-1, while the
  // response written to the child names req-1.
  session.send(RuntimeCommand{command::ResolvePermission{"tool-1", true}});
  ASSERT_TRUE(session.wait_for_type("permission.resolved"));
  ASSERT_TRUE(session.wait_for(Seen{"permission.resolved", {{"permission_id", "tool-1"}, {"decision", "allow"}}}));
  // Eleven events means the start (2), the accepted run (4), the first request's three and the
  // second request's two. Waiting for them means the denial cannot come before req-2 is held.
  ASSERT_TRUE(zorvane::test::eventually([&] { return session.events().size() >= 11; }));
  session.send(RuntimeCommand{command::ResolvePermission{"req-2", false}});
  // Denying req-2 a second time produces nothing, because it is already resolved.
  session.send(RuntimeCommand{command::ResolvePermission{"req-2", false}});
  ASSERT_TRUE(session.ended());

  const Json input = {{"command", "ls"}, {"z", {1, 2}}};
  // The risk text is the input dumped with two-space indentation. When the fields are missing, the
  // tool name becomes Tool, the input becomes an empty object with risk "{}", and the suggestions
  // become null. An empty tool_use_id falls back to the request id.
  EXPECT_EQ(session.events(),
            concat({kStart,
                    accepted("m-1", "go"),
                    {Seen{"permission.requested",
                          {{"permission_id", "tool-1"},
                           {"tool_name", "Bash"},
                           {"title", "Claude requests permission"},
                           {"description", "Review the proposed tool input before continuing."},
                           {"risk", "{\n  \"command\": \"ls\",\n  \"z\": [\n    1,\n    2\n  ]\n}"},
                           {"input", input},
                           {"suggestions", Json::parse(R"([{"type": "addRules"}])")}}},
                     status("blocked", "Waiting for approval"),
                     Seen{"permission.resolved", {{"permission_id", "tool-1"}, {"decision", "allow"}}},
                     Seen{"permission.requested",
                          {{"permission_id", "req-2"},
                           {"tool_name", "Tool"},
                           {"title", "Claude requests permission"},
                           {"description", "Review the proposed tool input before continuing."},
                           {"risk", "{}"},
                           {"input", Json::object()},
                           {"suggestions", nullptr}}},
                     status("blocked", "Waiting for approval"),
                     Seen{"permission.resolved", {{"permission_id", "req-2"}, {"decision", "deny"}}},
                     status("closed", "Claude exited")}}));
  const std::vector<Json> received = session.received();
  ASSERT_EQ(received.size(), 4u);
  // Allow echoes the original input as updatedInput; deny carries a fixed message instead.
  EXPECT_EQ(received[2], (Json{{"type", "control_response"},
                               {"response",
                                {{"subtype", "success"},
                                 {"request_id", "req-1"},
                                 {"response", {{"behavior", "allow"}, {"updatedInput", input}}}}}}));
  EXPECT_EQ(received[3],
            Json::parse(R"({"type": "control_response", "response": {"subtype": "success", "request_id": "req-2",
                                        "response": {"behavior": "deny", "message": "Denied by the user in Zorvane"}}})"));
}

TEST(ClaudeSession, InterruptsARunningTurnOnceAndNumbersTheRequest) {
  ScriptedSession session(Json::parse(R"([[
    ["answer", "success"], ["user", "u-1"],
    ["out", {"type": "stream_event", "event": {"type": "message_start", "message": {"id": "msg-1"}}}],
    ["out", {"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "x"}}}],
    ["read"],
    ["out", {"type": "control_response", "response": {"request_id": "zorvane-interrupt-1", "subtype": "success"}}],
    ["out", {"type": "result", "is_error": true, "result": "stopped"}],
    ["user", "u-2"],
    ["out", {"type": "result", "is_error": true}],
    ["sleep", 0.2]]])"));
  session.start();
  // No turn runs yet: nothing is written.
  session.send(RuntimeCommand{command::Interrupt{}});
  session.send_message("one", "m-1");
  ASSERT_TRUE(session.wait_for(Seen{"message.delta", {{"message_id", "msg-1"}, {"delta", "x"}}}));
  // Two interrupts during the turn write one request, numbered 1 because the earlier idle
  // interrupt wrote nothing. Only one interrupt_requested event appears.
  session.send(RuntimeCommand{command::Interrupt{}});
  session.send(RuntimeCommand{command::Interrupt{}});
  ASSERT_TRUE(session.wait_for(status("idle", "Interrupted")));
  session.send_message("two", "m-2");
  ASSERT_TRUE(session.ended());
  // The interrupted result completes msg-1 as interrupted, still reports usage and resolves m-1's
  // checkpoint, then goes idle as Interrupted rather than Ready. An error result outside an
  // interrupt becomes a turn.error for m-2 with the generic text, the "stopped" result text does
  // not appear, and the session goes idle as Turn failed.
  EXPECT_EQ(
      session.events_from(Seen{"session.interrupt_requested", Json::object()}),
      concat({{Seen{"session.interrupt_requested", Json::object()}, status("working", "Interrupting"),
               Seen{"message.completed", {{"message_id", "msg-1"}, {"status", "interrupted"}}}, usage(0, 0, 0, 0.0),
               checkpoint("m-1", "u-1"), Seen{"session.interrupted", Json::object()}, status("idle", "Interrupted")},
              accepted("m-2", "two"),
              {usage(0, 0, 0, 0.0), checkpoint("m-2", "u-2"),
               Seen{"turn.error", {{"turn_id", "m-2"}, {"message_id", nullptr}, {"message", "Claude turn failed"}}},
               status("idle", "Turn failed"), status("closed", "Claude exited")}}));
  const std::vector<Json> received = session.received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[2], Json::parse(R"({"type": "control_request", "request_id": "zorvane-interrupt-1",
                                        "request": {"subtype": "interrupt"}})"));
  EXPECT_EQ(received[3]["message"]["content"], "two");
}

TEST(ClaudeSession, ReportsHowClaudeEnded) {
  struct Case {
    std::string script;
    std::vector<Seen> ending;
  };
  for (const Case& c : {
           // Exit 0 closes quietly. A nonzero exit reports the exit status text both as
           // session.error and as the error status, and no closed status follows.
           Case{R"([[["answer", "success"], ["exit", 0]]])", {status("closed", "Claude exited")}},
           Case{R"([[["answer", "success"], ["exit", 1]]])",
                {Seen{"session.error", {{"message", "Claude exited with exit status: 1"}}},
                 status("error", "Claude exited with exit status: 1")}},
           // Standard output ends while Claude still runs: it is waited for.
           Case{R"([[["answer", "success"], ["close_stdout"], ["sleep", 0.5], ["exit", 3]]])",
                {Seen{"session.error", {{"message", "Claude exited with exit status: 3"}}},
                 status("error", "Claude exited with exit status: 3")}},
       }) {
    ScriptedSession session(Json::parse(c.script));
    session.start();
    ASSERT_TRUE(session.ended()) << c.script;
    EXPECT_EQ(session.events(), concat({kStart, c.ending})) << c.script;
  }
}

TEST(ClaudeSession, ARefusedInitializeFailsTheSessionAndKeepsHoldingMessages) {
  // Initialize is refused, so no Ready status appears.
  ScriptedSession session(Json::parse(R"([[["answer", "error"], ["sleep", 0.5]]])"));
  session.start();
  ASSERT_TRUE(session.wait_for_type("session.error"));
  session.send_message("held", "m-1");
  ASSERT_TRUE(session.ended());
  EXPECT_EQ(session.events(),
            (std::vector<Seen>{status("connecting", "Starting Claude"),
                               Seen{"session.error", {{"message", "Claude initialization failed"}}},
                               status("error", "Claude initialization failed"), status("closed", "Claude exited")}));
  // The message sent after the failure is held, not written, so the child read only the initialize
  // request, and the session still ends as closed when Claude exits.
  EXPECT_EQ(session.received().size(), 1u);
}

TEST(ClaudeSession, ShutdownMidTurnKillsClaudeAndStopsTheSession) {
  ScriptedSession session(Json::parse(R"([[["answer", "success"], ["user", "u-1"], ["sleep", 60]]])"));
  session.start();
  session.send_message("long", "m-1");
  // Waiting until the child has read the user line makes sure the shutdown arrives mid-turn.
  ASSERT_TRUE(zorvane::test::eventually([&] { return session.received().size() == 2; }));
  const auto asked = steady_clock::now();
  session.send(RuntimeCommand{command::Shutdown{}});
  session.send_message("ignored", "m-2");
  ASSERT_TRUE(session.ended());
  // The child would sleep for 60 s, so ending within 3 s shows it was killed. The session ends
  // with Session stopped instead of Claude exited, and the message sent after the shutdown
  // produces no events.
  EXPECT_LT(steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(session.events(), concat({kStart, accepted("m-1", "long"), {status("closed", "Session stopped")}}));
}

// After a failed write Claude may run on with its input open: the session neither waits for it
// forever nor stops taking commands. The message is written as it comes, or held until Claude has
// answered its initialization (here after closing its input) and written then.
TEST(ClaudeSession, AfterAFailedWriteClaudeIsKilledWithinTheBoundedWait) {
  const char* const kWrittenAtOnce = R"([[["answer", "success"], ["close_stdin"], ["err", "input closed"],
                                         ["sleep", 60]]])";
  const char* const kWrittenOnceReady = R"([[["read"], ["close_stdin"], ["err", "input closed"],
      ["out", {"type": "control_response", "response": {"subtype": "success", "request_id": "zorvane-initialize"}}],
      ["sleep", 60]]])";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "written at once");
    ScriptedSession session(Json::parse(held ? kWrittenOnceReady : kWrittenAtOnce));
    session.start();
    // When the message is written at once, it must go out only after Claude closed its input, so
    // the test waits for the stderr line the scenario writes after closing it.
    if (!held) {
      ASSERT_TRUE(session.wait_for(Seen{"runtime.stderr", {{"message", "input closed"}}}));
    }
    const auto sent = steady_clock::now();
    session.send_message("lost", "m-1");
    ASSERT_TRUE(session.ended());
    // Timed on purpose: the bound itself is what is tested.
    EXPECT_GE(steady_clock::now() - sent, std::chrono::seconds(4));
    const std::vector<Seen> events = without_stderr(session.events());
    ASSERT_GE(events.size(), 4u);
    // The last four events are the failed write, reported as session.error and as an error status,
    // and then, after the bounded wait, the kill reported as a second pair.
    EXPECT_EQ(std::vector<Seen>(events.end() - 4, events.end()),
              (std::vector<Seen>{Seen{"session.error", {{"message", "Broken pipe (os error 32)"}}},
                                 status("error", "Broken pipe (os error 32)"),
                                 Seen{"session.error", {{"message", "Claude exited with signal: 9 (SIGKILL)"}}},
                                 status("error", "Claude exited with signal: 9 (SIGKILL)")}));
  }
}

TEST(ClaudeSession, AShutdownDuringTheBoundedWaitStopsTheSessionAtOnce) {
  ScriptedSession session(
      Json::parse(R"([[["answer", "success"], ["close_stdin"], ["err", "input closed"], ["sleep", 60]]])"));
  session.start();
  ASSERT_TRUE(session.wait_for(Seen{"runtime.stderr", {{"message", "input closed"}}}));
  session.send_message("lost", "m-1");
  // The shutdown is sent while the session is waiting out its bound after the failed write.
  ASSERT_TRUE(session.wait_for(status("error", "Broken pipe (os error 32)")));
  const auto asked = steady_clock::now();
  session.send(RuntimeCommand{command::Shutdown{}});
  ASSERT_TRUE(session.ended());
  // The session stops within 3 s instead of waiting for the kill that would otherwise come after
  // the bound.
  EXPECT_LT(steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(session.events().back(), status("closed", "Session stopped"));
}

TEST(ClaudeSession, FailsToStartAMissingProgram) {
  // The scenario is never played, because the program does not exist.
  ScriptedSession session(Json::parse("[[]]"));
  session.spec.command.program = (session.dir / "missing").string();
  try {
    session.start();
    FAIL() << "started";
  } catch (const std::exception& error) {
    // The spawn failure escapes start itself, with the system error text appended.
    EXPECT_EQ(std::string(error.what()),
              "failed to start Claude structured session: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace zorvane::agent_runtime::claude::test
