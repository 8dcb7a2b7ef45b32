// A user's session with persistent terminals, driven through a private tmux server: keys are
// typed into a shell in a tmux pane and the pane's screen is read back.

#include "user_world.hpp"
#include "util/fs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::Outcome;

// The shells in daemon terminals say "inner$", the user's own shell in the pane "outer$".
const test::Env kInnerPrompt = {{"PS1", "inner$ "}};

class TmuxSession : public testing::Test {
 protected:
  void SetUp() override {
    // Started from here, so that the daemon's shells get their own prompt.
    ASSERT_EQ(world_.run({"daemon", "ensure"}, kInnerPrompt).status, 0);
    const Outcome started = tmux({"new-session", "-d", "-x", "100", "-y", "30", "--", "env", "PS1=outer$ ", "/bin/sh"});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(shows_line("outer$")) << screen();
  }

  void TearDown() override {
    tmux({"kill-server"});
    world_.stop_daemon();
  }

  Outcome tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-S", (world_.root() / "tmux.sock").string(), "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    const util::Output output = world_.program("tmux", all).output();
    return {output.status.code().value_or(-1), output.stdout_data, output.stderr_data};
  }

  // Typed into the pane as it is, then Enter.
  void type_line(const std::string& line) const {
    tmux({"send-keys", "-l", line});
    tmux({"send-keys", "Enter"});
  }
  void keys(const std::vector<std::string>& names) const {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
  }

  // The pane's visible lines, wrapped lines joined, trailing blanks removed.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(tmux({"capture-pane", "-p", "-J"}).out);
    for (std::string line; std::getline(in, line);) {
      line.erase(line.find_last_not_of(' ') + 1);
      result.push_back(line);
    }
    return result;
  }
  std::string screen() const {
    std::string text;
    for (const std::string& line : lines()) text += line + "\n";
    return text;
  }
  bool has_line(std::string_view wanted) const {
    for (const std::string& line : lines()) {
      if (line == wanted) return true;
    }
    return false;
  }
  // The last non-empty line, where a shell waits for input.
  std::string prompt_line() const {
    const std::vector<std::string> all = lines();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (!it->empty()) return *it;
    }
    return {};
  }
  bool shows_line(std::string_view wanted, std::chrono::milliseconds timeout = 10s) const {
    return eventually([&] { return has_line(wanted); }, timeout);
  }
  bool waits_at(std::string_view prompt, std::chrono::milliseconds timeout = 10s) const {
    return eventually([&] { return prompt_line() == prompt; }, timeout);
  }

  // A command in the user's shell, on a cleared screen and followed by "[exit N]".
  void outer(const std::string& command) const { type_line("clear; " + command + "; echo \"[exit $?]\""); }
  // From the outer shell: `zorvane terminal --name t1`, attached once the inner shell prompts.
  void start_t1() const {
    outer("zorvane terminal --name t1");
    ASSERT_TRUE(waits_at("inner$")) << screen();
  }
  // Typed in a shell; the quotes keep the command line from matching its output.
  void echo_in_shell(const std::string& word) const {
    type_line("echo " + word.substr(0, 1) + "\"\"" + word.substr(1));
    ASSERT_TRUE(shows_line(word)) << screen();
  }
  void detach() const {
    keys({"C-b", "d"});
    ASSERT_TRUE(shows_line("detached")) << screen();
    ASSERT_TRUE(shows_line("[exit 0]")) << screen();
    ASSERT_TRUE(waits_at("outer$")) << screen();
  }

  std::string t1_id() const {
    const auto listed = nlohmann::json::parse(world_.run({"list", "--json"}).out);
    for (const auto& runtime : listed) {
      if (runtime["title"] == "t1") return runtime["runtime_id"];
    }
    ADD_FAILURE() << "t1 is not listed: " << listed;
    return "";
  }

  // Everything the pane shows from now on, escape sequences included, goes to this file.
  fs::path record_pane() const {
    const fs::path log = world_.root() / "pane.log";
    tmux({"pipe-pane", "-o", "cat >> '" + log.string() + "'"});
    return log;
  }
  bool recorded(const fs::path& log, std::string_view text) const {
    return eventually([&] {
      const auto bytes = util::read_file_if_exists(log);
      return bytes && bytes->find(text) != std::string::npos;
    });
  }

  test::UserWorld world_;
};

TEST_F(TmuxSession, CreateDetachListAttachAndStop) {
  start_t1();
  echo_in_shell("hello");
  // The attach client works on the alternate screen: the user's shell comes back untouched.
  detach();
  EXPECT_FALSE(has_line("hello")) << screen();

  const Outcome table = world_.run({"list"});
  EXPECT_EQ(table.status, 0) << table.err;
  const std::string id = t1_id();
  ASSERT_EQ(id.size(), 36u);
  const std::size_t row = table.out.find("\n" + id.substr(0, 8) + "  terminal   ");
  ASSERT_NE(row, std::string::npos) << table.out;
  // Name column: 20 wide, then the two spaces before the working directory.
  EXPECT_EQ(table.out.substr(row + 34, 23), "t1" + std::string(20, ' ') + "/") << table.out;
  const auto json = nlohmann::json::parse(world_.run({"list", "--json"}).out);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["kind"], "terminal");
  EXPECT_EQ(json[0]["state"], "running");

  // Back by an id prefix: the screen as it was left.
  outer("zorvane attach " + id.substr(0, 6));
  ASSERT_TRUE(shows_line("hello")) << screen();
  ASSERT_TRUE(waits_at("inner$")) << screen();
  echo_in_shell("again");

  // Stopped from elsewhere while attached: the session ends, and so does the terminal.
  const Outcome stopped = world_.run({"stop", "t1"});
  EXPECT_EQ(stopped.out, "stopped " + id.substr(0, 8) + " t1\n") << stopped.err;
  ASSERT_TRUE(shows_line("terminal session ended")) << screen();
  ASSERT_TRUE(shows_line("[exit 0]")) << screen();
  EXPECT_TRUE(waits_at("outer$")) << screen();
  EXPECT_EQ(world_.run({"list"}).out, "No persistent terminals or agents.\n");
}

TEST_F(TmuxSession, NoNestedSessionsInsideADaemonTerminal) {
  start_t1();
  const std::string refusal =
      "Error: nested Zorvane terminals are disabled; detach with Ctrl+B D before starting or attaching to another "
      "terminal";
  type_line("zorvane terminal; echo \"[terminal $?]\"");
  ASSERT_TRUE(shows_line("[terminal 1]")) << screen();
  type_line("zorvane attach t1; echo \"[attach $?]\"");
  ASSERT_TRUE(shows_line("[attach 1]")) << screen();
  const std::vector<std::string> shown = lines();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), refusal), 2) << screen();
  // What does not take over the terminal still works in there.
  type_line("zorvane list --json | grep -c '\"title\": \"t1\"'");
  EXPECT_TRUE(shows_line("1")) << screen();
  detach();
  EXPECT_EQ(nlohmann::json::parse(world_.run({"list", "--json"}).out).size(), 1u)
      << "the refused terminal must not have been created";
}

TEST_F(TmuxSession, AReplacedDaemonKeepsTheScreen) {
  start_t1();
  echo_in_shell("hello");
  const fs::path log = record_pane();
  const auto old_pid = world_.daemon_pid();
  const Outcome replaced = world_.run({"daemon", "replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(world_.daemon_pid(), old_pid);
  EXPECT_TRUE(recorded(log, "[zorvane] reconnecting...")) << screen();
  // The same shell, with its screen rebuilt from the new daemon's snapshot.
  EXPECT_TRUE(eventually([&] { return has_line("hello") && !has_line("[zorvane] reconnecting..."); })) << screen();
  echo_in_shell("again");
  detach();
}

TEST_F(TmuxSession, ALostDaemonIsAwaitedUntilItIsBack) {
  start_t1();
  echo_in_shell("hello");
  const auto pid = world_.daemon_pid();
  ASSERT_TRUE(pid);
  // A daemon that dies takes its shells with it but not the terminal's entry in its catalogue.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(shows_line("[zorvane] reconnecting...")) << screen();
  // Any runtime command starts the daemon again, which restarts the terminal with a fresh shell
  // under the same id; the waiting client finds it there.
  const Outcome listed = world_.run({"list"}, kInnerPrompt);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(" t1 "), std::string::npos) << listed.out;
  ASSERT_TRUE(waits_at("inner$")) << screen();
  EXPECT_FALSE(has_line("[zorvane] reconnecting...")) << screen();
  echo_in_shell("back");
  detach();
}

TEST_F(TmuxSession, AStoppedDaemonEndsTheSessionAndRestoresTheTerminalOnRestart) {
  start_t1();
  echo_in_shell("hello");
  const std::string id = t1_id();
  // Stopping the daemon stops its terminals: the attached session ends rather than waiting.
  ASSERT_EQ(world_.run({"daemon", "stop"}).out, "stopped\n");
  ASSERT_TRUE(shows_line("terminal session ended")) << screen();
  ASSERT_TRUE(shows_line("[exit 0]")) << screen();
  ASSERT_TRUE(waits_at("outer$")) << screen();

  // The next start brings the terminal back under its id, with a new shell.
  ASSERT_EQ(world_.run({"daemon", "ensure"}, kInnerPrompt).status, 0);
  EXPECT_EQ(t1_id(), id);
  outer("zorvane attach t1");
  ASSERT_TRUE(waits_at("inner$")) << screen();
  EXPECT_FALSE(has_line("hello")) << screen();
  echo_in_shell("fresh");
  detach();
}

}  // namespace
}  // namespace zorvane
