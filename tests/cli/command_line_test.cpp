/*
 * Checks the program's command-line parsing through parse_command_line: each test turns a
 * space-separated line into words, parses them, and inspects either the resulting Cli (the
 * world-run arguments in world, or the selected command's typed arguments) or the args::Exit that
 * a refusal, help or version produces. split, parse_ok, parse_exit and command_of are the shared
 * helpers. They report a mismatch with ADD_FAILURE and return a default value, so a test goes on
 * and records every failure rather than stopping at the first. Exit checks cover status, output
 * stream and text, with the exact wording where a test pins it.
 */
#include "cli/commands/agent_session_worker.hpp"
#include "cli/commands/app.hpp"
#include "cli/commands/attach.hpp"
#include "cli/commands/auth.hpp"
#include "cli/commands/claude.hpp"
#include "cli/commands/command_line.hpp"
#include "cli/commands/connect.hpp"
#include "cli/commands/daemon.hpp"
#include "cli/commands/daemon_handoff_import.hpp"
#include "cli/commands/desktop.hpp"
#include "cli/commands/file_watcher_worker.hpp"
#include "cli/commands/list.hpp"
#include "cli/commands/login.hpp"
#include "cli/commands/runs.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/stop.hpp"
#include "cli/commands/terminal.hpp"
#include "test_support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace zorvane::cli::commands {
namespace {

// Splits with stream extraction, so an empty line gives no words, runs of spaces collapse, and no
// word can be empty or hold a space; tests that need such words build the vector directly.
std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// When the line is refused, fails the test without aborting it and prints the refusal text; the
// default Cli returned then lets the caller's later expectations run, and they may fail too.
Cli parse_ok(const std::string& line) {
  auto r = parse_command_line(split(line));
  if (auto* exit = std::get_if<args::Exit>(&r)) {
    ADD_FAILURE() << "'" << line << "' failed: " << exit->text;
    return {};
  }
  return std::get<Cli>(std::move(r));
}

// The mirror of parse_ok: a line that parses is a failure here, and a default Exit comes back so
// the caller's checks still run.
args::Exit parse_exit(const std::string& line) {
  auto r = parse_command_line(split(line));
  if (auto* exit = std::get_if<args::Exit>(&r)) return *exit;
  ADD_FAILURE() << "'" << line << "' parsed";
  return {};
}

// Yields the selected command's arguments as a copy of type T, so the temporary Cli can go;
// args<T>() gives null when the command holds another type, and a line that selects no command (a
// world run) fails the same way.
template <class T>
T command_of(const std::string& line) {
  Cli cli = parse_ok(line);
  const T* args = cli.command ? cli.command->args<T>() : nullptr;
  if (!args) {
    ADD_FAILURE() << "'" << line << "' selected another command";
    return T{};
  }
  return *args;
}

// An empty word list selects no command and gives default WorldArgs; the field checks pin those
// defaults (path ".", port 8080, install policy Prompt). A bare "status" also leaves world at its
// defaults.
TEST(CommandLine, NoArgumentsRunsTheWorldWithDefaults) {
  const Cli cli = parse_ok("");
  EXPECT_FALSE(cli.command);
  EXPECT_EQ(cli.world, WorldArgs{});
  EXPECT_EQ(cli.world.path, ".");
  EXPECT_EQ(cli.world.port, 8080);
  EXPECT_EQ(cli.world.agent_install, vocabulary::InstallPolicy::Prompt);
  EXPECT_EQ(parse_ok("status").world, WorldArgs{});
}

// Every world-run option in one line. A short -p with a separate value, --port=VALUE and -p9 with
// the value attached are all accepted, and ports 0 and 65535 mark the ends of the accepted range.
TEST(CommandLine, WorldRunOptions) {
  const Cli cli = parse_ok(
      "worlds/a -p 0 --record --record-dir r --run-dir d --resume s --agent claude --agent-name n --model m "
      "--agent-version 1.2 --agent-install if-missing --agent-dir ad --multiplexer tmux --terminal-session ts "
      "--terminal-name tn --sandbox");
  ASSERT_FALSE(cli.command);
  const WorldArgs& w = cli.world;
  EXPECT_EQ(w.path, "worlds/a");
  EXPECT_EQ(w.port, 0);
  EXPECT_TRUE(w.record);
  EXPECT_EQ(w.record_dir, "r");
  EXPECT_EQ(w.run_dir, "d");
  EXPECT_EQ(w.resume, "s");
  EXPECT_EQ(w.agent, "claude");
  EXPECT_EQ(w.agent_name, "n");
  EXPECT_EQ(w.model, "m");
  EXPECT_EQ(w.agent_version, "1.2");
  EXPECT_EQ(w.agent_install, vocabulary::InstallPolicy::IfMissing);
  EXPECT_EQ(w.agent_dir, "ad");
  EXPECT_EQ(w.multiplexer, "tmux");
  EXPECT_EQ(w.terminal_session, "ts");
  EXPECT_EQ(w.terminal_name, "tn");
  EXPECT_TRUE(w.sandbox);
  EXPECT_EQ(parse_ok("--port=65535").world.port, 65535);
  EXPECT_EQ(parse_ok("-p9").world.port, 9);
}

// A command word counts only when it comes first: after --record, "status" is the positional path.
// "agent" and "./app" are not command words, so they become the path, while "app" alone selects
// the app command.
TEST(CommandLine, SubcommandWordsCountOnlyBeforeRootArguments) {
  const Cli record_status = parse_ok("--record status");
  EXPECT_FALSE(record_status.command);
  EXPECT_EQ(record_status.world.path, "status");
  EXPECT_EQ(parse_ok("agent").world.path, "agent");
  EXPECT_EQ(parse_ok("./app").world.path, "./app");
  EXPECT_TRUE(parse_ok("app").command->args<AppArgs>());
}

TEST(CommandLine, Subcommands) {
  EXPECT_EQ(command_of<AppArgs>("app"), (AppArgs{".", 4400, "127.0.0.1", false}));
  EXPECT_EQ(command_of<AppArgs>("app ws -p 0 --host 0.0.0.0 --no-open"), (AppArgs{"ws", 0, "0.0.0.0", true}));
  EXPECT_EQ(command_of<DesktopArgs>("desktop"), DesktopArgs{"."});
  EXPECT_EQ(command_of<StatusArgs>("status -v --json"), (StatusArgs{true, true}));
  EXPECT_EQ(command_of<LoginArgs>("login --origin X").cloud.origin, "X");
  EXPECT_EQ(command_of<ConnectArgs>("connect --name box --origin O"), (ConnectArgs{"box", CloudArgs{"O"}}));
  EXPECT_TRUE(parse_ok("logout").command);
  EXPECT_TRUE(parse_ok("disconnect").command);
  EXPECT_EQ(command_of<RunsArgs>("runs add /r").command, (std::variant<RunsAdd, RunsRemove, RunsList>{RunsAdd{"/r"}}));
  EXPECT_EQ(command_of<RunsArgs>("runs remove r").command,
            (std::variant<RunsAdd, RunsRemove, RunsList>{RunsRemove{"r"}}));
  EXPECT_EQ(command_of<RunsArgs>("runs list --json").command,
            (std::variant<RunsAdd, RunsRemove, RunsList>{RunsList{true}}));
  EXPECT_EQ(command_of<AuthArgs>("auth add claude").command, (std::variant<AuthAddArgs, AuthListArgs>{AuthAddArgs{}}));
  EXPECT_EQ(std::get<AuthAddArgs>(command_of<AuthArgs>("auth add claude a@b.c").command).email, "a@b.c");
  EXPECT_EQ(command_of<ClaudeArgs>("claude"),
            (ClaudeArgs{".", std::nullopt, std::nullopt, vocabulary::InstallPolicy::Prompt}));
  EXPECT_EQ(command_of<ClaudeArgs>("claude w --name n --version 2 --install never"),
            (ClaudeArgs{"w", "n", "2", vocabulary::InstallPolicy::Never}));
  EXPECT_EQ(command_of<ListArgs>("list --json"), ListArgs{true});
  // Words after "--" go to the terminal's command unchanged, even ones like -d that look like
  // options.
  EXPECT_EQ(command_of<TerminalArgs>("terminal -- htop -d 5"),
            (TerminalArgs{std::nullopt, ".", false, {"htop", "-d", "5"}}));
  EXPECT_EQ(command_of<TerminalArgs>("terminal --detach"), (TerminalArgs{std::nullopt, ".", true, {}}));
  EXPECT_EQ(command_of<TerminalArgs>("terminal --name x --cwd /tmp --"), (TerminalArgs{"x", "/tmp", false, {}}));
  EXPECT_EQ(command_of<AttachArgs>("attach abc --read-only"), (AttachArgs{"abc", true}));
  EXPECT_EQ(command_of<StopArgs>("stop abc"), StopArgs{"abc"});
  EXPECT_TRUE(std::holds_alternative<DaemonServe>(command_of<DaemonArgs>("daemon serve").command));
  EXPECT_TRUE(std::holds_alternative<DaemonEnsure>(command_of<DaemonArgs>("daemon ensure").command));
  EXPECT_EQ(std::get<DaemonReplaceArgs>(command_of<DaemonArgs>("daemon replace --expected-protocol 7").command),
            (DaemonReplaceArgs{7, std::nullopt, std::nullopt}));
  EXPECT_EQ(command_of<DaemonHandoffImportArgs>("daemon-handoff-import --socket S --token T"),
            (DaemonHandoffImportArgs{"S", "T"}));
  EXPECT_EQ(command_of<AgentSessionWorkerArgs>("agent-session-worker --session-id s"), AgentSessionWorkerArgs{"s"});
  EXPECT_EQ(command_of<FileWatcherWorkerArgs>("file-watcher-worker --root r"), FileWatcherWorkerArgs{"r"});
}

// The login and connect origin falls back to ZORVANE_CONTROL_URL, and an explicit --origin wins
// over it; with the variable unset, the origin is kDefaultControlOrigin. The inner block ends the
// first ScopedEnv's lifetime before the unset case is built.
TEST(CommandLine, OriginComesFromTheEnvironmentWhenNotGiven) {
  {
    test::ScopedEnv origin("ZORVANE_CONTROL_URL", "http://127.0.0.1:9");
    EXPECT_EQ(command_of<LoginArgs>("login").cloud.origin, "http://127.0.0.1:9");
    EXPECT_EQ(command_of<LoginArgs>("login --origin X").cloud.origin, "X");
  }
  test::ScopedEnv no_origin("ZORVANE_CONTROL_URL", std::nullopt);
  EXPECT_EQ(command_of<ConnectArgs>("connect").cloud.origin, kDefaultControlOrigin);
}

// One refusal case: the line, the expected exit status and a substring that the error text must
// contain.
struct Refused {
  const char* line;
  int status;
  const char* contains;
};

// Covers out-of-range and malformed ports, bad choice values, repeated options and flags, a value
// given to a flag, options the chosen command does not take, unknown subcommands, missing
// subcommands and required arguments, and extra positionals. A command that needs a subcommand and
// gets none is refused with its own help text and status 2.
TEST(CommandLine, RefusedLines) {
  const Refused cases[] = {
      {". status", 2, "unexpected argument 'status' found"},
      {"claude --port 9000", 2, "unexpected argument '--port' found"},
      {"--port 65536", 2, "65536 is not in 0..=65535"},
      {"--port -1", 2, "invalid value '-1' for '--port <PORT>'"},
      {"--port abc", 2, "invalid value 'abc' for '--port <PORT>'"},
      {"--agent-install If-Missing", 2,
       "invalid agent install policy 'If-Missing'; expected 'prompt', 'if-missing', or 'never'"},
      {"--record --record", 2, "cannot be used multiple times"},
      {"--port 1 --port 2", 2, "'--port <PORT>' cannot be used multiple times"},
      {"--sandbox=yes", 2, "unexpected value 'yes' for '--sandbox'"},
      {"status --version", 2, "unexpected argument '--version' found"},
      {"terminal htop", 2, "unexpected argument 'htop' found"},
      {"app -p 70000", 2, "70000 is not in 0..=65535"},
      {"claude --install sometimes", 2, "invalid agent install policy 'sometimes'"},
      {"auth add codex", 2, "[possible values: claude]"},
      {"runs frobnicate", 2, "unrecognized subcommand 'frobnicate'"},
      {"runs add", 2, "the following required arguments were not provided:\n  <PATH>"},
      {"status --json --json", 2, "cannot be used multiple times"},
      {"attach", 2, "<TARGET>"},
      {"daemon-handoff-import --socket S", 2, "--token <TOKEN>"},
      {"--record-dir", 2, "a value is required for '--record-dir <RECORD_DIR>'"},
      {"runs", 2, "Manage folders indexed as Zorvane run history"},
      {"auth", 2, "Manage coding-provider accounts"},
      {"daemon", 2, "Manage the persistent local terminal and agent daemon"},
      {"runs list extra", 2, "unexpected argument 'extra' found"},
      {"a b", 2, "unexpected argument 'b' found"},
  };
  // Each case must exit 2 on standard error; only a substring is compared, so the text around it
  // is free to vary.
  for (const Refused& c : cases) {
    const args::Exit e = parse_exit(c.line);
    EXPECT_EQ(e.status, c.status) << c.line;
    EXPECT_FALSE(e.to_stdout) << c.line;
    EXPECT_NE(e.text.find(c.contains), std::string::npos) << c.line << "\n" << e.text;
  }
}

// Uses a vector literal because split cannot make an empty word. An empty --run-dir value is
// refused, and so is an ill-formed byte given to --agent, reported as invalid UTF-8.
TEST(CommandLine, EmptyPathValuesAreRefused) {
  auto r = parse_command_line({"--run-dir", ""});
  ASSERT_TRUE(std::holds_alternative<args::Exit>(r));
  EXPECT_EQ(std::get<args::Exit>(r).status, 2);
  auto text = parse_command_line({"--agent", std::string("\xFF")});
  ASSERT_TRUE(std::holds_alternative<args::Exit>(text));
  EXPECT_NE(std::get<args::Exit>(text).text.find("invalid UTF-8"), std::string::npos);
}

TEST(CommandLine, TextValuesMustBeWellFormedUtf8) {
  // Surrogates, overlong forms and values past U+10FFFF are refused like any other ill-formed byte.
  const std::string ill_formed[] = {"\xFF",         "\xED\xA0\x80",     "\xC0\xAF",
                                    "\xE0\x80\x80", "\xF4\x90\x80\x80", "a\xE2\x82"};
  for (const std::string& name : ill_formed) {
    auto r = parse_command_line({"connect", "--name", name});
    ASSERT_TRUE(std::holds_alternative<args::Exit>(r)) << testing::PrintToString(name);
    const args::Exit& e = std::get<args::Exit>(r);
    EXPECT_EQ(e.status, 2);
    // The whole text is fixed: an error line that echoes the value back as given, a blank line,
    // then the hint to try --help.
    EXPECT_EQ(e.text, "error: invalid value '" + name +
                          "' for '--name <NAME>': invalid UTF-8 was detected in one or more arguments\n\n"
                          "For more information, try '--help'.\n");
  }
  // A well-formed multi-byte value passes through byte for byte.
  EXPECT_EQ(command_of<ConnectArgs>("connect --name \xF0\x9F\x98\x80\xED\x9F\xBF").name,
            "\xF0\x9F\x98\x80\xED\x9F\xBF");
}

// Version and help both exit 0 on standard output; the version text is the program name and
// version, and -V gives the same.
TEST(CommandLine, HelpAndVersion) {
  const args::Exit version = parse_exit("--version");
  EXPECT_EQ(version.text, "zorvane 0.1.3\n");
  EXPECT_TRUE(version.to_stdout);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(parse_exit("-V").text, "zorvane 0.1.3\n");

  const args::Exit help = parse_exit("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.to_stdout);
  EXPECT_EQ(help.text.rfind("Zorvane world and agent orchestration\n", 0), 0u);
  // Visible subcommands in order; hidden ones absent.
  const auto app = help.text.find("  app ");
  const auto stop = help.text.find("  stop ");
  EXPECT_LT(app, stop);
  EXPECT_EQ(help.text.find("daemon"), std::string::npos);
  EXPECT_EQ(help.text.find("file-watcher-worker"), std::string::npos);
  // World-run arguments in order, with their defaults and help texts.
  const std::vector<std::string> in_order = {"[PATH]",
                                             "[default: .]",
                                             "--port <PORT>",
                                             "[default: 8080]",
                                             "--record",
                                             "--record-dir",
                                             "--run-dir",
                                             "--resume",
                                             "--agent <AGENT>",
                                             "--agent-name",
                                             "--model",
                                             "--agent-version",
                                             "Require this exact provider CLI version",
                                             "--agent-install",
                                             "Installation policy for a missing provider CLI",
                                             "[default: prompt]",
                                             "--agent-dir",
                                             "--multiplexer",
                                             "--terminal-session",
                                             "--terminal-name",
                                             "--sandbox"};
  // Each item is searched from where the previous one was found, so the list must appear in this
  // order; setting at to found rather than past it keeps the search going from that same start
  // position.
  std::size_t at = 0;
  for (const auto& s : in_order) {
    const auto found = help.text.find(s, at);
    ASSERT_NE(found, std::string::npos) << s;
    at = found;
  }
  // "help <command>" and "<command> --help" give that command's help: runs lists add with its
  // description, login's help leaves out --origin, and daemon's help shows replace but not serve,
  // even though daemon itself is hidden at the top level.
  EXPECT_NE(parse_exit("help runs").text.find("add     Add and index a folder containing run.json manifests"),
            std::string::npos);
  EXPECT_EQ(parse_exit("login --help").text.find("--origin"), std::string::npos);
  EXPECT_NE(parse_exit("daemon --help").text.find("replace"), std::string::npos);
  EXPECT_EQ(parse_exit("daemon --help").text.find("serve"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::cli::commands
