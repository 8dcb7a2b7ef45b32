// Structured Claude sessions end to end: the daemon launches the real worker, whose runtime drives
// the Claude stand-in; a client attached to the worker sees the events.
#include "agent_runtime/service/service.hpp"
#include "agent_runtime/session_records.hpp"
#include "agent_runtime/socket_path.hpp"
#include "async/runtime.hpp"
#include "claude_session_fixture.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/protocol/agent.hpp"
#include "json/codec.hpp"
#include "provider/claude/claude_agent.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>

namespace zorvane::agent_runtime::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Events = std::vector<SeenEvent>;

// A message_id that is sent again within a session is expected to be dropped; see the second send
// in the first test.
Json send_message(const std::string& id, const std::string& text) {
  return {{"type", "send_message"}, {"message_id", id}, {"text", text}};
}

// mode is one of "files", "conversation" or "conversation_and_files" in these tests.
Json rewind(const std::string& id, const std::string& mode) {
  return {{"type", "rewind"}, {"message_id", id}, {"mode", mode}};
}

// The detail is compared exactly here; only TheEndOfClaudeEndsTheSession matches it by prefix.
SeenEvent status(const std::string& status, const std::string& detail) {
  return {"session.status", {{"status", status}, {"detail", detail}}};
}

// The four events of an accepted user message and the status it sets.
Events user_message(const std::string& id, const std::string& text) {
  return {{"message.started", {{"message_id", id}, {"role", "user"}}},
          {"message.delta", {{"message_id", id}, {"delta", text}}},
          {"message.completed", {{"message_id", id}, {"status", "complete"}}},
          status("working", "Working")};
}

SeenEvent assistant_started(const std::string& id) {
  return {"message.started", {{"message_id", id}, {"role", "assistant"}}};
}

// The stand-in's usage on every result.
const SeenEvent kUsage{"usage.updated",
                       {{"input_tokens", 12},
                        {"output_tokens", 7},
                        {"cache_creation_input_tokens", 3},
                        {"cache_read_input_tokens", 2},
                        {"total_cost_usd", 0.0125}}};

// Concatenation keeps the order of events, for building expected tables piece by piece.
Events operator+(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The uuid of the transcript's user entry whose prompt is `text`.
std::string prompt_uuid(const std::vector<Json>& entries, const std::string& text) {
  // The prompt must equal the entry's content exactly: merged prompts are joined with a newline,
  // as in "second\nthird".
  for (const Json& entry : entries) {
    if (entry["type"] == "user" && entry["message"]["content"] == text) return entry["uuid"];
  }
  ADD_FAILURE() << "no entry for " << text;
  return "";
}

// Waits for the turn of a message to end in "idle".
Events turn(AttachedClient& client, const std::string& id, const std::string& text) {
  // The turn is read up to its first idle status, so events written after that status stay unread
  // for the next call.
  client.send(send_message(id, text));
  return client.until("session.status", {{"status", "idle"}});
}

// Covers startup statuses, a streamed turn, dropping a duplicate message id, Claude's argv, cwd
// and environment, and the initialize handshake.
TEST_F(ClaudeSessionTest, StartsThenStreamsATurnIntoTheEventsOfItsClients) {
  stand_in.scenario({{"turns", {{"hello", {{{"thinking", "hmm"}}, {{"text", "abcdef"}, {"deltas", 3}}}}}}});
  // STANDIN_SECRET is put in the extra environment and also listed in unset_env, so the check
  // further down can show which of the two wins.
  AgentRuntimeSpec session = spec("s1", {{"STANDIN_SECRET", "leaks"}});
  session.unset_env = {"STANDIN_SECRET"};
  ASSERT_TRUE(std::holds_alternative<daemon_api::protocol::LaunchAgentResponse>(launch(session)));
  AttachedClient client(socket("s1"));
  // Exactly two statuses come before the first idle: connecting, then ready.
  EXPECT_EQ(client.until("session.status", {{"status", "idle"}}),
            (Events{status("connecting", "Starting Claude"), status("idle", "Ready")}));

  client.send(send_message("m1", "hello"));
  // It reuses m1 while the first turn still runs.
  client.send(send_message("m1", "hello again, ignored"));
  const Events seen = client.until("session.status", {{"status", "idle"}});
  // The first transcript entry is the "hello" prompt, and its uuid is the checkpoint reported for
  // m1.
  const std::string checkpoint = stand_in.transcript_entries(provider_session("s1")).at(0)["uuid"];
  // The 6-character "abcdef" with "deltas": 3 arrives as the three 2-character deltas "ab", "cd"
  // and "ef", each after a repeated message.started for msg_standin_1. provider.system's payload
  // is null here, so any payload matches.
  const Events expected = user_message("m1", "hello") +
                          Events{{"provider.system", nullptr},
                                 assistant_started("msg_standin_1"),
                                 {"reasoning.started", {{"message_id", "msg_standin_1"}}},
                                 {"reasoning.delta", {{"message_id", "msg_standin_1"}, {"delta", "hmm"}}},
                                 assistant_started("msg_standin_1"),
                                 assistant_started("msg_standin_1"),
                                 {"message.delta", {{"message_id", "msg_standin_1"}, {"delta", "ab"}}},
                                 assistant_started("msg_standin_1"),
                                 {"message.delta", {{"message_id", "msg_standin_1"}, {"delta", "cd"}}},
                                 assistant_started("msg_standin_1"),
                                 {"message.delta", {{"message_id", "msg_standin_1"}, {"delta", "ef"}}},
                                 {"message.completed", {{"message_id", "msg_standin_1"}, {"status", "complete"}}},
                                 kUsage,
                                 {"message.checkpoint", {{"message_id", "m1"}, {"checkpoint_id", checkpoint}}},
                                 status("idle", "Ready")};
  EXPECT_EQ(seen, expected);

  // The repeated id was dropped before this message: Claude read two prompts.
  turn(client, "m2", "bye");
  std::vector<std::string> prompts;
  for (const Json& line : stand_in.received("user")) prompts.push_back(line["message"]["content"]);
  EXPECT_EQ(prompts, (std::vector<std::string>{"hello", "bye"}));
  EXPECT_EQ(stand_in.received("user")[0], (Json{{"type", "user"},
                                                {"message", {{"role", "user"}, {"content", "hello"}}},
                                                {"parent_tool_use_id", nullptr},
                                                {"session_id", "default"}}));

  // Started as the provider says, in the environment the runtime sets.
  const std::vector<Json> calls = stand_in.log("claude");
  // A single Claude process was spawned for the whole session.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], session.command.args);
  EXPECT_EQ(calls[0]["cwd"], session.command.cwd.string());
  const Json& environment = calls[0]["env"];
  EXPECT_EQ(environment.value("ZORVANE_CLAUDE_AUTO_LOOP", ""), "0");
  EXPECT_EQ(environment.value("CLAUDE_CODE_ENTRYPOINT", ""), "zorvane-session");
  EXPECT_EQ(environment.value("CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING", ""), "true");
  EXPECT_EQ(environment.value("HOME", ""), (temp / "home").string());
  EXPECT_EQ(environment.value("CLAUDE_CONFIG_DIR", ""), stand_in.config_dir().string());
  EXPECT_FALSE(environment.contains("STANDIN_SECRET")) << "an unset name wins over the command's value";
  // Only one initialize request was written, with a fixed request_id and no hooks.
  const std::vector<Json> initialize = stand_in.received("control_request", "initialize");
  ASSERT_EQ(initialize.size(), 1u);
  EXPECT_EQ(initialize[0], (Json{{"type", "control_request"},
                                 {"request_id", "zorvane-initialize"},
                                 {"request", {{"subtype", "initialize"}, {"hooks", nullptr}}}}));
}

// Four image formats, each with its own dimensions, so a width or height swapped between formats
// would not pass.
TEST_F(ClaudeSessionTest, AToolCallPublishesImageReferencesWhoseBytesTheWorkerServes) {
  const std::vector<std::pair<std::string, std::string>> images{{png_image(3, 2), "image/png"},
                                                                {jpeg_image(5, 4), "image/jpeg"},
                                                                {gif_image(7, 6), "image/gif"},
                                                                {webp_image(9, 8), "image/webp"}};
  // sizes runs in step with images, and the reference's width and height are expected to equal the
  // values the generators were given.
  const std::vector<std::pair<int, int>> sizes{{3, 2}, {5, 4}, {7, 6}, {9, 8}};
  Json files = Json::array();
  for (std::size_t i = 0; i < images.size(); ++i) {
    files.push_back(stand_in.image("image" + std::to_string(i), images[i].first, images[i].second));
  }
  stand_in.scenario({{"turns",
                      {{"look",
                        {{{"tool", "Read"}, {"id", "toolu_1"}, {"input", {{"file_path", "/pics"}}}},
                         {{"tool_result", "toolu_1"}, {"output", "four images"}, {"images", files}},
                         {{"text", "seen"}}}}}}});
  AttachedClient client = start("s1");
  const Events seen = turn(client, "m1", "look");
  const std::string checkpoint = stand_in.transcript_entries(provider_session("s1")).at(0)["uuid"];
  // The Read tool starts twice. The first start has an empty input and the tool name as its
  // summary; after the input delta it starts again with the full input and the file path as
  // summary. tool.updated has a null payload here and is checked field by field below.
  const Events expected =
      user_message("m1", "look") +
      Events{{"provider.system", nullptr},
             assistant_started("msg_standin_1"),
             {"tool.started",
              {{"tool_call_id", "toolu_1"},
               {"message_id", "msg_standin_1"},
               {"name", "Read"},
               {"summary", "Read"},
               {"input", Json::object()}}},
             {"tool.input_delta", {{"message_id", "msg_standin_1"}, {"delta", R"({"file_path": "/pics"})"}}},
             assistant_started("msg_standin_1"),
             {"tool.started",
              {{"tool_call_id", "toolu_1"},
               {"message_id", "msg_standin_1"},
               {"name", "Read"},
               {"summary", "/pics"},
               {"input", {{"file_path", "/pics"}}}}},
             {"tool.updated", nullptr},
             assistant_started("msg_standin_2"),
             assistant_started("msg_standin_2"),
             {"message.delta", {{"message_id", "msg_standin_2"}, {"delta", "seen"}}},
             {"message.completed", {{"message_id", "msg_standin_2"}, {"status", "complete"}}},
             kUsage,
             {"message.checkpoint", {{"message_id", "m1"}, {"checkpoint_id", checkpoint}}},
             status("idle", "Ready")};
  EXPECT_EQ(seen, expected);

  const auto updated =
      std::find_if(seen.begin(), seen.end(), [](const SeenEvent& e) { return e.type == "tool.updated"; });
  ASSERT_NE(updated, seen.end());
  const Json& payload = updated->payload;
  EXPECT_EQ(payload["tool_call_id"], "toolu_1");
  EXPECT_EQ(payload["status"], "complete");
  EXPECT_EQ(payload["output"], "four images");
  ASSERT_EQ(payload["images"].size(), images.size()) << payload.dump();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const Json& reference = payload["images"][i];
    const auto& [bytes, media_type] = images[i];
    EXPECT_EQ(reference["media_type"], media_type);
    EXPECT_EQ(reference["byte_size"], bytes.size());
    EXPECT_EQ(reference["sha256"], util::sha256_hex(bytes));
    EXPECT_EQ(reference["width"], sizes[i].first) << media_type;
    EXPECT_EQ(reference["height"], sizes[i].second) << media_type;
    // An artifact is answered with its compact header line, a newline, then the raw bytes.
    EXPECT_EQ(read_artifact(socket("s1"), reference["artifact_id"]),
              json::to_compact(WorkerArtifactHeader{media_type, bytes.size(), util::sha256_hex(bytes)}) + "\n" + bytes);
  }

  // The PNG's last byte changed in the transcript: same length, other digest.
  const std::filesystem::path transcript = stand_in.transcript(provider_session("s1"));
  std::string text = zorvane::test::read_file(transcript);
  std::string altered = images[0].first;
  // Flipping the low bit changes one byte, so the base64 text has the same length and the in-place
  // replace keeps the rest of the transcript where it was.
  altered.back() = static_cast<char>(altered.back() ^ 1);
  // The PNG is found by its base64 form in the transcript, which is where the served bytes are
  // read from when checked against the published digest.
  const std::size_t at = text.find(util::base64_encode(images[0].first));
  ASSERT_NE(at, std::string::npos);
  text.replace(at, util::base64_encode(altered).size(), util::base64_encode(altered));
  zorvane::test::write_file(transcript, text);
  EXPECT_EQ(read_artifact(socket("s1"), payload["images"][0]["artifact_id"]),
            R"({"type":"error","message":"live artifact digest mismatch"})"
            "\n");
  EXPECT_EQ(read_artifact(socket("s1"), "no-such-artifact"), R"({"type":"error","message":"live artifact not found"})"
                                                             "\n");
}

// m2 and m3 are sent while the first turn runs. The transcript then holds one entry for "first"
// and one merged entry for "second\nthird", and both m2 and m3 report that merged entry's uuid.
TEST_F(ClaudeSessionTest, PromptsQueuedDuringATurnShareTheCheckpointOfTheirMergedEntry) {
  stand_in.scenario({{"turns", {{"first", {{{"await_user", 2}}, {{"text", "one"}}}}}}});
  AttachedClient client = start("s1");
  client.send(send_message("m1", "first"));
  client.send(send_message("m2", "second"));
  client.send(send_message("m3", "third"));
  const Events seen = client.until("session.status", {{"status", "idle"}});
  const std::vector<Json> entries = stand_in.transcript_entries(provider_session("s1"));
  const std::string first = prompt_uuid(entries, "first");
  const std::string merged = prompt_uuid(entries, "second\nthird");
  EXPECT_NE(first, merged);
  // The merged entry may be written after the first result was read, so its checkpoints may come
  // with either result.
  EXPECT_EQ(
      without(seen, {"message.started", "message.delta", "message.completed", "provider.system", "message.checkpoint"}),
      (Events{status("working", "Working"), status("working", "Working"), status("working", "Working"), kUsage,
              status("working", "Working"), kUsage, status("idle", "Ready")}));
  Events checkpoints;
  std::copy_if(seen.begin(), seen.end(), std::back_inserter(checkpoints),
               [](const SeenEvent& e) { return e.type == "message.checkpoint"; });
  EXPECT_EQ(checkpoints, (Events{{"message.checkpoint", {{"message_id", "m1"}, {"checkpoint_id", first}}},
                                 {"message.checkpoint", {{"message_id", "m2"}, {"checkpoint_id", merged}}},
                                 {"message.checkpoint", {{"message_id", "m3"}, {"checkpoint_id", merged}}}}));
}

// "remove it" has no turn of its own, so the "*" turn serves it. It asks permission for the Bash
// call, and "plain" then gives a turn with no tool.
TEST_F(ClaudeSessionTest, APermissionBlocksTheSessionUntilTheUserAnswers) {
  const Json input{{"command", "rm -r /tmp/x"}};
  stand_in.scenario({{"turns",
                      {{"*",
                        {{{"tool", "Bash"}, {"id", "toolu_b"}, {"input", input}},
                         {{"ask", {{"tool_name", "Bash"}, {"input", input}, {"tool_use_id", "toolu_b"}}}},
                         {{"tool_result", "toolu_b"}, {"output", "done"}}}},
                       {"plain", {{{"text", "ok"}}}}}}});
  AttachedClient client = start("s1");
  struct Case {
    bool allow;
    Json answer;
  };
  const std::vector<Case> cases{
      {true, {{"behavior", "allow"}, {"updatedInput", input}}},
      {false, {{"behavior", "deny"}, {"message", "Denied by the user in Zorvane"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "m" + std::to_string(++n);
    client.send(send_message(id, "remove it"));
    const Events asked = client.until("session.status", {{"status", "blocked"}});
    ASSERT_GE(asked.size(), 2u);
    // permission.requested is the event just before the blocked status. Its risk is the tool input
    // pretty-printed with a two-space indent, and its suggestions are matched as any value.
    EXPECT_EQ(asked[asked.size() - 2], (SeenEvent{"permission.requested",
                                                  {{"permission_id", "toolu_b"},
                                                   {"tool_name", "Bash"},
                                                   {"title", "Claude requests permission"},
                                                   {"description", "Review the proposed tool input before continuing."},
                                                   {"risk", "{\n  \"command\": \"rm -r /tmp/x\"\n}"},
                                                   {"input", input},
                                                   {"suggestions", nullptr}}}));
    // An allow is answered to Claude with updatedInput echoing the original input; a deny is
    // answered with a fixed message.
    client.send({{"type", "resolve_permission"}, {"permission_id", "toolu_b"}, {"allow", c.allow}});
    EXPECT_EQ(client.next(), (SeenEvent{"permission.resolved",
                                        {{"permission_id", "toolu_b"}, {"decision", c.allow ? "allow" : "deny"}}}));
    client.until("session.status", {{"status", "idle"}});
    const std::vector<Json> answers = stand_in.log("claude-answer");
    // One answer is logged per case, and request ids count up as "standin-1", "standin-2".
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(answers.back()["response"],
              (Json{{"subtype", "success"}, {"request_id", "standin-" + std::to_string(n)}, {"response", c.answer}}));
  }
  // An answer to nothing is dropped.
  client.send({{"type", "resolve_permission"}, {"permission_id", "toolu_b"}, {"allow", true}});
  EXPECT_EQ(turn(client, "m9", "plain").front(),
            (SeenEvent{"message.started", {{"message_id", "m9"}, {"role", "user"}}}));
  // The stray resolve wrote nothing to Claude: only the two real answers arrived as control
  // responses.
  EXPECT_EQ(stand_in.received("control_response").size(), 2u);
}

// Two interrupts are sent in the same turn. The partially streamed message completes as
// interrupted, usage is still reported, and the session returns to idle with detail "Interrupted".
TEST_F(ClaudeSessionTest, AnInterruptEndsTheTurnAsInterrupted) {
  stand_in.scenario({{"turns", {{"wait", {{{"text", "partial"}}, {{"await_interrupt", true}}}}}}});
  AttachedClient client = start("s1");
  client.send(send_message("m1", "wait"));
  // The interrupt is sent only once text has streamed, so the turn is surely under way.
  client.until("message.delta", {{"delta", "partial"}});
  client.send({{"type", "interrupt"}});
  client.send({{"type", "interrupt"}});
  const Events seen = client.until("session.status", {{"status", "idle"}});
  EXPECT_EQ(without(seen, {"message.checkpoint"}),
            (Events{{"session.interrupt_requested", Json::object()},
                    status("working", "Interrupting"),
                    {"message.completed", {{"message_id", "msg_standin_1"}, {"status", "interrupted"}}},
                    kUsage,
                    {"session.interrupted", Json::object()},
                    status("idle", "Interrupted")}));
  const std::vector<Json> interrupts = stand_in.received("control_request", "interrupt");
  ASSERT_EQ(interrupts.size(), 1u) << "the second interrupt of the turn writes nothing";
  EXPECT_EQ(interrupts[0], (Json{{"type", "control_request"},
                                 {"request_id", "zorvane-interrupt-1"},
                                 {"request", {{"subtype", "interrupt"}}}}));
}

// A non-JSON stdout line gives a protocol error event, a whitespace-only stderr line gives no
// event, and a control request of unknown subtype is answered with an error. The turn still
// streams its text.
TEST_F(ClaudeSessionTest, OddLinesAndRequestsLeaveTheSessionGoing) {
  stand_in.scenario({{"turns",
                      {{"odd",
                        {{{"raw", "this is not json"}},
                         {{"stderr", "  a warning"}},
                         {{"stderr", "   "}},
                         {{"control", {{"subtype", "mystery"}}}},
                         {{"text", "still here"}}}}}}});
  AttachedClient client = start("s1");
  Events seen = turn(client, "m1", "odd");
  // Standard error is read on its own: its line may come later, however much later.
  const SeenEvent warning{"runtime.stderr", {{"message", "  a warning"}}};
  if (std::find(seen.begin(), seen.end(), warning) == seen.end()) {
    for (SeenEvent& event : client.until("runtime.stderr", warning.payload)) seen.push_back(std::move(event));
  }
  while (std::optional<SeenEvent> event = client.next(500ms)) seen.push_back(*event);
  const auto error =
      std::find_if(seen.begin(), seen.end(), [](const SeenEvent& e) { return e.type == "runtime.protocol_error"; });
  ASSERT_NE(error, seen.end());
  EXPECT_FALSE(error->payload["message"].get<std::string>().empty());
  // Exactly one stderr event: the "   " line made none, and the leading spaces of "  a warning"
  // were kept.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const SeenEvent& e) { return e.type == "runtime.stderr"; }), 1);
  EXPECT_NE(std::find(seen.begin(), seen.end(), SeenEvent{"runtime.stderr", {{"message", "  a warning"}}}), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      SeenEvent{"message.delta", {{"message_id", "msg_standin_1"}, {"delta", "still here"}}}),
            seen.end());
  const std::vector<Json> answers = stand_in.log("claude-answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["response"], (Json{{"subtype", "error"},
                                          {"request_id", "standin-1"},
                                          {"error", "unsupported Claude control request: \"mystery\""}}));
}

// The closing statuses reach the client although the runtime's task has ended by then.
TEST_F(ClaudeSessionTest, TheEndOfClaudeEndsTheSession) {
  // Four ways Claude ends: a clean exit, a failing exit with stderr, a shutdown command while it
  // hangs, and unreadable output while it hangs.
  stand_in.scenario({{"turns",
                      {{"exit 0", {{{"exit", 0}}}},
                       {"exit 1", {{{"stderr", "fatal: gone"}}, {{"exit", 1}}}},
                       {"hang", {{{"text", "working on it"}}, {{"hang", true}}}},
                       {"unreadable", {{{"invalid_utf8", true}}, {{"hang", true}}}}}}});
  struct Case {
    std::string prompt;
    std::optional<Json> command;      // sent once the turn runs
    std::vector<std::string> errors;  // the beginnings of the session errors, in order
    SeenEvent last;                   // the last status, its detail's beginning
  };
  const std::vector<Case> cases{
      {"exit 0", std::nullopt, {}, status("closed", "Claude exited")},
      {"exit 1", std::nullopt, {"Claude exited with exit status: 1"}, status("error", "Claude exited with")},
      {"hang", Json{{"type", "shutdown"}}, {}, status("closed", "Session stopped")},
      // Claude still runs after its output failed: killed after 5 s.
      {"unreadable",
       std::nullopt,
       {"failed reading Claude output: ", "Claude exited with signal"},
       status("error", "Claude exited with signal")},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "s" + std::to_string(++n);
    AttachedClient client = start(id);
    client.send(send_message("m1", c.prompt));
    // The command is sent only once the turn is working. For "hang" it also waits for the first
    // delta, so Claude is mid-output.
    client.until("session.status", {{"status", "working"}});
    if (c.command) {
      client.until("message.delta");
      client.send(*c.command);
    }
    Events seen;
    // The detail is matched by prefix (rfind at position 0), since exit messages continue past the
    // text listed.
    const auto is_last = [&](const SeenEvent& event) {
      return event.type == "session.status" && event.payload["status"] == c.last.payload["status"] &&
             event.payload["detail"].get<std::string>().rfind(c.last.payload["detail"], 0) == 0;
    };
    // Events are read one at a time up to the closing status, and a time-out fails the case with
    // what was seen.
    while (seen.empty() || !is_last(seen.back())) {
      std::optional<SeenEvent> event = client.next();
      ASSERT_TRUE(event) << c.prompt << ": no " << c.last << " after " << ::testing::PrintToString(seen);
      seen.push_back(*event);
    }
    // Lines of standard error may still come; no status does.
    const std::size_t last = seen.size();
    while (std::optional<SeenEvent> event = client.next(500ms)) seen.push_back(*event);
    // Anything after the closing status must be stderr.
    for (std::size_t i = last; i < seen.size(); ++i) EXPECT_EQ(seen[i].type, "runtime.stderr") << c.prompt;
    std::vector<std::string> errors;
    for (const SeenEvent& event : seen) {
      if (event.type == "session.error") errors.push_back(event.payload["message"]);
    }
    ASSERT_EQ(errors.size(), c.errors.size()) << c.prompt << ": " << ::testing::PrintToString(seen);
    // Each session error must begin with its listed text, in order.
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
    if (!errors.empty()) {
      // The last session error comes just before the closing status and carries the same text as
      // that status's detail.
      EXPECT_EQ(seen[last - 2], (SeenEvent{"session.error", {{"message", seen[last - 1].payload["detail"]}}}));
    }
    if (c.prompt == "exit 1") {
      EXPECT_NE(std::find(seen.begin(), seen.end(), SeenEvent{"runtime.stderr", {{"message", "fatal: gone"}}}),
                seen.end());
    }
    // The worker's socket is polled for up to 60 s until it is gone.
    EXPECT_TRUE(zorvane::test::eventually([&] { return !std::filesystem::exists(socket(id)); }, 60s))
        << c.prompt << ": the worker ends with its session";
  }
}

// STANDIN_MODE=fail makes the program exit before it becomes ready, so the launch is refused with
// the worker's exit status and reason. The program's message still reaches the runtime's event
// log.
TEST_F(ClaudeSessionTest, AStartThatFailsReportsWhy) {
  const daemon_api::protocol::ResponseBody answer = launch(spec("s1", {{"STANDIN_MODE", "fail"}}));
  const auto* error = std::get_if<daemon_api::protocol::ErrorResponse>(&answer);
  ASSERT_NE(error, nullptr) << json::to_compact(answer);
  EXPECT_EQ(error->code, "agent_start_failed");
  EXPECT_EQ(error->message,
            "session worker exited during startup with exit status: 1: Error: claude exited before becoming ready");
  EXPECT_NE(zorvane::test::read_file(agent_dir("s1") / "runtime" / "live-events.jsonl")
                .find(R"({"message":"claude stand-in failed as asked"})"),
            std::string::npos);
}

// Rewinds.

// The transcripts under the Claude folder's projects.
std::size_t transcript_count(const std::filesystem::path& config_dir) {
  // Every .jsonl file under projects is counted; each comparison adds 0 or 1. The projects folder
  // must exist, since the iterator throws on a missing directory.
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(config_dir / "projects")) {
    count += entry.path().extension() == ".jsonl";
  }
  return count;
}

Events rewound(const std::string& id, const std::string& mode, const Events& checkpoints, const std::string& prompt,
               const std::string& session) {
  // Expected sequence of a successful rewind: started, rewinding, any checkpoints re-sent for kept
  // messages, rewound with the prompt and the provider session now in use, then ready.
  return Events{{"session.rewind_started", {{"message_id", id}, {"mode", mode}}}, status("rewinding", "Rewinding")} +
         checkpoints +
         Events{{"session.rewound",
                 {{"message_id", id}, {"mode", mode}, {"prompt", prompt}, {"provider_session_id", session}}},
                status("idle", "Ready")};
}

// The files rewind is done twice, so the request ids "zorvane-rewind-files-1" and "-2" show the
// counter going on. Each request names the uuid of the "one" entry, and no checkpoint is re-sent.
TEST_F(ClaudeSessionTest, AFilesRewindAsksClaudeAndKeepsTheConversation) {
  AttachedClient client = start("s1");
  turn(client, "m1", "one");
  turn(client, "m2", "two");
  const std::string session = provider_session("s1");
  const std::string checkpoint = prompt_uuid(stand_in.transcript_entries(session), "one");
  for (int round = 1; round <= 2; ++round) {
    client.send(rewind("m1", "files"));
    EXPECT_EQ(client.until("session.status", {{"status", "idle"}}), rewound("m1", "files", {}, "one", session));
    const std::vector<Json> requests = stand_in.received("control_request", "rewind_files");
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(round));
    EXPECT_EQ(requests.back(), (Json{{"type", "control_request"},
                                     {"request_id", "zorvane-rewind-files-" + std::to_string(round)},
                                     {"request", {{"subtype", "rewind_files"}, {"user_message_id", checkpoint}}}}));
  }
  EXPECT_EQ(provider_session("s1"), session);
  EXPECT_EQ(stand_in.log("claude").size(), 1u) << "the same Claude goes on";
  // No branch transcript was made.
  EXPECT_EQ(transcript_count(stand_in.config_dir()), 1u);
}

// Each mode runs in its own session (s1, s2), so the Claude call counts and transcripts of one do
// not mix with the other's.
TEST_F(ClaudeSessionTest, AConversationRewindRestartsClaudeOnABranch) {
  for (const std::string mode : {"conversation", "conversation_and_files"}) {
    const std::string id = mode == "conversation" ? "s1" : "s2";
    AttachedClient client = start(id);
    turn(client, "m1", "one");
    turn(client, "m2", "two");
    const std::string old_session = provider_session(id);
    const std::vector<Json> old_entries = stand_in.transcript_entries(old_session);
    const std::size_t calls_before = stand_in.log("claude").size();

    // Rewinding the second prompt keeps the first turn, carried onto the branch.
    client.send(rewind("m2", mode));
    const Events seen = client.until("session.status", {{"status", "idle"}});
    const std::string branch = provider_session(id);
    EXPECT_NE(branch, old_session) << mode;
    const std::vector<Json> entries = stand_in.transcript_entries(branch);
    // The carried "one" entry has its own uuid on the branch, and that uuid is the checkpoint
    // re-sent for m1.
    const std::string carried = prompt_uuid(entries, "one");
    EXPECT_EQ(seen, rewound("m2", mode, {{"message.checkpoint", {{"message_id", "m1"}, {"checkpoint_id", carried}}}},
                            "two", branch))
        << mode;
    // The same command, the session flag and id replaced.
    const std::vector<std::string> started = stand_in.log("claude")[calls_before - 1]["argv"];
    // The "--session-id" flag and the value after it are replaced; when the flag is absent the
    // args come back unchanged.
    const auto with_session = [&](const std::string& flag, const std::string& session) {
      std::vector<std::string> args = started;
      const auto at = std::find(args.begin(), args.end(), "--session-id");
      if (at != args.end()) {
        *at = flag;
        *(at + 1) = session;
      }
      return args;
    };
    const std::vector<Json> calls = stand_in.log("claude");
    ASSERT_EQ(calls.size(), calls_before + 1) << mode;
    EXPECT_EQ(calls.back()["argv"], with_session("--resume", branch)) << mode;
    if (mode == "conversation_and_files") {
      const std::vector<Json> files = stand_in.received("control_request", "rewind_files");
      ASSERT_FALSE(files.empty());
      // The files part of the rewind names the "two" entry of the old transcript, not an entry of
      // the branch.
      EXPECT_EQ(files.back()["request"]["user_message_id"], prompt_uuid(old_entries, "two"));
    }

    // The branch goes on from there, in the restarted Claude.
    turn(client, "m3", "three");
    const std::vector<Json> continued = stand_in.transcript_entries(branch);
    EXPECT_EQ(prompt_uuid(continued, "three").empty(), false);

    // Rewinding the first prompt leaves nothing to resume: a new session.
    client.send(rewind("m1", mode));
    const Events again = client.until("session.status", {{"status", "idle"}});
    const std::string fresh = provider_session(id);
    // Nothing is kept before m1, so no checkpoints are re-sent and the session reported is a new
    // one.
    EXPECT_EQ(again, rewound("m1", mode, {}, "one", fresh)) << mode;
    EXPECT_EQ(stand_in.log("claude").back()["argv"], with_session("--session-id", fresh)) << mode;
    turn(client, "m4", "four");
    // The new session's first entry has no parent, so nothing was carried over.
    EXPECT_EQ(stand_in.transcript_entries(fresh).at(0)["parentUuid"], nullptr) << mode;
  }
}

// A failing rewind_files answer, an unknown message id and a rewind during a turn each give
// rewind_failed and leave the provider session and the transcript count unchanged.
TEST_F(ClaudeSessionTest, ARefusedRewindLeavesTheSessionAsItWas) {
  stand_in.scenario(
      {{"turns", {{"wait", {{{"await_interrupt", true}}}}}}, {"rewind_files", {{"error", "cannot restore"}}}});
  AttachedClient client = start("s1");
  turn(client, "m1", "one");
  turn(client, "m2", "two");
  const std::string session = provider_session("s1");
  struct Case {
    Json command;
    std::string message;
  };
  const std::vector<Case> cases{
      {rewind("m2", "files"), "cannot restore"},
      {rewind("m2", "conversation_and_files"), "cannot restore"},
      {rewind("nobody", "conversation"), "The selected message is no longer available to rewind"},
  };
  for (const Case& c : cases) {
    client.send(c.command);
    const Events seen = client.until("session.status", {{"status", "idle"}});
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], (SeenEvent{"session.rewind_failed", {{"message", c.message}}})) << c.command;
    EXPECT_EQ(seen.back(), status("idle", "Ready")) << c.command;
    EXPECT_EQ(provider_session("s1"), session) << c.command;
    // conversation_and_files fails on its files part, and no branch transcript is left behind.
    EXPECT_EQ(transcript_count(stand_in.config_dir()), 1u) << c.command << ": no branch left behind";
  }

  // While a turn runs.
  client.send(send_message("m3", "wait"));
  client.until("session.status", {{"status", "working"}});
  client.send(rewind("m1", "conversation"));
  EXPECT_EQ(client.until("session.status", {{"status", "idle"}}),
            (Events{{"session.rewind_failed", {{"message", "Wait for the current turn to finish before rewinding"}}},
                    status("idle", "Ready")}));
  client.send({{"type", "interrupt"}});
  // The wait matches on detail alone, which ends the "wait" turn that only an interrupt can close.
  client.until("session.status", {{"detail", "Interrupted"}});
  EXPECT_EQ(transcript_count(stand_in.config_dir()), 1u);
}

// With the transcript turned off, m1 never gets a checkpoint, so a conversation rewind is refused.
TEST_F(ClaudeSessionTest, AMessageWithoutACheckpointCannotBeRewound) {
  stand_in.scenario({{"transcript", false}});
  AttachedClient client = start("s1");
  turn(client, "m1", "one");
  client.send(rewind("m1", "conversation"));
  EXPECT_EQ(client.until("session.status", {{"status", "idle"}}),
            (Events{{"session.rewind_failed", {{"message", "The selected message has no provider checkpoint yet"}}},
                    status("idle", "Ready")}));
}

// The session service's preparation, as the agent launcher will do it: the stand-in's structured
// start in the agent's own folders.
class StandInPreparation : public service::AgentPreparation {
 public:
  // Builds the same paths and settings as the fixture's context(), but from the request's
  // workspace and agent dir. The session id and provider are left for the service to fill in.
  AgentRuntimeSpec prepare(const service::PrepareRequest& request) override {
    const std::filesystem::path dir = request.agent_dir;
    provider::AgentContext agent;
    agent.paths = {request.workspace,          dir / "runtime" / "system_prompt.md",
                   dir / "manifest.json",      dir / "session",
                   dir / "transcripts",        dir / "runtime",
                   dir / "logs" / "agent.log", dir / "home"};
    agent.settings.structured = true;
    agent.settings.permission_mode = "default";
    agent.paths.create_dirs();
    AgentRuntimeSpec prepared;
    prepared.command = *provider::claude::ClaudeAgent(ClaudeStandIn::program().string()).structured_start(agent);
    prepared.agent_dir = dir;
    prepared.workspace_dir = request.workspace;
    prepared.runtime_dir = agent.paths.runtime_dir;
    prepared.manifest_file = agent.paths.manifest_file;
    prepared.provider_home_dir = agent.paths.agent_home_dir;
    return prepared;
  }
  // Nothing to refresh for these tests.
  void refresh_transcripts(const std::string&, const std::filesystem::path&) override {}
};

// As the web app runs it: the service's tasks on an event loop of the caller, with its blocking
// pool, none of them wrapped in a blocking call.
TEST_F(ClaudeSessionTest, TheSessionServiceRunsAndStopsAClaudeSessionFromAnEventLoop) {
  // Points ZORVANE_BIN at the built executable for the service.
  env.set("ZORVANE_BIN", zorvane::test::zorvane_bin());
  auto preparation = std::make_shared<StandInPreparation>();
  const service::AgentRuntimeOptions options{stand_in.workspace(), paths,        "claude",
                                             std::nullopt,         "svc",        std::nullopt,
                                             std::nullopt,         std::nullopt, vocabulary::InstallPolicy::Never};
  async::Runtime loop(2, 4);
  // The start coroutine gets the loop's blocking executor, a fresh StartCancel, and a callback
  // that ignores every message it is given.
  const auto start = [&](boost::asio::any_io_executor blocking) -> async::Task<std::optional<service::AgentRuntime>> {
    co_return co_await service::start(
        options, std::make_shared<service::StartCancel>(), [](std::string_view) {}, preparation, blocking);
  };
  // The optional is dereferenced at once, so the test expects start to give a runtime.
  const service::AgentRuntime runtime = *loop.block_on(start);
  // The run file is re-read on every call, so the same lambda shows the status after stop.
  const auto agents = [&] { return Json::parse(zorvane::test::read_file(runtime.run_file))["agents"]; };
  ASSERT_EQ(agents().size(), 1u);
  EXPECT_EQ(agents()[0]["status"], "running");
  daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
  EXPECT_EQ(client.request(daemon_api::protocol::method::ListRuns{}).runs.size(), 1u);
  {
    AttachedClient attached(socket_path(runtime.agent_dir));
    turn(attached, "m1", "hello");
  }

  // After stop, the run file says stopped, the daemon lists no runs and no runtimes, and the
  // worker's socket is gone.
  EXPECT_NO_THROW(loop.block_on(
      [&](boost::asio::any_io_executor blocking) { return service::stop(runtime, preparation, blocking); }));
  EXPECT_EQ(agents()[0]["status"], "stopped");
  EXPECT_EQ(Json::parse(zorvane::test::read_file(runtime.run_file))["outcome"], "stopped");
  EXPECT_TRUE(client.request(daemon_api::protocol::method::ListRuns{}).runs.empty()) << "unregistered";
  EXPECT_TRUE(client.request(daemon_api::protocol::method::ListRuntimes{}).runtimes.empty());
  EXPECT_FALSE(std::filesystem::exists(socket_path(runtime.agent_dir)));
}

}  // namespace
}  // namespace zorvane::agent_runtime::test
