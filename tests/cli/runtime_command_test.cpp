/*
 * Tests the list, stop and terminal commands. The first two talk to a StandInDaemon whose
 * list_runtimes answer is three running runtimes, two terminals and one agent. stop resolves the
 * user's target against that list before sending, so its cases show which targets match and how
 * each stop answer turns into output or an error. terminal_request needs no daemon: it resolves
 * the working directory, checks the name and quotes the command.
 */
#include "cli/commands/list.hpp"
#include "cli/commands/stop.hpp"
#include "cli/commands/terminal.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zorvane::cli::commands {
namespace {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;

// Always running with cwd "/w"; kind defaults to Terminal, so only the agent entry names one.
protocol::RuntimeDescriptor terminal(std::string id, std::string title,
                                     vocabulary::RuntimeKind kind = vocabulary::RuntimeKind::Terminal) {
  protocol::RuntimeDescriptor d;
  d.runtime_id = std::move(id);
  d.kind = kind;
  d.state = vocabulary::RuntimeState::Running;
  d.title = std::move(title);
  d.cwd = "/w";
  return d;
}

// Ids of 12 and 16 characters, long enough to show that output keeps only the first 8.
const protocol::ListRuntimesResponse kRuntimes{{terminal("aaaabbbbcccc", "build"), terminal("ddddeeeeffff", "logs"),
                                                terminal("9999000011112222", "agent", vocabulary::RuntimeKind::Agent)}};

TEST(ListCommand, PrintsTableOrJsonOfTheDaemonList) {
  test::StandInDaemon daemon({{"list_runtimes", kRuntimes}});
  EXPECT_EQ(list_output(daemon.client(), ListArgs{false}).substr(0, 3), "ID ");
  const std::string json = list_output(daemon.client(), ListArgs{true});
  EXPECT_EQ(json.substr(0, 2), "[\n");
  EXPECT_NE(json.find("\"runtime_id\": \"9999000011112222\""), std::string::npos);
  test::StandInDaemon failing({{"list_runtimes", protocol::ErrorResponse{"x", "catalog unavailable"}}});
  EXPECT_EQ(test::expect_error([&] { list_output(failing.client(), ListArgs{false}); }), "catalog unavailable");
}

// Targets match a full id, an id prefix such as "dddd" or a title; "agent" is an agent runtime and
// is reported as not found.
TEST(StopCommand, StopsTheResolvedTerminal) {
  const struct {
    std::string target;
    protocol::ResponseBody answer;
    std::string result;
  } cases[] = {
      {"aaaabbbbcccc", protocol::StopResponse{true}, "stopped aaaabbbb build\n"},
      {"dddd", protocol::StopResponse{true}, "stopped ddddeeee logs\n"},
      {"build", protocol::StopResponse{true}, "stopped aaaabbbb build\n"},
      {"build", protocol::StopResponse{false}, "runtime is no longer running"},
      {"build", protocol::ErrorResponse{"x", "could not stop"}, "could not stop"},
      {"build", protocol::ListRunRootsResponse{}, "daemon returned an invalid stop response"},
      {"agent", protocol::StopResponse{true}, "terminal not found: agent"},
  };
  for (const auto& c : cases) {
    test::StandInDaemon daemon({{"list_runtimes", kRuntimes}, {"stop", c.answer}});
    // Some cases succeed and some fail: what the user would see either way.
    std::string shown;
    try {
      shown = stop_output(daemon.client(), StopArgs{c.target});
    } catch (const std::exception& error) {
      shown = error.what();
    }
    EXPECT_EQ(shown, c.result) << c.target;
  }
}

TEST(StopCommand, SendsARuntimeTargetWithTheFullId) {
  test::StandInDaemon daemon({{"list_runtimes", kRuntimes}, {"stop", protocol::StopResponse{true}}});
  stop_output(daemon.client(), StopArgs{"logs"});
  const auto requests = daemon.requests_after_hello();
  // The listing comes first and the stop second, so index 1 is the stop, carrying the full
  // 12-character id although the user typed the title.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, protocol::RequestBody(protocol::StopRequest{protocol::StopRuntime{"ddddeeeeffff"}}));
}

TEST(TerminalCommand, BuildsTheCreateRequest) {
  test::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory_symlink(real, dir / "link");
  TerminalArgs args;
  args.cwd = (dir / "link").string();
  args.name = "  spaced  ";
  args.command = {"ls", "-la", "my dir"};
  // The pair is rows then columns: 30 and 100 come back in that order.
  const protocol::CreateTerminalRequest request = terminal_request(args, {30, 100});
  EXPECT_EQ(request.cwd, real.string());
  // The name is kept with its surrounding spaces; only a blank name is refused.
  EXPECT_EQ(request.title, "  spaced  ");
  // Arguments are joined with spaces and "my dir", which contains a space, is single-quoted.
  EXPECT_EQ(request.command, "ls -la 'my dir'");
  EXPECT_EQ(request.rows, 30);
  EXPECT_EQ(request.cols, 100);

  args.name.reset();
  args.command.clear();
  const protocol::CreateTerminalRequest shell = terminal_request(args, {24, 80});
  EXPECT_EQ(shell.title, std::nullopt);
  // With no name and no command both fields are unset rather than empty strings.
  EXPECT_EQ(shell.command, std::nullopt);
}

TEST(TerminalCommand, RefusesBadDirectoriesAndBlankNames) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  auto error_for = [](std::string cwd, std::optional<std::string> name) {
    TerminalArgs args;
    args.cwd = std::move(cwd);
    args.name = std::move(name);
    return test::expect_error([&] { terminal_request(args, {24, 80}); });
  };
  // A missing folder is reported by the path as given, since it cannot be canonicalized.
  EXPECT_EQ(error_for((dir / "missing").string(), std::nullopt), "failed to open terminal working directory '" +
                                                                     (dir / "missing").string() +
                                                                     "': No such file or directory (os error 2)");
  // A plain file is reported by its canonical path.
  EXPECT_EQ(error_for((dir / "file").string(), std::nullopt),
            "terminal working directory is not a directory: " + (fs::canonical(dir.path()) / "file").string());
  // A name of only spaces and tabs counts as empty, as does the empty string.
  EXPECT_EQ(error_for(dir.path().string(), " \t "), "terminal name cannot be empty");
  EXPECT_EQ(error_for(dir.path().string(), ""), "terminal name cannot be empty");
}

TEST(TerminalCommand, DetachedLinesNameTheShortId) {
  // The id "0123456789" is cut to its first 8 characters in both lines.
  EXPECT_EQ(started_lines(terminal("0123456789", "work")),
            "started 01234567 work\nattach with: zorvane attach 01234567\n");
}

}  // namespace
}  // namespace zorvane::cli::commands
