// Replacing the daemon through the real executable: the terminals' programs keep running under the
// new daemon, their screens and output numbering carry over, and every failure leaves the old
// daemon serving every terminal.

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_fixture.hpp"
#include "terminal_stream_fixture.hpp"
#include "test_support/build_paths.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/signal.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

namespace zorvane::test {
namespace {

namespace protocol = daemon_api::protocol;
using daemon::server::test::announced_sequence;
using daemon::server::test::Received;
using daemon::server::test::StreamClient;

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

class ReplaceTest : public DaemonFixture {
 protected:
  ~ReplaceTest() override {
    // The replacement is not this process's child: stop it (and with it its terminals) by request.
    try {
      daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
      client.request(daemon_api::protocol::StopRequest{daemon_api::protocol::StopDaemon{}}).stopped;
    } catch (const std::exception&) {
    }
    for (const pid_t group : groups_) ::kill(-group, SIGKILL);
  }

  CommandResult zorvane(const std::vector<std::string>& args) {
    util::Command command(zorvane::test::zorvane_bin());
    command.args(args);
    const util::Output output = command.output();
    return {output.status.code().value_or(-1), output.stdout_data, output.stderr_data};
  }

  // A terminal running a loop that prints a counter and the time; its shell's pid is written to
  // a file so the test can see that the same process survives the replacement.
  std::string start_loop(const std::string& name) {
    return start_terminal(name,
                          "i=0; while :; do i=$((i+1)); echo " + name + "-tick$i $(date +%T.%N); sleep 0.05; done");
  }

  // A terminal running `program` in its shell, after the shell has written its pid to a file.
  std::string start_terminal(const std::string& name, const std::string& program) {
    const std::filesystem::path pid_file = temp / (name + ".pid");
    const std::string command = "echo $$ > " + pid_file.string() + "; " + program;
    protocol::CreateTerminalRequest create{temp.path().string(), name, command, 24, 80};
    RawConnection connection = welcomed();
    const protocol::Response answer = connection.exchange(protocol::RequestBody{create});
    const auto* created = std::get_if<protocol::CreateTerminalResponse>(&answer.body);
    EXPECT_NE(created, nullptr) << answer.kind();
    EXPECT_TRUE(eventually([&] { return util::read_file_if_exists(pid_file).value_or("").ends_with("\n"); }));
    groups_.push_back(static_cast<pid_t>(std::stoi(util::read_file(pid_file))));
    return created ? created->runtime.runtime_id : "";
  }

  // A read-only stream client attached to the terminal.
  std::unique_ptr<StreamClient> attach(const std::string& runtime_id, protocol::TerminalPresentation presentation,
                                       std::optional<std::uint64_t> after = std::nullopt) {
    return daemon::server::test::attached_stream(paths.socket(), runtime_id, presentation, true, after);
  }

  std::uint32_t metadata_pid() {
    return nlohmann::json::parse(util::read_file(paths.metadata()))["pid"].get<std::uint32_t>();
  }

  std::vector<pid_t> groups_;
};

// The sequences announced among the frames, in order.
std::vector<std::uint64_t> sequences(const std::vector<Received>& frames) {
  std::vector<std::uint64_t> out;
  for (const Received& frame : frames) {
    if (frame.is("terminal-output")) out.push_back(announced_sequence(frame));
  }
  return out;
}

TEST_F(ReplaceTest, TerminalsSurviveWithTheirScreenAndOutputNumbering) {
  const protocol::StatusResponse old = start();
  const std::string runtime_id = start_loop("loop");
  const pid_t shell = groups_.back();

  auto before = attach(runtime_id, protocol::TerminalPresentation::Raw);
  const std::vector<std::uint64_t> seen = sequences(before->until_output("loop-tick5"));
  ASSERT_FALSE(seen.empty());

  const CommandResult replaced = zorvane({"daemon", "replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(wait_exit(), std::optional<int>(0)) << "the old daemon did not end cleanly";
  const std::uint32_t new_pid = metadata_pid();
  const nlohmann::json metadata = nlohmann::json::parse(util::read_file(paths.metadata()));
  EXPECT_NE(new_pid, old.pid);
  EXPECT_NE(metadata["daemon_id"], old.daemon_id);
  EXPECT_EQ(replaced.out, "running " + std::to_string(new_pid) + " " + metadata["daemon_id"].get<std::string>() + "\n");
  EXPECT_TRUE(before->closes());

  // The same shell runs on, under the new daemon.
  EXPECT_EQ(::kill(shell, 0), 0);
  EXPECT_EQ(std::stoi(util::read_file(temp / "loop.pid")), shell);
  daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
  EXPECT_EQ(client.request(daemon_api::protocol::method::Status{}).pid, new_pid);
  const auto listed = client.request(daemon_api::protocol::method::ListRuntimes{}).runtimes;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].runtime_id, runtime_id);

  // Continuing from the last sequence seen under the old daemon: no gap, no repeat.
  auto after = attach(runtime_id, protocol::TerminalPresentation::Raw, seen.back());
  const std::vector<Received> frames = after->until(
      [&, count = 0](const Received& frame) mutable { return frame.is("terminal-output") && ++count == 20; });
  const std::vector<std::uint64_t> continued = sequences(frames);
  ASSERT_FALSE(continued.empty());
  EXPECT_EQ(continued.front(), seen.back() + 1);
  for (std::size_t i = 1; i < continued.size(); ++i) EXPECT_EQ(continued[i], continued[i - 1] + 1);

  // The screen carried over: a screen attachment shows the loop's lines at once.
  auto screen = attach(runtime_id, protocol::TerminalPresentation::Screen);
  const std::vector<Received> snapshot =
      screen->until([](const Received& frame) { return frame.is("terminal-ready"); });
  std::string drawn;
  for (const Received& frame : snapshot) {
    if (frame.screen()) drawn += frame.payload;
  }
  EXPECT_NE(drawn.find("loop-tick"), std::string::npos);
}

// The counters a loop printed, in the order they appear in the output.
std::vector<int> ticks_of(const std::string& output, const std::string& name) {
  std::vector<int> ticks;
  const std::regex tick(name + "-tick([0-9]+) ");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), tick); it != std::sregex_iterator(); ++it) {
    ticks.push_back(std::stoi((*it)[1]));
  }
  return ticks;
}

// The output a terminal's numbered chunks carry, in order. The screen drawn after a replay
// repeats the last lines, so only announced chunks count.
std::string numbered_output(const std::vector<Received>& frames) {
  std::string output;
  bool announced = false;
  for (const Received& frame : frames) {
    if (frame.bytes() && announced) output += frame.payload;
    announced = frame.is("terminal-output");
  }
  return output;
}

// The most terminals a replacement takes, all printing through it: in every one, the output
// from its first line on, read before the replacement and continued after it, goes on without
// a gap or a repeat in its numbering and in the counter its program prints.
TEST_F(ReplaceTest, EveryPrintingTerminalLosesAndRepeatsNothing) {
  start();
  const std::filesystem::path phase = temp / "phase";
  write_file(phase, "before");
  // Without a process per line: 64 loops that fork would load the machine more than the test.
  write_file(temp / "loop.sh", "echo $$ > \"$2\"; exec 3<> <(:); i=0; while :; do i=$((i+1)); read -r p < " +
                                   phase.string() + "; echo \"$1-tick$i $p\"; read -t 0.2 -u 3; done\n");
  struct Loop {
    std::string name;
    std::string id;
    std::vector<std::uint64_t> sequences;
    std::string output;
  };
  std::vector<Loop> loops;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "t" + std::to_string(i);
    const std::filesystem::path pid_file = temp / (name + ".pid");
    protocol::CreateTerminalRequest create{
        temp.path().string(), name, "exec bash " + (temp / "loop.sh").string() + " " + name + " " + pid_file.string(),
        24, 80};
    const protocol::Response answer = welcomed().exchange(protocol::RequestBody{create});
    const auto* created = std::get_if<protocol::CreateTerminalResponse>(&answer.body);
    ASSERT_NE(created, nullptr) << answer.kind();
    loops.push_back(Loop{name, created->runtime.runtime_id, {}, {}});
  }
  for (const Loop& loop : loops) {
    ASSERT_TRUE(eventually(
        [&] { return util::read_file_if_exists(temp / (loop.name + ".pid")).value_or("").ends_with("\n"); }));
    groups_.push_back(static_cast<pid_t>(std::stoi(util::read_file(temp / (loop.name + ".pid")))));
  }
  // Everything each terminal printed so far, from its first chunk.
  for (Loop& loop : loops) {
    const std::vector<Received> frames =
        attach(loop.id, protocol::TerminalPresentation::Raw, 0)->until_output(loop.name + "-tick2 ");
    loop.sequences = sequences(frames);
    loop.output = numbered_output(frames);
    ASSERT_FALSE(loop.sequences.empty());
  }

  const CommandResult replaced = zorvane({"daemon", "replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(wait_exit(), std::optional<int>(0));
  write_file(phase, "after");

  for (Loop& loop : loops) {
    SCOPED_TRACE(loop.name);
    // Continued from the last chunk read before: the new daemon replays what came since.
    auto stream = attach(loop.id, protocol::TerminalPresentation::Raw, loop.sequences.back());
    const std::vector<Received> frames = stream->until_output("after");
    for (const std::uint64_t sequence : sequences(frames)) loop.sequences.push_back(sequence);
    loop.output += numbered_output(frames);
    for (std::size_t i = 1; i < loop.sequences.size(); ++i) ASSERT_EQ(loop.sequences[i], loop.sequences[i - 1] + 1);
    const std::vector<int> ticks = ticks_of(loop.output, loop.name);
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.front(), 1);
    for (std::size_t i = 1; i < ticks.size(); ++i) ASSERT_EQ(ticks[i], ticks[i - 1] + 1) << loop.output;
  }
}

TEST_F(ReplaceTest, AFailedReplacementLeavesTheOldDaemonServingEveryTerminal) {
  env.set("ZORVANE_TEST_HANDOFF_FAIL", "after_restored");
  const protocol::StatusResponse old = start();
  const std::string first = start_loop("one");
  const std::string second = start_loop("two");

  const CommandResult replaced = zorvane({"daemon", "replace"});
  EXPECT_EQ(replaced.status, 1);
  // The replacement restored the terminals, then died: the socket had already been released.
  EXPECT_TRUE(replaced.err.starts_with("Error: replacement daemon did not commit: ")) << replaced.err;
  EXPECT_THAT(log(), ::testing::HasSubstr("injected replacement failure after descriptor restore"));

  daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
  EXPECT_EQ(client.request(daemon_api::protocol::method::Status{}).pid, old.pid);
  EXPECT_EQ(metadata_pid(), old.pid);
  for (const std::string& id : {first, second}) {
    auto stream = attach(id, protocol::TerminalPresentation::Raw, 0);
    const std::string name = id == first ? "one" : "two";
    // The attach replays the chunks read so far, then redraws the screen in one unannounced
    // frame, which holds ticks too: only a chunk announced after it is new output.
    std::uint64_t replayed = 0;
    bool announced = false;
    stream->until([&](const Received& frame) {
      const bool redraw = frame.bytes() && !announced;
      announced = frame.is(protocol::kTerminalOutputId);
      if (announced) replayed = announced_sequence(frame);
      return redraw;
    });
    // Output produced after the failure reaches the old daemon's clients: the readers run again.
    stream->until(
        [&](const Received& frame) {
          return frame.is(protocol::kTerminalOutputId) && announced_sequence(frame) > replayed;
        },
        std::chrono::seconds(5));
    EXPECT_THAT(stream->expect().payload, ::testing::HasSubstr(name + "-tick"));
  }
  EXPECT_FALSE(std::filesystem::exists(paths.runtime_dir() / "daemon.replacing"));
}

TEST_F(ReplaceTest, RefusesAWrongVersionAndTooManyTerminalsAndKeepsServing) {
  const protocol::StatusResponse old = start();
  const std::string runtime_id = start_loop("kept");

  const CommandResult wrong = zorvane({"daemon", "replace", "--expected-version", "0.1.4"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("Error: failed to prepare replacement daemon: ")) << wrong.err;
  const CommandResult relative = zorvane({"daemon", "replace", "--import-executable", "zorvane"});
  EXPECT_EQ(relative.err, "Error: replacement executable path must be absolute\n");
  const CommandResult directory = zorvane({"daemon", "replace", "--import-executable", temp.path().string()});
  EXPECT_EQ(directory.err, "Error: replacement executable is not an executable file: " +
                               std::filesystem::canonical(temp.path()).string() + "\n");

  // 64 more, 65 in all: refused before any terminal is paused.
  RawConnection connection = welcomed();
  for (int i = 0; i < 64; ++i) {
    protocol::CreateTerminalRequest create{temp.path().string(), "idle", "sleep 600", 24, 80};
    const protocol::Response answer = connection.exchange(protocol::RequestBody{create}, "create-" + std::to_string(i));
    ASSERT_EQ(answer.kind(), "create_terminal");
  }
  const CommandResult many = zorvane({"daemon", "replace"});
  EXPECT_EQ(many.err, "Error: daemon replacement supports at most 64 running terminals\n");

  daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
  EXPECT_EQ(client.request(daemon_api::protocol::method::Status{}).pid, old.pid);
  auto stream = attach(runtime_id, protocol::TerminalPresentation::Raw, 0);
  stream->until_output("kept-tick");
}

protocol::ReplaceDaemonRequest replace_request() {
  return protocol::ReplaceDaemonRequest{protocol::kProtocolVersion, ZORVANE_VERSION, zorvane::test::zorvane_bin()};
}

// The requesting client is gone before the answer: the old daemon still hands over and exits.
TEST_F(ReplaceTest, AClientThatLeavesDoesNotKeepTheOldDaemonAlive) {
  const protocol::StatusResponse old = start();
  const std::string runtime_id = start_loop("left");
  {
    RawConnection connection = welcomed();
    connection.send(protocol::Request{"replace", protocol::RequestBody{replace_request()}});
  }
  EXPECT_EQ(wait_exit(), std::optional<int>(0)) << "the old daemon is still running";
  daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
  EXPECT_NE(client.request(daemon_api::protocol::method::Status{}).pid, old.pid);
  auto stream = attach(runtime_id, protocol::TerminalPresentation::Raw, 0);
  stream->until_output("left-tick");
}

// Of two replacements asked at once, one is made and the other is told why not.
TEST_F(ReplaceTest, ASecondReplacementAtOnceIsRefused) {
  start();
  start_loop("twice");
  RawConnection first = welcomed();
  RawConnection second = welcomed();
  first.send(protocol::Request{"first", protocol::RequestBody{replace_request()}});
  second.send(protocol::Request{"second", protocol::RequestBody{replace_request()}});
  int replaced = 0;
  std::vector<std::string> refusals;
  for (RawConnection* connection : {&first, &second}) {
    const std::optional<protocol::Response> answer = connection->receive();
    ASSERT_TRUE(answer) << "the connection closed without an answer";
    if (std::holds_alternative<protocol::ReplaceDaemonResponse>(answer->body)) ++replaced;
    if (const auto* error = std::get_if<protocol::ErrorResponse>(&answer->body)) refusals.push_back(error->message);
  }
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(refusals, std::vector<std::string>{"another daemon replacement is already in progress"});
  EXPECT_EQ(wait_exit(), std::optional<int>(0));
}

// Programs that end only at SIGKILL, in terminals a replacement took over: the new daemon's stop
// ends them all together, in the time one takes (under 2 s), where one after the other took about
// 0.8 s each, or 1.8 s each when their zombies were never reaped.
TEST_F(ReplaceTest, AReplacementStopsTheTerminalsItTookOverAllTogether) {
  start();
  for (int i = 0; i < 12; ++i) start_terminal("stubborn" + std::to_string(i), "trap '' HUP TERM; exec sleep 600");
  const CommandResult replaced = zorvane({"daemon", "replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  ASSERT_EQ(wait_exit(), std::optional<int>(0));
  const pid_t replacement = static_cast<pid_t>(metadata_pid());

  daemon_api::client::DaemonClient::connect(paths)
      .request(daemon_api::protocol::StopRequest{daemon_api::protocol::StopDaemon{}})
      .stopped;
  // Generous for a busy machine, and still short of the 12 x 0.8 s the old order needed.
  EXPECT_TRUE(eventually([&] { return !util::process_running(replacement); }, std::chrono::seconds(8)));
  for (const pid_t group : groups_) EXPECT_FALSE(util::process_running(group)) << group;
}

TEST_F(ReplaceTest, TheTokenIsNotOnTheReplacementsCommandLine) {
  start();
  ASSERT_EQ(zorvane({"daemon", "replace"}).status, 0);
  const std::string command_line = util::read_file("/proc/" + std::to_string(metadata_pid()) + "/cmdline");
  EXPECT_NE(command_line.find("--token"), std::string::npos);
  EXPECT_NE(command_line.find(std::string("fd:")), std::string::npos);
  // A UUID has four hyphens in its 36 characters; the descriptor form has none.
  EXPECT_EQ(command_line.find(std::string("--token\0", 8) + "fd:"), command_line.find("--token"));
}

}  // namespace
}  // namespace zorvane::test
