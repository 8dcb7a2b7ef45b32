// The daemon-facing commands driven as a user would: the real binary, a real daemon, and
// private daemon directories under a temporary folder.

#include "user_world.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace zorvane {
namespace {

namespace fs = std::filesystem;

using test::Outcome;

// Each test gets its own test::UserWorld and a work folder inside it. canonical resolves symbolic
// links so that work_ compares equal to the paths the program prints.
class Commands : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(world_.root() / "work");
    work_ = fs::canonical(world_.root() / "work");
  }

  // Runs the binary with args through world_.command, in cwd when one is given, waits for it, and
  // returns the exit code, stdout and stderr; when the status has no code, -1 is reported.
  Outcome zorvane(const std::vector<std::string>& args, const test::Env& env = {}, const fs::path& cwd = {}) {
    util::Command command = world_.command(args, env);
    if (!cwd.empty()) command.current_dir(cwd);
    const util::Output output = command.output();
    return {output.status.code().value_or(-1), output.stdout_data, output.stderr_data};
  }

  // Probes with daemon status, which the first test shows does not start a daemon, so the probe
  // itself leaves nothing running.
  bool daemon_answers() { return zorvane({"daemon", "status"}).status == 0; }

  test::UserWorld world_;
  fs::path work_;
};

// Order matters here. Status before ensure must fail with 1 and print nothing. Ensure prints the
// pid and id, and a second ensure prints the same line, so it reports the daemon already running.
// Status and status --json then show that pid and id, and stop succeeds once while a second stop
// fails with 1.
TEST_F(Commands, DaemonEnsureStatusAndStop) {
  const Outcome absent = zorvane({"daemon", "status"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out, "");
  EXPECT_EQ(absent.err.rfind("Error: failed to connect to daemon: ", 0), 0u) << absent.err;
  EXPECT_FALSE(daemon_answers()) << "daemon status must not start a daemon";

  const Outcome ensured = zorvane({"daemon", "ensure"});
  ASSERT_EQ(ensured.status, 0) << ensured.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(ensured.out, match, std::regex("running ([0-9]+) (\\S+)\n"))) << ensured.out;
  const std::string pid = match[1];
  const std::string id = match[2];
  EXPECT_EQ(zorvane({"daemon", "ensure"}).out, ensured.out);

  const Outcome status = zorvane({"daemon", "status"});
  EXPECT_EQ(status.out, "running " + pid + " " + id + " (0 runtimes; cloud not configured)\n");

  const Outcome json = zorvane({"status", "--json"});
  ASSERT_EQ(json.status, 0);
  const auto summary = nlohmann::json::parse(json.out);
  // dump() of a JSON number gives its decimal digits, which compare directly with the pid text
  // captured by the regex.
  EXPECT_EQ(summary["service"]["pid"].dump(), pid);
  EXPECT_EQ(summary["service"]["id"], id);
  EXPECT_EQ(summary["workloads"], nlohmann::json({{"active_runs", 0}, {"agents", 0}, {"terminals", 0}}));
  EXPECT_EQ(summary["connection"], nullptr);

  const Outcome stopped = zorvane({"daemon", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "stopped\n");
  EXPECT_EQ(zorvane({"daemon", "stop"}).status, 1);
}

// Stopping a terminal whose program ignores the hang-up and termination signals takes the daemon
// most of a second; the command returns only once the daemon has exited.
TEST_F(Commands, DaemonStopReturnsOnceTheDaemonHasExited) {
  // The trap makes the shell ignore HUP and TERM, so the daemon cannot end it with those signals;
  // --detach returns once the terminal is started.
  const Outcome started = zorvane({"terminal", "--detach", "--cwd", work_.string(), "--", "sh", "-c",
                                   "trap '' HUP TERM; while :; do sleep 1; done"});
  ASSERT_EQ(started.status, 0) << started.err;
  std::smatch match;
  const std::string ensured = zorvane({"daemon", "ensure"}).out;
  ASSERT_TRUE(std::regex_match(ensured, match, std::regex("running ([0-9]+) \\S+\n"))) << ensured;
  // The pid comes from ensure's line, so the test can look at /proc after stop.
  const pid_t pid = std::stoi(match[1]);

  const Outcome stopped = zorvane({"daemon", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "stopped\n");
  // Gone, or a zombie: the daemon's parent (the command that started it) is gone, and what
  // adopts orphans here may reap them late.
  const std::optional<std::string> stat = util::read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
  // In /proc/<pid>/stat the state field follows the parenthesized command name, and Z there means
  // zombie.
  const bool zombie = stat && stat->find(") Z ") != std::string::npos;
  // Passes when the file is gone or the process is a zombie; *stat in the message is only
  // evaluated on failure, when stat holds a value.
  EXPECT_TRUE(!stat || zombie) << *stat;
}

TEST_F(Commands, StatusWithALinkAndNoDaemonShowsOffline) {
  // The control.json in the default daemon's state folder holds a link; with no daemon, the text
  // status shows offline with the label, the endpoint without its trailing slash and the
  // connection id, while JSON keeps the origin as written and service null.
  test::write_file(world_.root() / "state" / "daemons" / "default" / "control.json",
                   R"({"url":"https://control.example/","token":"t","connection_id":"c-1","label":"desk"})");
  const Outcome human = zorvane({"status", "--verbose"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out,
            "Zorvane 0.1.3\n○ Offline · desk\n  Agent, terminal, and run status unavailable\n\n"
            "  Endpoint       https://control.example\n  Connection ID  c-1\n");
  const Outcome json = zorvane({"status", "--json"});
  const auto summary = nlohmann::json::parse(json.out);
  EXPECT_EQ(summary["connection"]["status"], nlohmann::json({{"state", "not_configured"}}));
  EXPECT_EQ(summary["connection"]["origin"], "https://control.example/");
  EXPECT_EQ(summary["service"], nullptr);
  EXPECT_FALSE(daemon_answers()) << "status must not start a daemon";
}

TEST_F(Commands, TerminalListAndStop) {
  // Before any terminal, list shows an empty message and an empty JSON array.
  EXPECT_EQ(zorvane({"list"}).out, "No persistent terminals or agents.\n");
  EXPECT_EQ(zorvane({"list", "--json"}).out, "[]\n");

  const Outcome started = zorvane(
      {"terminal", "--detach", "--name", "work", "--cwd", (world_.root() / "work").string(), "--", "sleep", "1000"});
  ASSERT_EQ(started.status, 0) << started.err;
  std::smatch match;
  // A detached terminal prints an eight-character short id twice, and list --json shows one entry
  // whose runtime_id starts with it.
  ASSERT_TRUE(
      std::regex_match(started.out, match, std::regex("started (\\S{8}) work\nattach with: zorvane attach (\\S{8})\n")))
      << started.out;
  const std::string short_id = match[1];
  EXPECT_EQ(match[2], short_id);

  const auto listed = nlohmann::json::parse(zorvane({"list", "--json"}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "work");
  EXPECT_EQ(listed[0]["cwd"], work_.string());
  EXPECT_EQ(listed[0]["kind"], "terminal");
  EXPECT_EQ(listed[0]["runtime_id"].get<std::string>().substr(0, 8), short_id);
  const std::string table = zorvane({"list"}).out;
  EXPECT_EQ(table.substr(0, table.find('\n') + 1), "ID        TYPE       STATUS      NAME                  CWD\n");
  EXPECT_NE(table.find(short_id + "  terminal   "), std::string::npos) << table;

  // A five-character prefix of the id is enough to select the terminal to stop.
  const Outcome stopped = zorvane({"stop", short_id.substr(0, 5)});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "stopped " + short_id + " work\n");
  const Outcome again = zorvane({"stop", "work"});
  EXPECT_EQ(again.status, 1);
  // After stop, the name may still resolve to the stopped runtime or no longer be found; either
  // refusal is accepted.
  EXPECT_TRUE(again.err == "Error: runtime is no longer running\n" || again.err == "Error: terminal not found: work\n")
      << again.err;
}

// Each refusal exits 1 with a fixed message, and the final list check shows no terminal was left.
// Without --detach, the test's stdin and stdout are not interactive, so attaching is refused; a
// name of only whitespace counts as empty; a relative --cwd is resolved against the caller's
// folder, work_.
TEST_F(Commands, TerminalRefusalsLeaveNothingBehind) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"terminal", "--name", "x"}, "Error: terminal attach requires an interactive stdin and stdout\n"},
      {{"terminal", "--detach", "--name", "  \t"}, "Error: terminal name cannot be empty\n"},
      {{"terminal", "--detach", "--cwd", "no-such-dir"},
       "Error: failed to open terminal working directory 'no-such-dir': No such file or directory (os error 2)\n"},
      {{"attach", "nothing"}, "Error: terminal not found: nothing\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = zorvane(c.args, {}, work_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
  }
  test::write_file(work_ / "file", "x");
  // A file given as --cwd is refused, with its absolute path in the message.
  const Outcome file = zorvane({"terminal", "--detach", "--cwd", "file"}, {}, work_);
  EXPECT_EQ(file.err, "Error: terminal working directory is not a directory: " + (work_ / "file").string() + "\n");
  EXPECT_EQ(zorvane({"list", "--json"}).out, "[]\n");
}

TEST_F(Commands, NestingGuardRefusesAttachingBeforeTheDaemon) {
  // ZORVANE_TERMINAL_RUNTIME_ID set, even to an empty string, marks the call as nested: attach and
  // an interactive terminal are refused with no daemon started, while a detached terminal and list
  // still succeed.
  const test::Env nested = {{"ZORVANE_TERMINAL_RUNTIME_ID", ""}};
  const std::string refusal =
      "Error: nested Zorvane terminals are disabled; detach with Ctrl+B D before starting or attaching to another "
      "terminal\n";
  EXPECT_EQ(zorvane({"attach", "--read-only", "x"}, nested).err, refusal);
  EXPECT_EQ(zorvane({"terminal"}, nested).err, refusal);
  EXPECT_FALSE(daemon_answers());
  const Outcome detached = zorvane({"terminal", "--detach"}, nested);
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_EQ(zorvane({"list"}, nested).status, 0);
}

TEST_F(Commands, RunsAddListRemove) {
  // The daemon indexes the runs folder of the home directory from the start.
  const std::string listed = zorvane({"runs", "list"}).out;
  const std::string home_runs = fs::canonical(world_.root() / "home" / "runs").string();
  EXPECT_EQ(listed, home_runs + "\n");
  // Removing the home runs folder leaves none, shown as a message in text and as an empty array in
  // JSON.
  const Outcome removed_home = zorvane({"runs", "remove", home_runs});
  EXPECT_EQ(removed_home.out, "Removed " + home_runs + "\n") << removed_home.err;
  EXPECT_EQ(zorvane({"runs", "list"}).out, "No run folders configured\n");
  EXPECT_EQ(zorvane({"runs", "list", "--json"}).out, "[]\n");

  // "runs add ." run in work_ records work_'s absolute path, and the count of runs found in it.
  const Outcome added = zorvane({"runs", "add", "."}, {}, work_);
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Added " + work_.string() + " (0 runs indexed)\n");
  EXPECT_EQ(zorvane({"runs", "list"}).out, work_.string() + "\n");
  const auto roots = nlohmann::json::parse(zorvane({"runs", "list", "--json"}).out);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["path"], work_.string());

  const Outcome missing = zorvane({"runs", "add", "missing"}, {}, work_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: failed to resolve run folder: No such file or directory (os error 2)\n");

  // A relative path means a folder relative to the caller, not to the daemon.
  const Outcome removed = zorvane({"runs", "remove", "work"}, {}, world_.root());
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed " + work_.string() + "\n");
  EXPECT_EQ(zorvane({"runs", "list"}).out, "No run folders configured\n");

  // A second remove is refused and names the resolved path.
  const Outcome again = zorvane({"runs", "remove", "work"}, {}, world_.root());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: not a run folder: " + work_.string() + "; nothing was removed\n");
}

TEST_F(Commands, RunsAddCountsTheRunsTheFolderHoldsAndSkipsBrokenOnes) {
  // Three well-formed run.json files at different depths are counted, and the unparsable one is
  // skipped without failing the add.
  const fs::path runs = work_ / "many";
  const auto write_run = [](const fs::path& folder, const std::string& body) {
    fs::create_directories(folder);
    test::write_file(folder / "run.json", body);
  };
  for (int i = 0; i < 3; ++i) {
    write_run(runs / ("group-" + std::to_string(i)) / "nested" / ("run-" + std::to_string(i)),
              R"({"schema": "zorvane.run", "schema_version": 2, "id": "run-)" + std::to_string(i) + "\"}");
  }
  write_run(runs / "broken", "{ not json");

  const Outcome added = zorvane({"runs", "add", runs.string()});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Added " + runs.string() + " (3 runs indexed)\n");
}

// Both refusals leave no daemon answering afterwards, as the last check shows; the missing
// workspace is named as given, relative to work_.
TEST_F(Commands, ClaudeRefusesAFileAndAMissingWorkspace) {
  test::write_file(work_ / "notes.txt", "x");
  const Outcome file = zorvane({"claude", (work_ / "notes.txt").string()});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "Error: Claude workspace is not a directory: " + (work_ / "notes.txt").string() + "\n");
  const Outcome missing = zorvane({"claude", "nowhere"}, {}, work_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: failed to open Claude workspace 'nowhere': No such file or directory (os error 2)\n");
  EXPECT_FALSE(daemon_answers());
}

}  // namespace
}  // namespace zorvane
