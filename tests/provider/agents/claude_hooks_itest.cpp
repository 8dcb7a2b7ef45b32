// The Claude plugin's hooks run for real (bash, node, python3), and what they leave is read back.

#include "agent_fixture.hpp"
#include "provider/claude/claude_agent.hpp"
#include "provider/common/manifest.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace zorvane::provider::claude {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvane::test::read_file;
using zorvane::test::write_file;

// Fixture that runs the plugin's scripts as child processes: every test gets a fresh AgentFolder,
// SetUp calls configure_auto_continue on its context first, and scripts are then taken from
// runtime/claude-plugin/bin inside that folder.
class ClaudeHooks : public testing::Test {
 protected:
  void SetUp() override {
    ClaudeAgent().configure_auto_continue(folder_.context());
    // Both loop variables are cleared so a value left in the runner's environment cannot decide
    // the cases that pass none; cases that need them hand them to run instead.
    env_.unset("ZORVANE_CLAUDE_AUTO_LOOP").unset("CLAUDE_AUTO_LOOP_MESSAGE");
  }
  fs::path script(const std::string& name) const { return folder_.root() / "runtime" / "claude-plugin" / "bin" / name; }
  // run spawns one script with all three streams piped, points ZORVANE_CLAUDE_LOG_DIR at logs in
  // the folder, adds the caller's pairs after it, writes the whole input to stdin and collects the
  // output within 30 seconds.
  util::Output run(const std::string& name, const std::string& input, const EnvPairs& env = {}) {
    util::Command command(script(name));
    command.set_stdin(util::Stdio::piped()).set_stdout(util::Stdio::piped()).set_stderr(util::Stdio::piped());
    command.env("ZORVANE_CLAUDE_LOG_DIR", (folder_.root() / "logs").string());
    for (const auto& [key, value] : env) command.env(key, value);
    util::Child child = command.spawn();
    util::write_all(child.stdin_pipe().get(), input);
    return child.wait_with_output_within(30s);
  }
  test::AgentFolder folder_;
  zorvane::test::ScopedEnv env_;
};

// With stop_hook_active set and no loop variable the hook succeeds and prints nothing, yet logs
// the input with a trailing newline both to stop.json and to stop.<session_id>.json.
TEST_F(ClaudeHooks, StopBlocksOnlyATerminalAgent) {
  const std::string input = R"({"session_id":"s1","stop_hook_active":true})";
  const util::Output quiet = run("stop.sh", input);
  ASSERT_TRUE(quiet.status.success()) << quiet.stderr_data;
  EXPECT_EQ(quiet.stdout_data, "");
  EXPECT_EQ(read_file(folder_.root() / "logs" / "stop.json"), input + "\n");
  EXPECT_EQ(read_file(folder_.root() / "logs" / "stop.s1.json"), input + "\n");

  // The same input with ZORVANE_CLAUDE_AUTO_LOOP=1 yields a block decision carrying the default
  // reason.
  EXPECT_EQ(run("stop.sh", input, {{"ZORVANE_CLAUDE_AUTO_LOOP", "1"}}).stdout_data,
            R"({"decision":"block","reason":"Please don't stop. Just continue doing whatever you want to do."})");
  // A custom message replaces the reason, and its double quotes come out backslash-escaped in the
  // JSON.
  EXPECT_EQ(
      run("stop.sh", input, {{"ZORVANE_CLAUDE_AUTO_LOOP", "1"}, {"CLAUDE_AUTO_LOOP_MESSAGE", "go \"on\""}}).stdout_data,
      R"({"decision":"block","reason":"go \"on\""})");
  // A session id that is a path writes no per-session file outside the log folder.
  run("stop.sh", R"({"session_id":"../escape"})");
  // Checks both where the id would land joined bare (logs/../escape.json, the root's escape.json)
  // and where it would land after the stop. prefix.
  EXPECT_FALSE(fs::exists(folder_.root() / "escape.json"));
  EXPECT_FALSE(fs::exists(folder_.root() / "logs" / "stop.../escape.json"));
}

// The session start hook records a transcript path with a space; collection finds it.
TEST_F(ClaudeHooks, SessionStartRecordsWhatCollectionReads) {
  const fs::path transcript = folder_.root() / "claude home" / "projects" / "-w" / "sid-9.jsonl";
  const nlohmann::json input = {{"session_id", "sid-9"}, {"transcript_path", transcript.string()}};
  const util::Output out =
      run("session_start.sh", input.dump(),
          {{"ZORVANE_CLAUDE_METADATA_FILE", (folder_.root() / "runtime" / "hook_session.env").string()}});
  ASSERT_TRUE(out.status.success()) << out.stderr_data;
  EXPECT_TRUE(fs::is_directory(transcript.parent_path()));
  const std::string metadata = read_file(folder_.root() / "runtime" / "hook_session.env");
  EXPECT_NE(metadata.find("claude\\ home"), std::string::npos) << metadata;

  // The transcript is written only after the hook ran; collection copies it byte for byte to
  // transcripts/sid-9.jsonl, records sid-9 as the session id and leaves an observations.jsonl in
  // transcripts/sid-9.
  write_file(transcript, R"({"uuid":"u1","type":"user"})"
                         "\n");
  const AgentContext context = folder_.context();
  ClaudeAgent().collect_transcripts(context);
  EXPECT_EQ(read_session_id(context), "sid-9");
  EXPECT_EQ(read_file(folder_.root() / "transcripts" / "sid-9.jsonl"), R"({"uuid":"u1","type":"user"})"
                                                                       "\n");
  EXPECT_TRUE(fs::exists(folder_.root() / "transcripts" / "sid-9" / "observations.jsonl"));
}

// The chat notifier against a loopback stub: the first run is the baseline, later runs report
// each new message once.
TEST_F(ClaudeHooks, ChatNotifierReportsNewMessagesOnce) {
  const fs::path messages = folder_.root() / "messages.json";
  write_file(messages, R"({"messages":[{"id":"1","agent_name":"bob","content":"hello","created_at":"t1"}]})");
  // The stub returns the messages file only when the X-Session header equals sess and {}
  // otherwise, binds port 0 so the system picks a free port, and prints that port as its first,
  // flushed line.
  util::Command stub("python3");
  stub.args({"-c",
             "import http.server,sys\n"
             "class H(http.server.BaseHTTPRequestHandler):\n"
             "  def do_GET(self):\n"
             "    body=open(sys.argv[1],'rb').read() if self.headers.get('X-Session')=='sess' else b'{}'\n"
             "    self.send_response(200); self.send_header('Content-Type','application/json'); self.end_headers()\n"
             "    self.wfile.write(body)\n"
             "  def log_message(self,*a): pass\n"
             "s=http.server.HTTPServer(('127.0.0.1',0),H)\n"
             "print(s.server_address[1],flush=True)\n"
             "s.serve_forever()\n",
             messages.string()});
  stub.set_stdout(util::Stdio::piped()).kill_on_drop(util::KillOnDrop::Process);
  util::Child server = stub.spawn();
  util::TimedLineReader reader(server.stdout_pipe().get());
  // Waits up to 20 seconds for the port line; without it every hook run below would target a bad
  // URL.
  const auto port = reader.read_line(std::chrono::steady_clock::now() + 20s, 20s);
  ASSERT_TRUE(port);
  // WORLD_SESSION_ID matches the header the stub expects, and the agent name Me differs only in
  // case from me, the author of message 2, which the report still treats as the agent's own.
  const EnvPairs env = {{"WORLD_BASE_URL", "http://127.0.0.1:" + *port + "/"},
                        {"WORLD_SESSION_ID", "sess"},
                        {"WORLD_AGENT_NAME", "Me"},
                        {"ZORVANE_CLAUDE_RUNTIME_DIR", (folder_.root() / "runtime").string()}};
  // The first run only sets the baseline: message 1 already exists and nothing is printed.
  EXPECT_EQ(run("post_tool_use_chat.py", "{}", env).stdout_data, "");
  write_file(messages, R"({"messages":[{"id":"1","agent_name":"bob","content":"hello","created_at":"t1"},)"
                       R"({"id":"2","agent_name":"me","content":"hi all","created_at":"t2",)"
                       R"("audibility":[{"agent_name":"bob","heard":true},{"agent_name":"me","heard":true}]},)"
                       R"({"id":"3","agent_name":" ","content":"anon","created_at":"t3"}]})");
  // Message 1 stays unreported; message 3's blank author shows as Someone, and for message 2 only
  // bob is named as a listener, not the agent itself.
  const nlohmann::json report = nlohmann::json::parse(run("post_tool_use_chat.py", "{}", env).stdout_data);
  EXPECT_EQ(report["hookSpecificOutput"]["hookEventName"], "PostToolUse");
  EXPECT_EQ(report["hookSpecificOutput"]["additionalContext"],
            "New chat message from Someone: anon\nYour message \"hi all\" was heard by bob.");
  // A third run over unchanged messages prints nothing, so each message is reported once.
  EXPECT_EQ(run("post_tool_use_chat.py", "{}", env).stdout_data, "");
  // The state keeps t3, the created_at of the newest message seen, along with the baseline flag.
  const auto state = nlohmann::json::parse(read_file(folder_.root() / "runtime" / "chat_post_tool_use_state.json"));
  EXPECT_EQ(state["after"], "t3");
  EXPECT_EQ(state["baseline_loaded"], true);
}

}  // namespace
}  // namespace zorvane::provider::claude
