// The Claude stand-in on bare pipes: it must speak the stream-JSON protocol faithfully, or the
// runtime's tests through it prove nothing.
#include "claude_stand_in.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace zorvane::agent_runtime::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A control_request with subtype "initialize" and null hooks. StartedStandIn sends it before
// anything else, and the refusing scenario below sends it by hand.
Json initialize_request(const std::string& id) {
  return {
      {"type", "control_request"}, {"request_id", id}, {"request", {{"subtype", "initialize"}, {"hooks", nullptr}}}};
}

Json user_line(const std::string& text) {
  return {{"type", "user"},
          {"message", {{"role", "user"}, {"content", text}}},
          {"parent_tool_use_id", nullptr},
          {"session_id", "default"}};
}

// Wraps any request body with its id, so tests can send interrupts, rewinds and unknown subtypes.
Json control_request(const std::string& id, Json request) {
  return {{"type", "control_request"}, {"request_id", id}, {"request", std::move(request)}};
}

// "type" of each line, and the stream event's own type after a slash.
std::vector<std::string> shapes(const std::vector<Json>& lines) {
  std::vector<std::string> out;
  for (const Json& line : lines) {
    std::string shape = line["type"];
    if (shape == "stream_event") {
      // For example, a text block's start becomes "stream_event/content_block_start/text" and a
      // delta becomes "stream_event/content_block_delta/text_delta". A "content_block_stop" event
      // has neither part, so it stays "stream_event/content_block_stop".
      shape += "/" + line["event"]["type"].get<std::string>();
      const Json& event = line["event"];
      if (event.contains("content_block")) shape += "/" + event["content_block"]["type"].get<std::string>();
      if (event.contains("delta") && event["delta"].contains("type")) {
        shape += "/" + event["delta"]["type"].get<std::string>();
      }
    }
    out.push_back(shape);
  }
  return out;
}

// Started and past its handshake.
class StartedStandIn {
 public:
  StartedStandIn(const ClaudeStandIn& stand_in, const std::string& flag, const std::string& session_id)
      : pipe(stand_in, stream_json_args(flag, session_id)) {
    // The handshake must come before any user line. until() reads up to the first
    // control_response, which must echo this id with an empty response. EXPECT rather than ASSERT
    // lets the constructor finish, so the test goes on reading even after a bad handshake.
    pipe.send(initialize_request("zorvane-initialize"));
    const std::vector<Json> lines = pipe.until("control_response");
    EXPECT_EQ(lines.back()["response"],
              (Json{{"subtype", "success"}, {"request_id", "zorvane-initialize"}, {"response", Json::object()}}));
  }
  // Public so each test drives the process directly once the handshake is done.
  StandInPipe pipe;
};

TEST(ClaudeStandIn, StreamsATurnAndKeepsItsTranscript) {
  ClaudeStandIn stand_in;
  // One turn keyed "hello": a thinking block, "abcdef" split into 3 deltas, a Read tool call, then
  // a result carrying usage. Three deltas of six characters give "ab", "cd" and "ef". That puts
  // the second text delta, "cd", at lines[7]: system 0, message_start 1, thinking 2–4, text start
  // 5, then deltas 6 to 8.
  stand_in.scenario({{"turns",
                      {{"hello",
                        {{{"thinking", "hmm"}},
                         {{"text", "abcdef"}, {"deltas", 3}},
                         {{"tool", "Read"}, {"id", "toolu_1"}, {"input", {{"file_path", "/a"}}}},
                         {{"result", {{"usage", {{"input_tokens", 40}}}}}}}}}}});
  StartedStandIn started(stand_in, "--session-id", "s-1");
  started.pipe.send(user_line("hello"));
  const std::vector<Json> lines = started.pipe.until("result");
  EXPECT_EQ(shapes(lines), (std::vector<std::string>{
                               "system",
                               "stream_event/message_start",
                               "stream_event/content_block_start/thinking",
                               "stream_event/content_block_delta/thinking_delta",
                               "stream_event/content_block_stop",
                               "stream_event/content_block_start/text",
                               "stream_event/content_block_delta/text_delta",
                               "stream_event/content_block_delta/text_delta",
                               "stream_event/content_block_delta/text_delta",
                               "stream_event/content_block_stop",
                               "stream_event/content_block_start/tool_use",
                               "stream_event/content_block_delta/input_json_delta",
                               "stream_event/content_block_stop",
                               "stream_event/message_delta",
                               "stream_event/message_stop",
                               "assistant",
                               "result",
                           }));
  EXPECT_EQ(lines[7]["event"]["delta"]["text"], "cd");
  // The tool_use start carries an empty input. The input arrives only as the partial_json text at
  // lines[11], serialised with a space after the colon.
  EXPECT_EQ(lines[10]["event"]["content_block"],
            (Json{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}, {"input", Json::object()}}));
  EXPECT_EQ(lines[11]["event"]["delta"]["partial_json"], R"({"file_path": "/a"})");
  const Json& assistant = lines[15]["message"];
  // The closing "assistant" line repeats message_start's id. Its content[2] is the tool_use block,
  // after the thinking and text blocks, now holding the parsed input.
  EXPECT_EQ(assistant["id"], lines[1]["event"]["message"]["id"]);
  EXPECT_EQ(assistant["content"][2]["input"], (Json{{"file_path", "/a"}}));
  EXPECT_EQ(lines[16]["usage"]["input_tokens"], 40);
  EXPECT_EQ(lines[16]["is_error"], false);

  // The second prompt's entry hangs off the first turn's last.
  started.pipe.send(user_line("again"));
  started.pipe.until("result");
  const std::vector<Json> entries = stand_in.transcript_entries("s-1");
  // Four entries: the "hello" prompt, its assistant reply (whose uuid is the streamed assistant
  // line's), the "again" prompt and what its turn wrote.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["type"], "user");
  EXPECT_EQ(entries[0]["parentUuid"], nullptr);
  EXPECT_EQ(entries[0]["message"]["content"], "hello");
  EXPECT_EQ(entries[1]["uuid"], lines[15]["uuid"]);
  // Each entry's parentUuid is the uuid before it, and entries[0] has none, so the chain runs
  // unbroken across both turns.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i]["parentUuid"], entries[i - 1]["uuid"]);
  EXPECT_EQ(entries[2]["message"]["content"], "again");
  // Its project folder is named after the working folder, each character but letters and digits a "-".
  std::string project = stand_in.workspace().string();
  // For example, a workspace at "/tmp/w_1" gives the project folder "-tmp-w-1".
  for (char& c : project) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  EXPECT_EQ(stand_in.transcript("s-1"), stand_in.config_dir() / "projects" / project / "s-1.jsonl");
  // Exit status 0 once input ends, with both turns done.
  EXPECT_EQ(started.pipe.finish().status.code(), 0);

  // Its argv, environment and every line it read are logged.
  const std::vector<Json> calls = stand_in.log("claude");
  // One process was spawned, so exactly one "claude" record exists. Both user lines appear as
  // received, while the handshake counts under control_request, not "user".
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], stream_json_args("--session-id", "s-1"));
  EXPECT_EQ(calls[0]["env"]["CLAUDE_CONFIG_DIR"], stand_in.config_dir().string());
  EXPECT_EQ(stand_in.received("user").size(), 2u);
}

TEST(ClaudeStandIn, AsksForPermissionAndLogsTheAnswer) {
  ClaudeStandIn stand_in;
  const Json ask{{"tool_name", "Bash"}, {"input", {{"command", "ls"}}}, {"tool_use_id", "toolu_9"}};
  // The "*" turn asks to use Bash, then sends a control request whose subtype the runtime does not
  // know, then writes text. The turn must reach "result" whatever the second answer is.
  stand_in.scenario({{"turns", {{"*", {{{"ask", ask}}, {{"control", {{"subtype", "mystery"}}}}, {{"text", "ok"}}}}}}});
  StartedStandIn started(stand_in, "--session-id", "s-1");
  started.pipe.send(user_line("go"));
  const Json request = started.pipe.until("control_request").back();
  EXPECT_EQ(request["request"], (Json{{"subtype", "can_use_tool"},
                                      {"tool_name", "Bash"},
                                      {"input", {{"command", "ls"}}},
                                      {"tool_use_id", "toolu_9"}}));
  const Json allow{{"subtype", "success"},
                   {"request_id", request["request_id"]},
                   {"response", {{"behavior", "allow"}, {"updatedInput", {{"command", "ls"}}}}}};
  started.pipe.send({{"type", "control_response"}, {"response", allow}});
  const Json other = started.pipe.until("control_request").back();
  EXPECT_EQ(other["request"]["subtype"], "mystery");
  // Each outgoing request gets its own id, so answers can be told apart.
  EXPECT_NE(other["request_id"], request["request_id"]);
  // An error answer does not stop the turn: the text step still runs and "result" follows.
  const Json refusal{{"subtype", "error"}, {"request_id", other["request_id"]}, {"error", "no"}};
  started.pipe.send({{"type", "control_response"}, {"response", refusal}});
  started.pipe.until("result");
  const std::vector<Json> answers = stand_in.log("claude-answer");
  // Each logged answer sits beside the request it answers, so the "mystery" subtype can be checked
  // from the log alone.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["response"], allow);
  EXPECT_EQ(answers[1]["request"]["subtype"], "mystery");
  EXPECT_EQ(answers[1]["response"], refusal);
}

TEST(ClaudeStandIn, AnswersControlRequestsByTheirIds) {
  ClaudeStandIn stand_in;
  // The turn waits for an interrupt before its text. The scenario's rewind_files entry holds no
  // "error", unlike the refusing scenario at the end.
  stand_in.scenario({{"turns", {{"wait", {{{"await_interrupt", true}}, {{"text", "partial"}}}}}},
                     {"rewind_files", nlohmann::json::object()}});
  StartedStandIn started(stand_in, "--session-id", "s-1");
  started.pipe.send(user_line("wait"));
  // Sent at once, without waiting for the turn to start. The control_response to it arrives among
  // the turn's lines, before the result.
  started.pipe.send(control_request("zorvane-interrupt-1", {{"subtype", "interrupt"}}));
  const std::vector<Json> turn = started.pipe.until("result");
  const auto answer =
      std::find_if(turn.begin(), turn.end(), [](const Json& line) { return line["type"] == "control_response"; });
  ASSERT_NE(answer, turn.end());
  EXPECT_EQ((*answer)["response"],
            (Json{{"subtype", "success"}, {"request_id", "zorvane-interrupt-1"}, {"response", Json::object()}}));
  EXPECT_EQ(turn.back()["is_error"], true) << "an interrupted turn";

  // The first transcript entry is the "wait" prompt, whose uuid is the checkpoint a rewind may
  // name. at() throws if no transcript was written.
  const std::string checkpoint = stand_in.transcript_entries("s-1").at(0)["uuid"];
  struct Case {
    Json request;
    std::string subtype;
    std::string error;
  };
  // A known checkpoint succeeds with no error. An unknown id fails with a message naming the id.
  // An unsupported subtype fails with a message naming the subtype.
  const std::vector<Case> cases{
      {{{"subtype", "rewind_files"}, {"user_message_id", checkpoint}}, "success", ""},
      {{{"subtype", "rewind_files"}, {"user_message_id", "nope"}},
       "error",
       "No file checkpoint found for message nope"},
      {{{"subtype", "set_model"}}, "error", "Unsupported control request subtype: set_model"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Ids run "zorvane-rewind-files-1" to "-3", so each response is matched to its own request.
    const std::string id = "zorvane-rewind-files-" + std::to_string(++n);
    started.pipe.send(control_request(id, c.request));
    const Json response = started.pipe.until("control_response").back()["response"];
    EXPECT_EQ(response["request_id"], id);
    EXPECT_EQ(response["subtype"], c.subtype) << c.request;
    // value() gives "" when the success response has no "error" key, matching the empty
    // expectation.
    EXPECT_EQ(response.value("error", ""), c.error) << c.request;
  }

  // A scenario can refuse every file rewind, and the handshake.
  ClaudeStandIn refusing;
  refusing.scenario({{"rewind_files", {{"error", "cannot restore"}}}, {"initialize", {{"error", "no thanks"}}}});
  StandInPipe pipe(refusing, stream_json_args("--session-id", "s-2"));
  pipe.send(initialize_request("zorvane-initialize"));
  EXPECT_EQ(pipe.until("control_response").back()["response"]["error"], "no thanks");
  pipe.send(control_request("r", {{"subtype", "rewind_files"}, {"user_message_id", "x"}}));
  EXPECT_EQ(pipe.until("control_response").back()["response"]["error"], "cannot restore");
}

TEST(ClaudeStandIn, MergesQueuedPromptsAndCarriesImagesInToolResults) {
  ClaudeStandIn stand_in;
  const std::vector<std::pair<std::string, std::string>> images{{png_image(3, 2), "image/png"},
                                                                {jpeg_image(5, 4), "image/jpeg"},
                                                                {gif_image(7, 6), "image/gif"},
                                                                {webp_image(9, 8), "image/webp"}};
  Json files = Json::array();
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Each image's bytes go into a file, and the scenario gets back its file path with the media
    // type.
    files.push_back(stand_in.image("image" + std::to_string(i), images[i].first, images[i].second));
  }
  // The turn holds until two more user lines have come in. It then calls Read and returns a tool
  // result carrying the text and all four images in order.
  stand_in.scenario({{"turns",
                      {{"first",
                        {{{"await_user", 2}},
                         {{"tool", "Read"}, {"id", "toolu_1"}},
                         {{"tool_result", "toolu_1"}, {"output", "four images"}, {"images", files}}}}}}});
  StartedStandIn started(stand_in, "--session-id", "s-1");
  started.pipe.send(user_line("first"));
  started.pipe.until("system");  // the turn began: what comes now is queued
  started.pipe.send(user_line("second"));
  started.pipe.send(user_line("third"));
  const std::vector<Json> first = started.pipe.until("result");
  // The two queued prompts get a turn of their own, which also ends in a result.
  started.pipe.until("result");

  // The tool result is the user line just before this turn's "result". Its content starts with the
  // text block, and image i sits at i + 1, base64-encoded.
  const Json& tool_result = first[first.size() - 2];
  ASSERT_EQ(tool_result["type"], "user");
  const Json& block = tool_result["message"]["content"][0];
  EXPECT_EQ(block["tool_use_id"], "toolu_1");
  EXPECT_EQ(block["content"][0], (Json{{"type", "text"}, {"text", "four images"}}));
  for (std::size_t i = 0; i < images.size(); ++i) {
    const Json& source = block["content"][i + 1]["source"];
    EXPECT_EQ(source["media_type"], images[i].second);
    EXPECT_EQ(util::base64_decode(source["data"].get<std::string>()), images[i].first);
  }

  const std::vector<Json> entries = stand_in.transcript_entries("s-1");
  std::vector<Json> prompts;
  // Only prompts have string content: a tool result's content is an array, so it is left out here.
  for (const Json& entry : entries) {
    if (entry["type"] == "user" && entry["message"]["content"].is_string())
      prompts.push_back(entry["message"]["content"]);
    // The transcript stores the very message that was streamed for the tool result.
    if (entry["uuid"] == tool_result["uuid"]) {
      EXPECT_EQ(entry["message"], tool_result["message"]);
    }
  }
  // The two queued prompts are merged into one entry, joined by a newline.
  EXPECT_EQ(prompts, (std::vector<Json>{"first", "second\nthird"}));
}

TEST(ClaudeStandIn, ResumesOnlyAKnownSessionAndStartsOnlyANewOne) {
  ClaudeStandIn stand_in;
  {
    // Each block's pipe is destroyed at its end, so the resume below runs in a fresh process.
    StartedStandIn started(stand_in, "--session-id", "s-1");
    started.pipe.send(user_line("one"));
    started.pipe.until("result");
  }
  {
    StartedStandIn resumed(stand_in, "--resume", "s-1");
    resumed.pipe.send(user_line("two"));
    resumed.pipe.until("result");
  }
  const std::vector<Json> entries = stand_in.transcript_entries("s-1");
  ASSERT_EQ(entries.size(), 4u);
  // The resumed prompt hangs off the first process's last entry.
  EXPECT_EQ(entries[2]["parentUuid"], entries[1]["uuid"]);

  struct Case {
    std::string flag;
    std::string session;
    std::string error;
  };
  // Resuming an unknown session, or starting with an id that already has a transcript, exits with
  // status 1 before any handshake. finish() only ends input and collects stderr.
  for (const Case& c : {Case{"--resume", "s-2", "No conversation found with session ID: s-2\n"},
                        Case{"--session-id", "s-1", "Session ID s-1 is already in use.\n"}}) {
    StandInPipe pipe(stand_in, stream_json_args(c.flag, c.session));
    const util::Output output = pipe.finish();
    EXPECT_EQ(output.status.code(), 1) << c.flag;
    EXPECT_EQ(output.stderr_data, c.error);
  }
}

TEST(ClaudeStandIn, FailsOnRequest) {
  ClaudeStandIn stand_in;
  // Steps that write a non-JSON line, a stderr line, then exit with status 3.
  stand_in.scenario({{"turns", {{"*", {{{"raw", "this is not json"}}, {{"stderr", "about to go"}}, {{"exit", 3}}}}}}});
  StartedStandIn started(stand_in, "--session-id", "s-1");
  started.pipe.send(user_line("go"));
  // until() would throw parsing the raw line, so the test reads up to "system" first and then
  // takes the raw line as text.
  started.pipe.until("system");
  EXPECT_EQ(started.pipe.line(), "this is not json");
  const util::Output ended = started.pipe.finish();
  EXPECT_EQ(ended.status.code(), 3);
  // The stderr step's text comes back with a newline added.
  EXPECT_EQ(ended.stderr_data, "about to go\n");

  // STANDIN_MODE=fail exits with status 1 without reading any input.
  StandInPipe failing(stand_in, stream_json_args("--session-id", "s-2"), {{"STANDIN_MODE", "fail"}});
  const util::Output failed = failing.finish();
  EXPECT_EQ(failed.status.code(), 1);
  EXPECT_EQ(failed.stderr_data, "claude stand-in failed as asked\n");

  StandInPipe hanging(stand_in, stream_json_args("--session-id", "s-3"), {{"STANDIN_MODE", "hang"}});
  hanging.send(initialize_request("zorvane-initialize"));
  // In "hang" mode nothing answers, so line() gives nothing after 500 ms. The pipe's destruction
  // then ends the process.
  EXPECT_FALSE(hanging.line(500ms)) << "no answer to the handshake";
}

}  // namespace
}  // namespace zorvane::agent_runtime::test
