// A world run with a terminal agent, as a user starts it: the real binary, the fixture world,
// the stand-in Claude, a real tmux on a private server, the real daemon.

#include "test_support/build_paths.hpp"
#include "test_support/json_lines.hpp"
#include "test_support/multiplexers.hpp"
#include "test_support/sockets.hpp"
#include "test_support/stand_in_programs.hpp"
#include "user_world.hpp"
#include "util/fs.hpp"
#include "world/client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::read_json_lines;
using namespace std::chrono_literals;

// A marker passed as the OAuth token. The tests search start.sh, the recorded tmux and vaskel
// arguments and the agent's recorded environment for it, so it must not occur there by chance.
constexpr const char* kSecret = "secret-value-4217";
// A world run's start crosses the daemon, tmux and bash; on a machine busy with other tests it has
// taken half a minute, so every wait here allows well beyond that.
constexpr std::chrono::seconds kLimit{180};

// What `ps -eo args` shows, read over and over from /proc until stopped: every command line that
// holds one of the values.
class CommandLineWatch {
 public:
  // Watching begins inside the constructor, so the values must be known before the run that might
  // show them starts. A watch created later could miss a short-lived process.
  explicit CommandLineWatch(std::vector<std::string> values)
      : values_(std::move(values)), thread_([this] {
          while (!stop_) {
            sample();
            // A pause between passes keeps a busy machine's other tests going.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  // Joining in the destructor keeps the sampling thread from outliving the members it reads when a
  // test leaves early through an ASSERT.
  ~CommandLineWatch() { finish(); }

  // Stops watching after a last pass; the command lines seen holding a value.
  std::vector<std::string> finish() {
    // Only the first call joins and takes the last pass. Later calls, including the one from the
    // destructor, just return the lines already seen.
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      // The pass after the join catches command lines that appeared during the thread's final
      // sleep.
      sample();
    }
    const std::lock_guard<std::mutex> held(lock_);
    return seen_;
  }

 private:
  // Non-process entries such as /proc/cpuinfo have no cmdline file. The stream fails to open,
  // gives an empty string and matches nothing.
  void sample() {
    // With the error_code overload, a /proc listing that cannot be opened gives an empty range
    // instead of throwing.
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
      std::string args;
      try {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        args.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } catch (const std::exception&) {
        // libstdc++ throws from the stream buffer when the process ends while it is read.
        continue;
      }
      // cmdline separates arguments with NUL bytes. Spaces make the stored line read as ps shows
      // it.
      std::replace(args.begin(), args.end(), '\0', ' ');
      for (const std::string& value : values_) {
        if (args.find(value) == std::string::npos) continue;
        const std::lock_guard<std::mutex> held(lock_);
        // The find against seen_ stores a line holding both values, or seen on many passes, only
        // once.
        if (std::find(seen_.begin(), seen_.end(), args) == seen_.end()) seen_.push_back(args);
      }
    }
  }

  std::vector<std::string> values_;
  // Set by finish before the join. The sampling loop checks it once per pass, so stopping waits
  // for at most one pass and one pause.
  std::atomic<bool> stop_{false};
  // Guards seen_, which the sampling thread appends to while finish may read it.
  std::mutex lock_;
  std::vector<std::string> seen_;
  // Declared last, so it is built after values_, stop_, lock_ and seen_ exist, and the lambda
  // never touches an unbuilt member.
  std::thread thread_;
};

// One world run in the background, its standard error in a file.
struct WorldProcess {
  util::Child child;
  fs::path err;
  // Gives an empty string until the run has created its stderr file, so polling before the process
  // writes anything is harmless.
  std::string text() const { return fs::exists(err) ? test::read_file(err) : ""; }
};

// Each test gets a fresh user root with the demo world copied in, the multiplexer setup, programs
// named claude and kimi from stand_ins_, and a free loopback port. The destructor stops the daemon
// after each test.
class WorldAgent : public testing::Test {
 protected:
  WorldAgent() : stand_ins_({"claude", "kimi"}) {
    // This runs in the body, after user_ is built, because world_dir depends on user_.root().
    fs::copy(zorvane::test::source_dir() / "tests/world/fixtures/demo", world_dir(), fs::copy_options::recursive);
  }
  ~WorldAgent() override { user_.stop_daemon(); }

  fs::path world_dir() const { return user_.root() / "demo"; }

  test::Env env(test::Env extra = {}) const {
    test::Env all = mux_.env(stand_ins_.path());
    for (const auto& pair : stand_ins_.env()) {
      // PATH comes only from mux_.env, so a second PATH entry is never added.
      if (pair.first != "PATH") all.push_back(pair);
    }
    all.push_back({"CLAUDE_CODE_OAUTH_TOKEN", kSecret});
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  WorldProcess start(std::vector<std::string> extra, const test::Env& more = {}, std::uint16_t port = 0) {
    // Zero means the fixture's port_, the one most tests later send /quit to.
    if (port == 0) port = port_;
    std::vector<std::string> args{world_dir().string(), "--port", std::to_string(port)};
    // The check looks only for the flag. A caller passing --agent kimi gets no claude default
    // added.
    if (std::find(extra.begin(), extra.end(), "--agent") == extra.end()) args.insert(args.end(), {"--agent", "claude"});
    args.insert(args.end(), extra.begin(), extra.end());
    // Each run gets its own numbered file (err-1, err-2 and so on), so several runs in one test
    // keep their output apart.
    const fs::path err = user_.root() / ("err-" + std::to_string(++runs_));
    util::Command command = user_.command(args, env(more));
    // Standard output is dropped. Tests read the Run:, Agent: and Attach: lines from standard
    // error.
    command.set_stdout(util::Stdio::null()).set_stderr(util::Stdio::file(err));
    return WorldProcess{command.spawn(), err};
  }

  // Runs to its end (a refused agent start ends the run at once).
  std::pair<int, std::string> run_to_end(std::vector<std::string> extra, const test::Env& more = {}) {
    // A fresh port keeps a refused run from colliding with a run already serving on port_. Without
    // an exit code the status is -1, which fails any expectation of 1.
    WorldProcess run = start(std::move(extra), more, test::free_loopback_port());
    const int status = run.child.wait_within(kLimit).code().value_or(-1);
    return {status, run.text()};
  }

  // Returns the text after key up to the end of its line. For text "Run: /a/b\nX" and key "Run: "
  // it gives "/a/b". A missing key gives "". A key on the last line with no newline runs to the
  // end, because npos minus the offset still exceeds the remaining length and substr clamps.
  static std::string line_value(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return "";
    return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
  }

  test::UserWorld user_;
  test::Multiplexers mux_;
  test::StandInPrograms stand_ins_;
  // Chosen once per fixture. start uses it by default, and tests POST /quit to it.
  std::uint16_t port_ = test::free_loopback_port();
  int runs_ = 0;
};

TEST_F(WorldAgent, ClaudeRunsInATmuxWindowAndOutlivesTheWorld) {
  // Every check below waits first for the Attach: line, which the run writes to stderr once the
  // agent's start is reported.
  WorldProcess run = start({"--multiplexer", "tmux"});
  ASSERT_TRUE(eventually([&] { return run.text().find("Attach: ") != std::string::npos; }, kLimit)) << run.text();
  const std::string err = run.text();
  // The agent folder is found relative to the run record, as agents/claude beside it.
  const fs::path run_file = line_value(err, "Run: ");
  const fs::path agent_dir = run_file.parent_path() / "agents" / "claude";
  EXPECT_EQ(line_value(err, "Agent: "), agent_dir.string());
  EXPECT_EQ(line_value(err, "Attach: "), "tmux attach -t zorvane-claude-claude");

  // The window runs the command file; the agent starts in its workspace on the pane's terminal.
  EXPECT_TRUE(mux_.tmux({"has-session", "-t", "=zorvane-claude-claude"}));
  ASSERT_TRUE(eventually([&] { return !stand_ins_.calls("claude-session").empty(); }, kLimit));
  std::vector<nlohmann::json> sessions;
  for (const nlohmann::json& line : read_json_lines(stand_ins_.log())) {
    if (line["program"] == "claude-session") sessions.push_back(line);
  }
  // Exactly one session record shows that the start ran the agent once.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["cwd"], (agent_dir / "workspace").string());
  // A true stdin_tty shows that the agent reads the pane's terminal, not a pipe.
  EXPECT_EQ(sessions[0]["stdin_tty"], true);
  EXPECT_EQ(sessions[0]["env"]["CLAUDE_CODE_OAUTH_TOKEN"], kSecret) << "the agent sees the secret";
  EXPECT_EQ(sessions[0]["env"]["WORLD_AGENT_NAME"], "claude");

  // The command file, with this run's paths and session id put back as placeholders.
  std::string script = test::read_file(agent_dir / "runtime" / "start.sh");
  // Order matters. Paths that lie inside user_.root(), such as the agent folder, come before the
  // root itself. Replacing the root first would cut them apart and leave them unmatched.
  for (const auto& [path, name] :
       std::vector<std::pair<std::string, std::string>>{{std::string(zorvane::test::source_dir()), "@SOURCE@"},
                                                        {"127.0.0.1:" + std::to_string(port_), "127.0.0.1:@PORT@"},
                                                        {stand_ins_.bin().parent_path().string(), "@STANDINS@"},
                                                        {mux_.bin().parent_path().string(), "@MUX@"},
                                                        {agent_dir.string(), "@AGENT@"},
                                                        {user_.root().string(), "@ROOT@"}}) {
    // Resuming the search at the replaced spot works because no placeholder contains a real path.
    for (std::size_t at = script.find(path); at != std::string::npos; at = script.find(path, at)) {
      script.replace(at, path.size(), name);
    }
  }
  // Any lowercase hexadecimal UUID-shaped text is treated as this run's session id and becomes
  // @SESSION@.
  script = std::regex_replace(script, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
                              "@SESSION@");
  const fs::path golden = zorvane::test::in_source(ZORVANE_TEST_DATA_FOLDER) / "world_agent_start.sh";
  // With ZORVANE_UPDATE_GOLDEN set, the checked-in copy is rewritten from this run, so the
  // comparison that follows passes by construction.
  if (std::getenv("ZORVANE_UPDATE_GOLDEN")) test::write_file(golden, script);
  EXPECT_EQ(script, test::read_file(golden));
  // The unedited file is searched, so no replacement can hide the token.
  EXPECT_EQ(test::read_file(agent_dir / "runtime" / "start.sh").find(kSecret), std::string::npos);

  // The secret travels in start.env only, in a folder only its owner may enter.
  struct stat info;
  // A 0600 file inside a 0700 folder: only the owner can read the token.
  ASSERT_EQ(::stat((agent_dir / "runtime" / "start.env").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((agent_dir / "runtime").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // No recorded tmux call carries the token in any argument.
  for (const auto& call : mux_.tmux_calls()) {
    for (const std::string& word : call) EXPECT_EQ(word.find(kSecret), std::string::npos) << word;
  }

  // At least four lines are needed: the three of the start and the one the command file writes.
  ASSERT_TRUE(eventually([&] { return read_json_lines(agent_dir / "events.jsonl").size() >= 4; }, kLimit));
  std::vector<nlohmann::json> events = read_json_lines(agent_dir / "events.jsonl");
  std::vector<std::string> steps;
  for (const nlohmann::json& event : events)
    steps.push_back(event["operation"].get<std::string>() + " " + event["status"].get<std::string>());
  // The command file's own line comes whenever bash gets there; the start's lines are in order.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "agent.process running"), 1) << events.size();
  // The command file's line lands anywhere in the sequence, so it is removed before the start's
  // lines are compared in order.
  std::erase(steps, "agent.process running");
  EXPECT_EQ(steps, (std::vector<std::string>{"agent.start starting", "agent.recovery started", "agent.start started"}));
  // After this erase, events holds the three start lines, so index 1 is agent.recovery started and
  // index 2 is agent.start started.
  std::erase_if(events, [](const nlohmann::json& event) { return event["operation"] == "agent.process"; });
  EXPECT_EQ(events[2]["terminal"]["window"], "claude");
  // The recovery line and the started line name the same pane.
  EXPECT_EQ(events[2]["terminal"]["pane_id"], events[1]["terminal"]["pane_id"]);
  const nlohmann::json active = nlohmann::json::parse(test::read_file(agent_dir / "runtime" / "active.json"));
  EXPECT_EQ(active["multiplexer"], "tmux");
  EXPECT_EQ(active["session"], "zorvane-claude-claude");
  EXPECT_EQ(active["command_file"], (agent_dir / "runtime" / "start.sh").string());
  EXPECT_EQ(nlohmann::json::parse(test::read_file(agent_dir / "provider_resolution.json"))["source"], "discovered");
  // The watchdog's record points at the pane the start reported.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(agent_dir / "runtime" / "recovery_watchdog.json"))["pane_id"],
            events[2]["terminal"]["pane_id"]);
  const nlohmann::json record = nlohmann::json::parse(test::read_file(run_file));
  ASSERT_EQ(record["agents"].size(), 1u);
  EXPECT_EQ(record["agents"][0]["name"], "claude");
  EXPECT_TRUE(record["agents"][0].contains("workspace_recording")) << record.dump();

  // The world's end ends the run; the agent lives on.
  world::request("POST", port_, "/quit?code=0", {}, "");
  EXPECT_EQ(run.child.wait_within(kLimit).code(), 0);
  EXPECT_EQ(nlohmann::json::parse(test::read_file(run_file))["outcome"], "stopped");
  EXPECT_TRUE(mux_.tmux({"has-session", "-t", "=zorvane-claude-claude"}));
}

// In a vaskel pane too the secret reaches the agent through start.env only.
TEST_F(WorldAgent, ClaudeInAVaskelPaneSeesTheSecretThatNoCommandLineCarries) {
  // These are the same secret checks as the tmux test, but against the calls recorded for vaskel.
  WorldProcess run = start({"--multiplexer", "vaskel"});
  ASSERT_TRUE(eventually([&] { return run.text().find("Attach: ") != std::string::npos; }, kLimit)) << run.text();
  const fs::path agent_dir = fs::path(line_value(run.text(), "Run: ")).parent_path() / "agents" / "claude";
  ASSERT_TRUE(eventually([&] { return !stand_ins_.calls("claude-session").empty(); }, kLimit));
  for (const nlohmann::json& line : read_json_lines(stand_ins_.log())) {
    if (line["program"] == "claude-session") {
      EXPECT_EQ(line["env"]["CLAUDE_CODE_OAUTH_TOKEN"], kSecret);
    }
  }
  EXPECT_EQ(test::read_file(agent_dir / "runtime" / "start.sh").find(kSecret), std::string::npos);
  // A non-empty list proves vaskel was used, so the loop below has something to check.
  EXPECT_FALSE(mux_.vaskel_calls().empty());
  for (const auto& call : mux_.vaskel_calls()) {
    for (const std::string& word : call) EXPECT_EQ(word.find(kSecret), std::string::npos) << word;
  }
  world::request("POST", port_, "/quit?code=0", {}, "");
  EXPECT_EQ(run.child.wait_within(kLimit).code(), 0);
}

// The world session id and the OAuth token reach the agent, yet no process shows either on its
// command line at any time: not tmux's server, not vaskel, not the env that starts the agent.
TEST_F(WorldAgent, NoCommandLineShowsTheTokenOrTheWorldSessionWhileTheAgentStartsAndRuns) {
  // Both multiplexers run in turn inside one test, each with its own folder, session name, port
  // and values. Each run is quit before the next begins.
  for (const std::string multiplexer : {"tmux", "vaskel"}) {
    SCOPED_TRACE(multiplexer);
    // Values no other test on the machine uses; the world takes the session from the agent's file.
    const std::string tag = std::to_string(::getpid()) + "-" + multiplexer;
    const std::string token = "oauth-token-" + tag;
    const std::string session = "world-session-" + tag;
    const fs::path agent_dir = user_.root() / ("agent-" + multiplexer);
    // Writing world_session.txt first gives the run a known session id to look for.
    test::write_file(agent_dir / "world_session.txt", session + "\n");
    const std::uint16_t port = test::free_loopback_port();

    // The watch starts before the run, so it can see every process the run starts.
    CommandLineWatch watch({token, session});
    WorldProcess run = start({"--multiplexer", multiplexer, "--agent-dir", agent_dir.string(), "--terminal-session",
                              "secret-" + multiplexer},
                             {{"CLAUDE_CODE_OAUTH_TOKEN", token}}, port);
    ASSERT_TRUE(eventually([&] { return run.text().find("Attach: ") != std::string::npos; }, kLimit)) << run.text();
    std::optional<nlohmann::json> agent;
    // The log also holds the first pass's agent. The workspace cwd picks this pass's agent, and
    // the last matching line wins.
    ASSERT_TRUE(eventually(
        [&] {
          for (const nlohmann::json& line : read_json_lines(stand_ins_.log())) {
            if (line["program"] == "claude-session" && line["cwd"] == (agent_dir / "workspace").string()) agent = line;
          }
          return agent.has_value();
        },
        kLimit));
    EXPECT_EQ((*agent)["env"]["CLAUDE_CODE_OAUTH_TOKEN"], token);
    EXPECT_EQ((*agent)["env"]["WORLD_SESSION_ID"], session);

    // The agent, its terminal's server and the world all live while the watch takes its last pass.
    EXPECT_EQ(watch.finish(), std::vector<std::string>{});
    // The recorded multiplexer arguments are checked too, which covers a process that ended
    // between two samples.
    for (const auto& calls : {mux_.tmux_calls(), mux_.vaskel_calls()}) {
      for (const auto& call : calls) {
        for (const std::string& word : call) {
          EXPECT_EQ(word.find(token), std::string::npos) << word;
          EXPECT_EQ(word.find(session), std::string::npos) << word;
        }
      }
    }
    world::request("POST", port, "/quit?code=0", {}, "");
    EXPECT_EQ(run.child.wait_within(kLimit).code(), 0);
  }
}

TEST_F(WorldAgent, TheWatchdogRestartsAFailedSessionOnceAndLeavesAnotherPaneAlone) {
  // A one-second poll makes each three-second sleep below about three watch cycles. The restart
  // backoff is zero, and the idle grace is far longer than the test runs.
  WorldProcess run = start({}, {{"CLAUDE_FAILURE_POLL_SECONDS", "1"},
                                {"CLAUDE_FAILURE_STALL_GRACE_SECONDS", "2"},
                                {"CLAUDE_FAILURE_IDLE_GRACE_SECONDS", "100"},
                                {"CLAUDE_FAILURE_RESTART_BACKOFF_SECONDS", "0"}});
  ASSERT_TRUE(eventually([&] { return run.text().find("Attach: ") != std::string::npos; }, kLimit)) << run.text();
  const fs::path agent_dir = line_value(run.text(), "Agent: ");
  const fs::path log = agent_dir / "runtime" / "recovery.log";
  // Each start of the command file adds one running line, so a first respawn makes the count 2 and
  // a second makes it 3.
  auto running_lines = [&] {
    std::size_t count = 0;
    for (const nlohmann::json& event : read_json_lines(agent_dir / "events.jsonl"))
      count += event["status"] == "running";
    return count;
  };
  // The event name is matched with a space on each side, so one event name never counts as part of
  // a longer one. A missing log counts zero.
  auto count = [&](const std::string& event) {
    const std::string text = fs::exists(log) ? test::read_file(log) : "";
    std::size_t found = 0;
    for (std::size_t at = text.find(" event=" + event + " "); at != std::string::npos;
         at = text.find(" event=" + event + " ", at + 1)) {
      ++found;
    }
    return found;
  };
  // The watch must have started before the failure files are written, so their times can be judged
  // against its start.
  ASSERT_TRUE(eventually([&] { return running_lines() == 1 && count("watch_start") == 1; }, kLimit));
  const std::string pane = nlohmann::json::parse(test::read_file(agent_dir / "runtime" / "active.json"))["pane_id"];
  // A new pid in the same pane shows a respawn. A failing tmux call gives an empty string.
  auto pane_pid = [&] { return mux_.tmux({"display-message", "-p", "-t", pane, "#{pane_pid}"}).value_or(""); };
  const std::string first_pid = pane_pid();

  // A failure from before the watch began is never acted on, whatever followed it.
  const fs::path logs = agent_dir / "logs";
  // The hook file names session s1, and the logs below are keyed by that id. The transcript path
  // holds an escaped space and does not exist.
  test::write_file(agent_dir / "runtime" / "hook_session.env", "SESSION_ID=s1\nTRANSCRIPT_PATH=/no/such\\ file\n");
  test::write_file(logs / "stop_failure.s1.json", R"({"error":"rate_limit"})");
  // Backdating the failure by an hour places it before the watch began.
  fs::last_write_time(logs / "stop_failure.s1.json", fs::file_time_type::clock::now() - 1h);
  test::write_file(logs / "session_end.s1.json", "{}");
  std::this_thread::sleep_for(3s);  // three watch cycles
  EXPECT_EQ(count("respawn_start"), 0u) << test::read_file(log);

  // A session end after a new failure restarts the agent in its pane, once.
  fs::last_write_time(logs / "stop_failure.s1.json", fs::file_time_type::clock::now());
  fs::last_write_time(logs / "session_end.s1.json", fs::file_time_type::clock::now() + 1s);
  ASSERT_TRUE(eventually([&] { return count("respawn_start") == 1 && running_lines() == 2; }, kLimit))
      << test::read_file(log);
  EXPECT_EQ(count("recover_session_end"), 1u);
  EXPECT_NE(pane_pid(), first_pid);
  // The files are left in place. A second respawn would show the same failure acted on twice.
  std::this_thread::sleep_for(3s);  // the same failure, seen again for three cycles
  EXPECT_EQ(count("respawn_start"), 1u);

  // A later failure followed by silence is a stall.
  fs::remove(logs / "session_end.s1.json");
  // With the session end removed, dating the failure two seconds ahead makes it newer than the one
  // already handled. The silence after it is reported as a stall.
  fs::last_write_time(logs / "stop_failure.s1.json", fs::file_time_type::clock::now() + 2s);
  ASSERT_TRUE(eventually([&] { return count("recover_stalled") == 1 && running_lines() == 3; }, kLimit))
      << test::read_file(log);
  // The error field from the failure file is carried into the recovery log.
  EXPECT_NE(test::read_file(log).find("error=rate_limit"), std::string::npos);

  // Respawned in the existing session, the agent still has its secret.
  std::vector<nlohmann::json> sessions;
  ASSERT_TRUE(eventually(
      [&] {
        // Clearing first keeps each poll from adding onto the last. Three sessions are the first
        // start and the two respawns.
        sessions.clear();
        for (const nlohmann::json& line : read_json_lines(stand_ins_.log())) {
          if (line["program"] == "claude-session") sessions.push_back(line);
        }
        return sessions.size() == 3;
      },
      kLimit));
  EXPECT_EQ(sessions.back()["env"]["CLAUDE_CODE_OAUTH_TOKEN"], kSecret);

  // After a server restart the same pane id names someone else's pane: it is left alone.
  mux_.tmux({"kill-server"});
  // The old server may still be going away.
  ASSERT_TRUE(eventually([&] { return mux_.tmux({"new-session", "-d", "-s", "other", "sleep 60"}).has_value(); }));
  // The new server hands the old pane id to an unrelated session, which sets up the case under
  // test.
  ASSERT_EQ(mux_.tmux({"display-message", "-p", "-t", "=other:", "#{pane_id}"}), pane + "\n");
  // The watchdog exits once its server is gone. The foreign pane keeps running sleep 60, and
  // respawn_start stays at the two seen before.
  ASSERT_TRUE(eventually([&] { return count("watch_exit") == 1; }, kLimit)) << test::read_file(log);
  EXPECT_EQ(mux_.tmux({"display-message", "-p", "-t", pane, "#{pane_start_command}"}), "\"sleep 60\"\n");
  EXPECT_EQ(count("respawn_start"), 2u);

  world::request("POST", port_, "/quit?code=0", {}, "");
  EXPECT_EQ(run.child.wait_within(kLimit).code(), 0);
}

TEST_F(WorldAgent, KimiGetsBeginTypedAndOneContinueForEachBurstOfEndedTurns) {
  // Lines typed into one agent folder's kimi, picked by workspace cwd, so two kimi runs in one
  // test stay apart.
  auto typed = [&](const fs::path& agent_dir) {
    std::vector<std::string> lines;
    for (const nlohmann::json& line : read_json_lines(stand_ins_.log())) {
      if (line["program"] == "kimi-typed" && line["cwd"] == (agent_dir / "workspace").string()) {
        lines.push_back(line["line"]);
      }
    }
    return lines;
  };
  const std::string kContinue = "Please don't stop. Just continue doing whatever you want to do.";
  // A 100 ms poll makes each one-second sleep below about ten polls.
  WorldProcess run = start({"--agent", "kimi"}, {{"ZORVANE_KIMI_AUTOLOOP_POLL_MS", "100"}});
  ASSERT_TRUE(eventually([&] { return run.text().find("Attach: ") != std::string::npos; }, kLimit)) << run.text();
  const fs::path agent_dir = line_value(run.text(), "Agent: ");
  EXPECT_EQ(line_value(run.text(), "Attach: "), "tmux attach -t zorvane-kimi-kimi");
  // Used only in failure messages: every logged program line plus the events file.
  auto programs = [&] {
    std::string seen;
    for (const nlohmann::json& line : read_json_lines(stand_ins_.log())) {
      seen += line["program"].get<std::string>() + " " + line.value("cwd", "") + " " + line.value("line", "") + "\n";
    }
    return seen + test::read_file(agent_dir / "events.jsonl");
  };
  // Kimi's first input is its system prompt, then "Begin.", typed as one paste.
  auto begun = [&](const fs::path& dir) { return !typed(dir).empty() && typed(dir).back() == "Begin."; };
  ASSERT_TRUE(eventually([&] { return begun(agent_dir); }, kLimit)) << programs();
  const std::size_t first = typed(agent_dir).size();
  // Three ended turns written at once must bring exactly one continue line.
  test::write_file(agent_dir / "logs" / "autoloop_fires", "1\n2\n3\n");
  ASSERT_TRUE(eventually([&] { return typed(agent_dir).size() == first + 1; }, kLimit));
  EXPECT_EQ(typed(agent_dir).back(), kContinue);
  std::this_thread::sleep_for(1s);  // ten more polls
  EXPECT_EQ(typed(agent_dir).size(), first + 1) << "three lines at once are one send";

  // With the watcher switched off, ended turns are left alone.
  const fs::path quiet = user_.root() / "quiet";
  const std::uint16_t port = test::free_loopback_port();
  // A second kimi runs on its own folder, session and port, with the watcher off.
  WorldProcess off = start({"--agent", "kimi", "--agent-dir", quiet.string(), "--terminal-session", "quiet"},
                           {{"ZORVANE_KIMI_AUTOLOOP_WATCHER", "Off"}, {"ZORVANE_KIMI_AUTOLOOP_POLL_MS", "100"}}, port);
  ASSERT_TRUE(eventually([&] { return begun(quiet); }, kLimit)) << off.text();
  const std::size_t quiet_first = typed(quiet).size();
  test::write_file(quiet / "logs" / "autoloop_fires", "1\n");
  std::this_thread::sleep_for(1s);  // ten polls of a watcher, had there been one
  EXPECT_EQ(typed(quiet).size(), quiet_first);

  // Each run is quit on its own port, and both must exit 0.
  world::request("POST", port, "/quit?code=0", {}, "");
  world::request("POST", port_, "/quit?code=0", {}, "");
  EXPECT_EQ(off.child.wait_within(kLimit).code(), 0);
  EXPECT_EQ(run.child.wait_within(kLimit).code(), 0);
}

TEST_F(WorldAgent, RefusedStartsStopTheWorldAsFailed) {
  const fs::path shared = user_.root() / "shared-agent";
  // A stale record (its window is gone) is removed and the start goes on.
  test::write_file(shared / "runtime" / "active.json",
                   R"({"name":"old","kind":"claude","operation":"agent.start","multiplexer":"tmux","session":"gone",)"
                   R"("window":"w","command_file":"/x","started_at":"2026-01-01T00:00:00Z"})");
  // The window name w matches the stale record, but its session does not exist, so the record
  // counts as stale and is replaced.
  WorldProcess first = start({"--agent-dir", shared.string(), "--terminal-session", "one", "--terminal-name", "w"});
  ASSERT_TRUE(eventually([&] { return first.text().find("Attach: ") != std::string::npos; }, kLimit)) << first.text();
  // The new record names session one, and it must survive every refused start below.
  const std::string live_record = test::read_file(shared / "runtime" / "active.json");
  EXPECT_NE(live_record.find("\"session\": \"one\""), std::string::npos) << live_record;

  // A session with the default name makes the start without a terminal session refused as
  // existing.
  mux_.tmux({"new-session", "-d", "-s", "zorvane-claude-claude", "sleep 60"});
  const fs::path corrupt = user_.root() / "corrupt";
  // Truncated JSON, so this folder's active record cannot be parsed.
  test::write_file(corrupt / "runtime" / "active.json", "{\"name\":");
  struct Case {
    std::vector<std::string> args;
    test::Env env;
    std::string error;
  };
  // Each case holds arguments, extra environment and the expected text after "Error: ". The
  // corrupt case gives only a prefix, since the parser's own message follows it.
  const std::vector<Case> cases = {
      {{"--agent-dir", shared.string(), "--terminal-session", "two", "--terminal-name", "w"},
       {},
       "agent 'claude' already has an active process in tmux session 'one'. Stop it before starting another prompt. "
       "Attach with: tmux attach -t one"},
      {{"--agent-dir", corrupt.string()},
       {},
       "failed to parse " + (corrupt / "runtime" / "active.json").string() + ": "},
      {{},
       {},
       "tmux session 'zorvane-claude-claude' already exists. Use --terminal-session with --terminal-name, or close the "
       "old session."},
      {{"--multiplexer", "screen"}, {}, "unknown multiplexer 'screen'. Expected 'tmux' or 'vaskel'."},
      {{"--agent-dir", (user_.root() / "failing").string(), "--terminal-session", "f"},
       {{"STANDIN_TMUX_FAIL", "new-session"}},
       "failed to start tmux target 'f:claude'\nagent dir: " + (user_.root() / "failing").string()},
  };
  for (const Case& c : cases) {
    // Each refused start runs to its end on a fresh port, and must exit 1 with its run record
    // marked failed.
    const auto [status, err] = run_to_end(c.args, c.env);
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("Error: " + c.error), std::string::npos) << err;
    const fs::path run_file = line_value(err, "Run: ");
    ASSERT_TRUE(fs::exists(run_file)) << err;
    EXPECT_EQ(nlohmann::json::parse(test::read_file(run_file))["outcome"], "failed") << err;
  }
  // A byte-for-byte match shows the refused second start on the shared folder left the live record
  // as it was.
  EXPECT_EQ(test::read_file(shared / "runtime" / "active.json"), live_record) << "the live record stays";
  const std::vector<nlohmann::json> shared_events = read_json_lines(shared / "events.jsonl");
  // The shared folder's last operation line is the refused start's failure.
  EXPECT_EQ(shared_events.back()["status"], "failed");

  const std::vector<nlohmann::json> failing = read_json_lines(user_.root() / "failing" / "events.jsonl");
  // The failing start logged starting and then failed, and left no active record behind.
  ASSERT_EQ(failing.size(), 2u);
  EXPECT_EQ(failing[0]["status"], "starting");
  EXPECT_EQ(failing[1]["status"], "failed");
  EXPECT_FALSE(fs::exists(user_.root() / "failing" / "runtime" / "active.json"));

  // An unknown agent kind also ends the run with status 1.
  const auto [status, err] = run_to_end({"--agent", "bogus"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("Error: unknown agent kind 'bogus'"), std::string::npos) << err;
  world::request("POST", port_, "/quit?code=0", {}, "");
  EXPECT_EQ(first.child.wait_within(kLimit).code(), 0);
}

// A sandboxed Claude in real bubblewrap reaches the world only through its capability proxy, as
// its forward proxy and as the server world:{port}; the world hears only what was admitted.
TEST_F(WorldAgent, ASandboxedClaudeReachesOnlyItsCapabilityThroughItsOwnProxy) {
  const fs::path agent_dir = user_.root() / "boxed";
  // The script that the claude program in the workspace reads. It holds the same four requests in
  // each of the two forms, with the status each must get.
  nlohmann::json script = nlohmann::json::array();
  std::vector<std::pair<std::string, int>> expected;
  for (const std::string form : {"absolute", "server"}) {
    // With its token, /api.md is admitted (200), and without it gets 401. /api/state is refused
    // with 403, even when it is reached through /assets/.. in the path.
    for (const auto& [path, token, status] :
         std::vector<std::tuple<std::string, bool, int>>{{"/api.md", true, 200},
                                                         {"/api.md", false, 401},
                                                         {"/api/state", true, 403},
                                                         {"/assets/../api/state", true, 403}}) {
      const std::string name = form + " " + path + (token ? "" : " without token");
      script.push_back({{"name", name}, {"method", "GET"}, {"path", path}, {"token", token}, {"form", form}});
      expected.emplace_back(name, status);
    }
  }
  test::write_file(agent_dir / "workspace" / "standin-requests.json", script.dump());
  // The sandbox's own programs, from the system.
  for (const char* program : {"bwrap", "socat", "slirp4netns"}) {
    // Links to the system's bwrap, socat and slirp4netns go in stand_ins_'s bin folder, where the
    // run looks for programs.
    fs::create_symlink(fs::path("/usr/bin") / program, stand_ins_.bin() / program);
  }

  WorldProcess run = start({"--sandbox", "--agent-dir", agent_dir.string(), "--terminal-session", "boxed"});
  // The wait also ends if the run exits, so a failed sandbox start fails at once instead of after
  // kLimit.
  ASSERT_TRUE(
      eventually([&] { return run.text().find("Attach: ") != std::string::npos || run.child.has_ended(); }, kLimit));
  ASSERT_NE(run.text().find("Attach: "), std::string::npos) << run.text();
  const fs::path answers_file = agent_dir / "workspace" / "standin-answers.jsonl";
  // There must be one answer per scripted request.
  ASSERT_TRUE(eventually([&] { return read_json_lines(answers_file).size() == expected.size(); }, kLimit))
      << run.text() << test::read_file(agent_dir / "logs" / "agent.log");
  std::vector<std::pair<std::string, int>> answered;
  for (const nlohmann::json& answer : read_json_lines(answers_file)) {
    answered.emplace_back(answer["name"], answer["status"]);
    if (answer["status"] == 200) {
      EXPECT_EQ(answer["body"], "# Demo world\n");
    }
  }
  // Names, order and statuses must match the script exactly.
  EXPECT_EQ(answered, expected);

  const nlohmann::json env = nlohmann::json::parse(test::read_file(agent_dir / "workspace" / "standin-env.json"));
  EXPECT_EQ(env["WORLD_BASE_URL"], "http://world");
  const std::string session = env["WORLD_SESSION_ID"];
  // The proxy port comes from the agent's own environment and must differ from the world's port.
  const int proxy_port = std::stoi(env["ZORVANE_WORLD_HTTP_PROXY_PORT"].get<std::string>());
  EXPECT_NE(proxy_port, port_);

  // The world heard the two admitted requests, with the session, and nothing of the refused ones.
  std::vector<std::string> with_session;
  // requests.jsonl is what the world itself received. It must hold no /api/state request, and
  // /api.md twice with the session header, once per form.
  for (const nlohmann::json& request : read_json_lines(world_dir() / "requests.jsonl")) {
    const std::string path = request["path"];
    EXPECT_EQ(path.find("/api/state"), std::string::npos) << request.dump();
    for (const auto& header : request["headers"]) {
      if (header[0] == "x-session" && header[1] == session) with_session.push_back(path);
    }
  }
  EXPECT_EQ(with_session, (std::vector<std::string>{"/api.md", "/api.md"}));

  // The proxy lives as long as the run.
  world::request("POST", port_, "/quit?code=0", {}, "");
  EXPECT_EQ(run.child.wait_within(kLimit).code(), 0);
  // Once the run has exited, connecting to the proxy port must fail, showing that the proxy ended
  // with the run.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(proxy_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(probe);
}

TEST_F(WorldAgent, LinksPlantedInTheAgentFolderAreNotFollowedAndAnOpenFolderIsRefused) {
  const fs::path dir = user_.root() / "planted";
  const fs::path session_target = user_.root() / "secret-file";
  const fs::path events_target = user_.root() / "profile";
  test::write_file(session_target, "stolen-session\n");
  test::write_file(events_target, "mine\n");
  fs::create_directories(dir);
  // world_session.txt is planted as a link to a file outside the folder.
  fs::create_symlink(session_target, dir / "world_session.txt");
  WorldProcess run = start({"--agent-dir", dir.string(), "--terminal-session", "planted"});
  ASSERT_TRUE(eventually([&] { return run.text().find("Attach: ") != std::string::npos; }, kLimit)) << run.text();
  EXPECT_EQ(test::read_file(session_target), "stolen-session\n");
  // The world saw no session header read through the link: it named a new session.
  EXPECT_EQ(test::read_file(dir / "world_session.txt"), "session-claude\n");
  // lstat examines the entry itself, so a link that was left in place would not pass as a regular
  // file.
  const struct stat session = util::lstat_path(dir / "world_session.txt");
  EXPECT_TRUE(S_ISREG(session.st_mode));
  EXPECT_EQ(session.st_mode & 0777, 0600u);
  world::request("POST", port_, "/quit?code=0", {}, "");
  EXPECT_EQ(run.child.wait_within(kLimit).code(), 0);

  // The operation log through a link: the start is refused and the link's target stays as it was.
  const fs::path events_dir = user_.root() / "planted-events";
  fs::create_directories(events_dir);
  // With events.jsonl planted as a link, the start is refused and the link's target keeps its
  // text.
  fs::create_symlink(events_target, events_dir / "events.jsonl");
  const auto [refused, refusal] = run_to_end({"--agent-dir", events_dir.string()});
  EXPECT_EQ(refused, 1) << refusal;
  EXPECT_EQ(test::read_file(events_target), "mine\n");

  const fs::path open_dir = user_.root() / "open-agent";
  fs::create_directories(open_dir);
  // perms::all makes the folder writable by everyone. The start must be refused before anything is
  // written into it, as the emptiness check confirms.
  fs::permissions(open_dir, fs::perms::all);
  const auto [status, err] = run_to_end({"--agent-dir", open_dir.string()});
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("Error: agent folder " + open_dir.string() + " is writable by other users\n"), std::string::npos)
      << err;
  EXPECT_EQ(nlohmann::json::parse(test::read_file(line_value(err, "Run: ")))["outcome"], "failed") << err;
  EXPECT_TRUE(fs::is_empty(open_dir));
}

}  // namespace
}  // namespace zorvane
