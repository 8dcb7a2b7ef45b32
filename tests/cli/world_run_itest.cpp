// The default world run as a user starts it: the real binary in a private user world, the
// fixture world from tests/world/fixtures/demo, the real daemon registering the run.

#include "test_support/build_paths.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/sockets.hpp"
#include "user_world.hpp"
#include "util/process_info.hpp"
#include "util/signal.hpp"
#include "world/client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <csignal>

namespace zorvane {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh private user world with the demo fixture copied in and its own free
// loopback port. Teardown stops that world's daemon, whether or not any expectation failed.
class WorldRun : public testing::Test {
 protected:
  WorldRun() {
    // Copies the whole fixture tree to <root>/demo, so tests may edit world.toml or delete
    // world_dump.json without touching the source tree.
    fs::copy(zorvane::test::source_dir() / "tests/world/fixtures/demo", world_dir(), fs::copy_options::recursive);
  }
  ~WorldRun() override { user_.stop_daemon(); }

  fs::path world_dir() const { return user_.root() / "demo"; }
  // The world directory comes first, then the fixture port, then any extra options. For example,
  // args({"--record"}) gives {<root>/demo, "--port", "<port>", "--record"}.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> out{world_dir().string(), "--port", std::to_string(port_)};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  // The fixture's view of its start, once it has written it.
  nlohmann::json dump() const {
    const fs::path file = world_dir() / "world_dump.json";
    // Waits up to 20 s for the fixture to write the file. Tests that start the world more than
    // once delete it first, so a previous start's dump is never read.
    EXPECT_TRUE(test::eventually([&] { return fs::exists(file); }, std::chrono::seconds(20)));
    return nlohmann::json::parse(test::read_file(file));
  }
  // Blocks until the world answers on "/" at the fixture port, for up to 20 s.
  void wait_healthy() const { world::wait_for_health(port_, "/", std::chrono::seconds(20)); }
  // Asks the world itself to exit with that code. For example, quit(3) posts to /quit?code=3 with
  // an empty body.
  void quit(int code) const { world::request("POST", port_, "/quit?code=" + std::to_string(code), {}, ""); }
  // The daemon's active runs (runs.json also keeps a history of every run it saw).
  std::string runs_json() const {
    // Only the "runs" member is returned, as text, and callers search it for "demo". A missing
    // file gives "", which reads as no active run.
    const fs::path file = user_.state_dir() / "runs.json";
    if (!fs::exists(file)) return "";
    try {
      return nlohmann::json::parse(test::read_file(file))["runs"].dump();
    } catch (const nlohmann::json::exception&) {  // caught between writes
      return "";
    }
  }
  nlohmann::json run_record(const std::string& err) const {
    // Finds the path printed after "Run: " on stderr and parses the run.json it names.
    const std::size_t at = err.find("Run: ");
    EXPECT_NE(at, std::string::npos) << err;
    // 5 is the length of "Run: ". For err "Run: /r/run.json\n…", at is 0 and the newline is at 16,
    // so substr(5, 11) gives "/r/run.json".
    const std::string path = err.substr(at + 5, err.find('\n', at) - at - 5);
    return nlohmann::json::parse(test::read_file(path));
  }

  test::UserWorld user_;
  // Picked once per fixture, so every spawn, health check and quit within a test agrees on it.
  std::uint16_t port_ = test::free_loopback_port();
};

TEST_F(WorldRun, RunsTheWorldAsARegisteredRunAndExitsWithIt) {
  util::Command command = user_.command(args());
  // Both streams are captured, and `wait_with_output` returns them once the CLI exits.
  command.set_stderr(util::Stdio::piped()).set_stdout(util::Stdio::piped());
  util::Child child = command.spawn();
  const nlohmann::json seen = dump();
  // The argv comes from world.toml's run command. The "it's" argument checks that a single quote
  // reaches the world intact.
  EXPECT_EQ(seen["argv"], nlohmann::json::array({"world.py", "--flag", "it's"}));
  EXPECT_EQ(seen["cwd"], fs::canonical(world_dir()).string());
  const nlohmann::json& env = seen["env"];
  EXPECT_EQ(env["WORLD_HOST"], "127.0.0.1");
  EXPECT_EQ(env["WORLD_PORT"], std::to_string(port_));
  EXPECT_EQ(env["WORLD_BASE_PATH"], "/");
  EXPECT_EQ(env["WORLD_RECORD"], "false");
  // The operator and spectator tokens must each be 32 characters long and must differ from each
  // other.
  EXPECT_EQ(env["WORLD_OPERATOR_TOKEN"].get<std::string>().size(), 32u);
  EXPECT_EQ(env["WORLD_SPECTATOR_TOKEN"].get<std::string>().size(), 32u);
  EXPECT_NE(env["WORLD_OPERATOR_TOKEN"], env["WORLD_SPECTATOR_TOKEN"]);
  // None of these variables is set for a plain run. The DDS domain and the record directory do
  // appear in the DDS test below, once their options are given.
  for (const char* absent : {"WORLD_RECORD_DIR", "WORLD_RESUME_PATH", "WORLD_DDS_DOMAIN_ID", "WORLD_AGENT_NAME"}) {
    EXPECT_FALSE(env.contains(absent)) << absent;
  }
  wait_healthy();
  // While the world runs, the daemon lists it among the active runs.
  EXPECT_TRUE(
      test::eventually([&] { return runs_json().find("demo") != std::string::npos; }, std::chrono::seconds(10)));

  // Quitting with 0 should give exit status 0 and the outcome "stopped".
  quit(0);
  const util::Output out = child.wait_with_output();
  EXPECT_EQ(out.status.code(), 0);
  const std::string& err = out.stderr_data;
  const nlohmann::json record = run_record(err);
  // The same parse as in `run_record`, done here to get the run folder that holds run.json, the
  // logs and the runtime script.
  const std::size_t run_at = err.find("Run: ") + 5;
  const fs::path run_dir = fs::path(err.substr(run_at, err.find('\n', run_at) - run_at)).parent_path();
  // stderr is exactly three lines: the run record path, the world URL and the log path.
  EXPECT_EQ(err, "Run: " + (run_dir / "run.json").string() + "\nWorld: http://127.0.0.1:" + std::to_string(port_) +
                     "\nLog: " + (run_dir / "logs/world.log").string() + "\n");
  EXPECT_EQ(record["outcome"], "stopped");
  const std::string script = test::read_file(run_dir / "runtime/world.sh");
  // `rfind(prefix, 0) == 0` is a prefix test. The script must begin with bash in strict mode, cd
  // into the canonical world directory, then exec env with WORLD_HOST first.
  EXPECT_EQ(script.rfind("#!/usr/bin/env bash\nset -euo pipefail\ncd '" + fs::canonical(world_dir()).string() +
                             "' && exec env WORLD_HOST='127.0.0.1'",
                         0),
            0u)
      << script;
  // Each argument is single-quoted, and 'it'\''s is how a quote is put inside one. The output is
  // piped through dd with `iflag=count_bytes`, so `count` is a byte cap of 67108864 (64 MiB).
  EXPECT_NE(script.find("'python3' 'world.py' '--flag' 'it'\\''s' > >({ dd iflag=count_bytes count=67108864 "),
            std::string::npos)
      << script;
  // The output goes to the log through the capped writer.
  EXPECT_NE(script.find("; } >> '" + (run_dir / "logs/world.log").string() + "') 2>&1\n"), std::string::npos) << script;
  // The runtime folder's permission bits are exactly owner read, write and execute (0700).
  EXPECT_EQ(fs::status(run_dir / "runtime").permissions() & fs::perms::all, fs::perms::owner_all);
  // Once the run has ended, the daemon no longer lists it as active.
  EXPECT_TRUE(
      test::eventually([&] { return runs_json().find("demo") == std::string::npos; }, std::chrono::seconds(10)));
}

TEST_F(WorldRun, EndingsGiveTheirStatusAndOutcome) {
  struct Case {
    const char* name;
    // How the world is ended: by asking it to quit with a code, else by a signal.
    std::optional<int> quit_code;
    int signal;
    int status;
    const char* outcome;
  };
  // A quit with 0 is "stopped" and a quit with 3 is "failed". A signal to the world makes the CLI
  // exit 1, where SIGTERM counts as "stopped" and SIGKILL as "failed". `signal` is ignored when
  // `quit_code` is set.
  const Case cases[] = {
      {"exit 0", 0, 0, 0, "stopped"},
      {"exit 3", 3, 0, 3, "failed"},
      {"SIGTERM", std::nullopt, SIGTERM, 1, "stopped"},
      {"SIGKILL", std::nullopt, SIGKILL, 1, "failed"},
  };
  for (const Case& c : cases) {
    // Removing the previous case's dump makes `dump()` wait for this start.
    fs::remove(world_dir() / "world_dump.json");
    util::Command command = user_.command(args());
    command.set_stderr(util::Stdio::piped()).set_stdout(util::Stdio::null());
    util::Child child = command.spawn();
    // The pid is taken from the world's own dump, so the signal reaches the world rather than the
    // CLI.
    const pid_t world_pid = dump()["pid"].get<pid_t>();
    wait_healthy();
    if (c.quit_code) {
      quit(*c.quit_code);
    } else {
      ::kill(world_pid, c.signal);
    }
    const util::Output out = child.wait_with_output();
    EXPECT_EQ(out.status.code(), c.status) << c.name << "\n" << out.stderr_data;
    EXPECT_EQ(run_record(out.stderr_data)["outcome"], c.outcome) << c.name;
  }
}

TEST_F(WorldRun, CtrlCOnTheTerminalStopsTheWorldAndTheRunRecordsIt) {
  // Runs the CLI on a pseudo-terminal, so typed bytes go through a terminal driver as they would
  // for a user.
  test::PtyRun run(user_.command(args()));
  // Called only to wait until the world has started.
  dump();
  wait_healthy();
  // 0x03 is the Ctrl+C byte. The expected result is CLI exit 1 with the run recorded as "stopped".
  run.type("\x03");
  EXPECT_EQ(run.wait_exit(std::chrono::seconds(20)), 1) << run.output();
  // Terminal output ends lines with CRLF. Dropping the CRs keeps a stray \r out of the path that
  // `run_record` extracts.
  const std::string err = test::without_cr(run.output());
  EXPECT_EQ(run_record(err)["outcome"], "stopped") << err;
  EXPECT_TRUE(
      test::eventually([&] { return runs_json().find("demo") == std::string::npos; }, std::chrono::seconds(10)));
}

TEST_F(WorldRun, ADdsWorldGetsItsDomainAndARecordingIsIngested) {
  // Appends a [transport] table choosing dds with a named network interface.
  test::write_file(world_dir() / "world.toml", test::read_file(world_dir() / "world.toml") +
                                                   "\n[transport]\ntype = \"dds\"\nnetwork_interface = \"eth9\"\n");
  fs::create_directories(user_.root() / "cwd");
  util::Command command = user_.command(args({"--record", "--record-dir", "rec"}));
  // The CLI runs from <root>/cwd, so the relative --record-dir "rec" must resolve there and not in
  // the world directory.
  command.current_dir(user_.root() / "cwd").set_stderr(util::Stdio::piped()).set_stdout(util::Stdio::null());
  util::Child child = command.spawn();
  const nlohmann::json env = dump()["env"];
  // The domain ID is derived from the port as port % 232 + 1, which keeps it within 1..232. For
  // example, port 40000 gives 96 + 1 = 97.
  EXPECT_EQ(env["WORLD_DDS_DOMAIN_ID"], std::to_string(port_ % 232 + 1));
  EXPECT_EQ(env["WORLD_DDS_INTERFACE"], "eth9");
  // The named interface is passed through, and WORLD_ALLOW_LOOPBACK must not be set in this
  // configuration.
  EXPECT_FALSE(env.contains("WORLD_ALLOW_LOOPBACK"));
  EXPECT_EQ(env["WORLD_RECORD"], "true");
  EXPECT_EQ(env["WORLD_RECORD_DIR"], (user_.root() / "cwd/rec").string());
  wait_healthy();
  quit(0);
  const util::Output out = child.wait_with_output();
  const nlohmann::json record = run_record(out.stderr_data);
  // ASSERT stops the test here if the count is wrong. The single recording must also be found as a
  // file under <root>/cwd/rec.
  ASSERT_EQ(record["recordings"].size(), 1u) << record.dump();
  EXPECT_TRUE(fs::exists(user_.root() / "cwd/rec/recording.jsonl"));
}

TEST_F(WorldRun, BadInputEndsWithOneErrorLine) {
  test::write_file(user_.root() / "no-command/world.toml", "name = \"x\"\n");
  test::write_file(user_.root() / "bad/world.toml", "name = \" \"\n");
  test::write_file(user_.root() / "broken/world.toml", "name = \"x\"\n[run]\ncommand = [\"/no/such/world\"]\n");
  std::string deep_keys = "name = \"x\"\n";
  // 20000 dotted segments make one key nest far past the 128-level limit. The 50000 brackets below
  // do the same with arrays.
  for (int i = 0; i < 20000; ++i) deep_keys += "a.";
  test::write_file(user_.root() / "deep-keys/world.toml", deep_keys + "a = 1\n");
  test::write_file(user_.root() / "deep-arrays/world.toml",
                   "name = \"x\"\na = " + std::string(50000, '[') + std::string(50000, ']') + "\n");
  test::write_file(user_.root() / "nul/world.toml", "name = \"x\"\n[run]\ncommand = [\"echo\", \"a\\u0000b\"]\n");
  fs::create_directories(user_.root() / "empty");
  // Passing a directory as --resume is reported as a missing snapshot.
  fs::create_directories(user_.root() / "snapshot-dir");
  const std::string demo = world_dir().string();
  const std::string root = user_.root().string();
  // Only cases that pass --run-dir use this path, and it shows whether a run folder was made
  // before the failure.
  const std::string run_dir = root + "/runs-here";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
    // Only the unstartable executable gets as far as creating the run folder. Every other case
    // fails earlier.
    bool run_made;
  };
  const std::vector<Case> cases = {
      {{"agent"}, 1, "`zorvane agent` is not a command; start an agent with `zorvane claude`", false},
      {{root + "/missing"}, 1, "path does not exist: " + root + "/missing", false},
      {{root + "/empty"}, 1, "world directory must contain world.toml: " + root + "/empty", false},
      {{root + "/bad"}, 1, "invalid world config " + root + "/bad/world.toml: name must be non-empty", false},
      {{root + "/no-command"}, 1, "world.toml must declare [run].command for Zorvane to run it", false},
      {{root + "/deep-keys"},
       1,
       "failed to parse " + root + "/deep-keys/world.toml: TOML nesting is deeper than 128 levels",
       false},
      {{root + "/deep-arrays"},
       1,
       "failed to parse " + root + "/deep-arrays/world.toml: TOML nesting is deeper than 128 levels",
       false},
      {{root + "/nul"},
       1,
       "invalid world config " + root + "/nul/world.toml: run.command[1] must not contain a NUL byte",
       false},
      {{demo, "--resume", root + "/snapshot-dir"}, 1, "resume snapshot not found: " + root + "/snapshot-dir", false},
      {{demo, "--record-dir", "rec", "--run-dir", run_dir}, 1, "record_dir requires record=true", false},
      {{root + "/broken", "--run-dir", run_dir},
       1,
       "failed to start run.command executable '/no/such/world': No such file or directory (os error 2)",
       true},
  };
  for (const Case& c : cases) {
    // Cleared before each case, so `run_made` reflects this case alone.
    fs::remove_all(run_dir);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--port", std::to_string(port_)});
    util::Command command = user_.command(args);
    // Runs from the user world's root, so relative paths such as "rec" resolve there.
    command.current_dir(user_.root()).set_stdout(util::Stdio::null()).set_stderr(util::Stdio::piped());
    const util::Output out = command.spawn().wait_with_output();
    EXPECT_EQ(out.status.code(), c.status) << c.args[0];
    // The whole of stderr must be that single "Error: " line.
    EXPECT_EQ(out.stderr_data, "Error: " + c.error + "\n") << c.args[0];
    EXPECT_EQ(fs::exists(run_dir), c.run_made) << c.args[0];
  }
}

TEST_F(WorldRun, AgentOptionsNeedAnAgent) {
  const struct {
    std::vector<std::string> extra;
    int status;
    std::string error;
  } cases[] = {
      {{"--model", "m"}, 2, "--agent is required when passing agent options"},
      {{"--sandbox"}, 2, "--agent is required when passing agent options"},
  };
  for (const auto& c : cases) {
    // The agent options are appended after the world and port.
    util::Command command = user_.command(args(c.extra));
    command.set_stdout(util::Stdio::null()).set_stderr(util::Stdio::piped());
    const util::Output out = command.spawn().wait_with_output();
    EXPECT_EQ(out.status.code(), c.status) << c.error;
    const std::string& err = out.stderr_data;
    // stderr also carries the "Run: " line, so only the last "Error: " line is compared. The run
    // record shows the run was made and marked "failed".
    EXPECT_EQ(err.substr(err.rfind("Error: ")), "Error: " + c.error + "\n") << err;
    EXPECT_EQ(run_record(err)["outcome"], "failed") << err;
  }
}

// A world of shell commands in the fixture's folder, as world.toml's [run].command.
void write_shell_world(const fs::path& dir, const std::string& script) {
  // The JSON dump of the array is written as the TOML array literal for the command.
  nlohmann::json command = nlohmann::json::array({"sh", "-c", script});
  test::write_file(dir / "world.toml", "name = \"shell\"\n[run]\ncommand = " + command.dump() + "\n");
}

// kill(pid, 0) also succeeds for a process that has exited but not been reaped, so zombies are
// counted as ended too.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 && !util::process_is_zombie(pid); }

pid_t read_pid(const fs::path& file) {
  // Waits for a complete line, since echo ends with a newline, so a half-written pid is never
  // parsed. `stoi` stops at the newline.
  EXPECT_TRUE(
      test::eventually([&] { return fs::exists(file) && test::read_file(file).find('\n') != std::string::npos; },
                       std::chrono::seconds(20)));
  return std::stoi(test::read_file(file));
}

TEST_F(WorldRun, AWorldIgnoringInterruptsEndsOnTheSecondCtrlCAndTheRunRecordsIt) {
  // Notes each interrupt and goes on; ignores SIGTERM, as does every process it starts.
  write_shell_world(world_dir(),
                    "trap 'echo >> interrupts' INT; trap '' TERM; echo $$ > world.pid; "
                    "while :; do sleep 1; done");
  test::PtyRun run(user_.command(args()));
  // The shell's own pid, written by `echo $$`.
  const pid_t world = read_pid(world_dir() / "world.pid");
  EXPECT_TRUE(
      test::eventually([&] { return runs_json().find("demo") != std::string::npos; }, std::chrono::seconds(20)));
  // Because the world has its own process group, the terminal's SIGINT goes only to the CLI's
  // group, and the world learns of it only if the CLI forwards it.
  EXPECT_NE(::getpgid(world), ::getpgid(run.pid())) << "the world leads a group of its own";
  // The first Ctrl+C reaches the world, which has no terminal of its own, through zorvane.
  run.type("\x03");
  EXPECT_TRUE(test::eventually([&] { return fs::exists(world_dir() / "interrupts"); }, std::chrono::seconds(20)));
  // After the first interrupt, the world is still alive.
  EXPECT_TRUE(process_runs(world));
  // The second ends it: SIGTERM is ignored, so SIGKILL after the grace.
  run.type("\x03");
  // The 60 s limit leaves room for the grace period before SIGKILL.
  EXPECT_EQ(run.wait_exit(std::chrono::seconds(60)), 1) << run.output();
  EXPECT_FALSE(process_runs(world));
  const std::string err = test::without_cr(run.output());
  EXPECT_EQ(run_record(err)["outcome"], "stopped") << err;
  EXPECT_TRUE(
      test::eventually([&] { return runs_json().find("demo") == std::string::npos; }, std::chrono::seconds(10)));
}

TEST_F(WorldRun, SigtermOrSighupToZorvaneEndsTheWorldWithWhatItStartedAndFinishesTheRun) {
  // The world starts a server of its own in the background, as worlds do.
  write_shell_world(world_dir(), "sleep 1000 & echo $! > server.pid; exec python3 world.py");
  for (const int signal : {SIGTERM, SIGHUP}) {
    // Both files are removed so that each signal's run reads fresh pids.
    fs::remove(world_dir() / "world_dump.json");
    fs::remove(world_dir() / "server.pid");
    util::Command command = user_.command(args());
    command.set_stderr(util::Stdio::piped()).set_stdout(util::Stdio::null());
    util::Child child = command.spawn();
    const pid_t server = read_pid(world_dir() / "server.pid");
    const pid_t world = dump()["pid"].get<pid_t>();
    wait_healthy();
    ASSERT_TRUE(
        test::eventually([&] { return runs_json().find("demo") != std::string::npos; }, std::chrono::seconds(20)));
    // The signal goes to the CLI, not the world. The CLI must end the world and the world's child,
    // then finish the run.
    child.kill(signal);
    const util::Output out = child.wait_with_output_within(std::chrono::seconds(60));
    EXPECT_EQ(out.status.code(), 1) << signal << "\n" << out.stderr_data;
    EXPECT_EQ(run_record(out.stderr_data)["outcome"], "stopped") << signal;
    // The world and its background child must both be gone, not just the world.
    EXPECT_FALSE(process_runs(world)) << signal;
    EXPECT_FALSE(process_runs(server)) << signal;
    EXPECT_TRUE(
        test::eventually([&] { return runs_json().find("demo") == std::string::npos; }, std::chrono::seconds(10)))
        << signal;
  }
}

TEST_F(WorldRun, TheWorldReadsNoInputAndWhatItLeftRunningEndsWithTheRun) {
  // Waits for a line of input: none comes from the null device, while the terminal's (here a
  // pipe kept open) would hold it for ever.
  write_shell_world(world_dir(), "sleep 1000 & echo $! > server.pid; if read line; then exit 4; fi; exit 0");
  util::Command command = user_.command(args());
  // stdin is a pipe that is never written to or closed. A world reading from it would block, so
  // the world must get the null device instead, where `read` fails at once and the script exits 0.
  command.set_stdin(util::Stdio::piped()).set_stderr(util::Stdio::piped()).set_stdout(util::Stdio::null());
  util::Child child = command.spawn();
  const pid_t server = read_pid(world_dir() / "server.pid");
  // Gives nullopt if the CLI has not exited within 60 s.
  const std::optional<util::ExitStatus> status = child.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the world waited for input";
  // Exit 0 rather than 4 shows that `read` got no line.
  EXPECT_EQ(status->code(), 0);
  EXPECT_FALSE(process_runs(server)) << "the background server outlived the run";
}

TEST_F(WorldRun, RunFoldersOtherUsersCanChangeAreRefusedBeforeAnythingStarts) {
  const fs::path open_folder = user_.root() / "open";
  const fs::path shared = user_.root() / "shared";
  const fs::path sticky = user_.root() / "sticky";
  for (const fs::path& folder : {open_folder, shared, sticky}) fs::create_directories(folder);
  // `perms::all` is 0777, which lets every user write to the folder.
  fs::permissions(open_folder, fs::perms::all);
  fs::permissions(shared, fs::perms::all);
  fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
  const struct {
    fs::path run_dir;
    std::string error;
  } cases[] = {
      {open_folder, "run folder " + open_folder.string() + " is writable by other users"},
      {shared / "run", "run folder " + (shared / "run").string() + " is inside " + fs::canonical(shared).string() +
                           ", which other users can write"},
  };
  for (const auto& c : cases) {
    util::Command command = user_.command(args({"--run-dir", c.run_dir.string()}));
    command.set_stdout(util::Stdio::null()).set_stderr(util::Stdio::piped());
    const util::Output out = command.spawn().wait_with_output_within(std::chrono::seconds(60));
    EXPECT_EQ(out.status.code(), 1) << c.error;
    EXPECT_EQ(out.stderr_data, "Error: " + c.error + "\n");
    // Neither a run record nor a world start may happen before the refusal.
    EXPECT_FALSE(fs::exists(c.run_dir / "run.json")) << c.error;
    EXPECT_FALSE(fs::exists(world_dir() / "world_dump.json")) << c.error;
  }
  // A sticky folder (as /tmp) lets nobody else rename what is in it.
  util::Command command = user_.command(args({"--run-dir", (sticky / "run").string()}));
  command.set_stdout(util::Stdio::null()).set_stderr(util::Stdio::piped());
  util::Child child = command.spawn();
  wait_healthy();
  quit(0);
  EXPECT_EQ(child.wait_with_output_within(std::chrono::seconds(60)).status.code(), 0);
}

TEST_F(WorldRun, ALinkPlantedAsTheWorldLogIsNotFollowed) {
  const fs::path run_dir = user_.root() / "run";
  const fs::path target = user_.root() / "bashrc";
  test::write_file(target, "mine\n");
  fs::create_directories(run_dir / "logs");
  // The log path is made a symlink to a file with known content. The CLI must refuse to open it,
  // leave the target unchanged and never start the world.
  fs::create_symlink(target, run_dir / "logs/world.log");
  util::Command command = user_.command(args({"--run-dir", run_dir.string()}));
  command.set_stdout(util::Stdio::null()).set_stderr(util::Stdio::piped());
  const util::Output out = command.spawn().wait_with_output_within(std::chrono::seconds(60));
  EXPECT_EQ(out.status.code(), 1);
  EXPECT_EQ(out.stderr_data, "Error: failed to open log file " + (run_dir / "logs/world.log").string() + ": " +
                                 (run_dir / "logs/world.log").string() + " is a symbolic link\n");
  EXPECT_EQ(test::read_file(target), "mine\n");
  EXPECT_FALSE(fs::exists(world_dir() / "world_dump.json"));
}

}  // namespace
}  // namespace zorvane
