// The command file: its shell line, where secrets go, and the lines it appends when bash runs it.

#include "agent/command_file.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace zorvane::agent {
namespace {

namespace fs = std::filesystem;

// Masking with 07777 keeps the permission bits together with the setuid, setgid and sticky bits,
// dropping the file type. A failed stat is recorded as a test failure, and the returned value is
// then meaningless.
mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Names that look secret (TOKEN, key, Password or SESSION_ID in any case) never reach the line;
// each gets a `: "${NAME:?set NAME}"` guard so the shell stops when it is unset. Only the public
// pairs go through `env`, and every word is single-quoted, with "it's" becoming 'it'\''s' and the
// empty argument ''.
TEST(CommandLine, QuotesEveryWordAndKeepsSecretLikeValuesOut) {
  vocabulary::ProviderCommand command;
  command.program = "/bin/agent";
  command.args = {"it's", ""};
  command.cwd = "/work space";
  command.env = {{"GITHUB_TOKEN", "ghp-secret"}, {"api_key", "k"},          {"PATH", "/bin"},
                 {"Db_Password", "p"},           {"WORLD_SESSION_ID", "s"}, {"LANG", "C"}};
  EXPECT_EQ(command_spec_to_shell(command),
            "cd '/work space' && : \"${GITHUB_TOKEN:?set GITHUB_TOKEN}\" && : \"${api_key:?set api_key}\" && "
            ": \"${Db_Password:?set Db_Password}\" && : \"${WORLD_SESSION_ID:?set WORLD_SESSION_ID}\" && "
            "env PATH='/bin' LANG='C' '/bin/agent' 'it'\\''s' ''");
  // The public pairs keep the order they had in the environment list.
  EXPECT_EQ(public_pairs(command.env), (EnvPairs{{"PATH", "/bin"}, {"LANG", "C"}}));
  command.env = {{"MY_TOKEN", "t"}};
  // With no public pair left, the `env` prefix is dropped, while the guard for the secret stays.
  EXPECT_EQ(command_spec_to_shell(command),
            "cd '/work space' && : \"${MY_TOKEN:?set MY_TOKEN}\" && "
            "'/bin/agent' 'it'\\''s' ''");
  command.env.clear();
  EXPECT_EQ(command_spec_to_shell(command), "cd '/work space' && '/bin/agent' 'it'\\''s' ''");
}

class CommandFile : public testing::Test {
 protected:
  ProcessEventContext context(const std::string& name, const fs::path& agent_dir) const {
    return {name,
            "claude",
            agent_dir,
            agent_dir / "events.jsonl",
            agent_dir / "logs" / "agent.log",
            agent_dir / "runtime" / "start.sh",
            multiplexer::TmuxTarget{"zorvane-claude-a", "a", std::nullopt}};
  }
  std::vector<nlohmann::json> events(const fs::path& agent_dir) const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(test::read_file(agent_dir / "events.jsonl"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  int run(const fs::path& script, const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    util::Command bash("bash");
    bash.arg(script.string());
    for (const auto& [name, value] : env) bash.env(name, value);
    // Returns -1 when there is no exit code, as when the process died from a signal.
    return bash.output().status.code().value_or(-1);
  }

  test::TempDir dir;
};

TEST_F(CommandFile, SecretsLiveInAPrivateEnvFileTheScriptReadsAndThatIsRemovedWhenNoneRemain) {
  const fs::path agent_dir = dir / "agent";
  fs::create_directories(agent_dir / "runtime");
  const ProcessEventContext ctx = context("a", agent_dir);
  const EnvPairs env = {{"MY_TOKEN", "tok 'en'"}, {"PLAIN", "p"}, {"A_SESSION_ID", "sess-9"}};
  // An env first on PATH that notes its arguments: what `ps` would show while it runs.
  const fs::path bin = dir / "bin";
  // This fake env is put first on PATH. It writes each argument it receives to env-args and then
  // runs the real env, so the test sees the arguments a process listing would show.
  test::write_file(bin / "env", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir / "env-args").string() +
                                    "'\nexec /usr/bin/env \"$@\"\n");
  fs::permissions(bin / "env", fs::perms::owner_all);
  const std::string path = bin.string() + ":/usr/bin:/bin";
  vocabulary::ProviderCommand command{"printenv", {"MY_TOKEN", "A_SESSION_ID", "PLAIN"}, env, dir.path()};
  const std::string line = command_spec_to_shell(command) + " > " + (dir / "seen").string();
  write_agent_command_file(ctx.command_file, line, ctx, env);
  // The command file is 0700 and its env file is 0600, so only the owner can read the secrets.
  EXPECT_EQ(mode_of(ctx.command_file), 0700u);
  EXPECT_EQ(mode_of(command_env_file(ctx.command_file)), 0600u);
  EXPECT_EQ(test::read_file(ctx.command_file).find("tok"), std::string::npos);
  EXPECT_EQ(test::read_file(ctx.command_file).find("sess-9"), std::string::npos);
  // Only PATH is passed, so the secrets can reach printenv only through the env file.
  EXPECT_EQ(run(ctx.command_file, {{"PATH", path}}), 0);
  EXPECT_EQ(test::read_file(dir / "seen"), "tok 'en'\nsess-9\np\n")
      << "the secrets reach the agent from the file alone";
  const std::string args = test::read_file(dir / "env-args");
  EXPECT_NE(args.find("PLAIN=p\n"), std::string::npos) << args;
  EXPECT_EQ(args.find("tok"), std::string::npos) << args;
  EXPECT_EQ(args.find("sess-9"), std::string::npos) << args;

  // Without its file a secret the command needs stops the script before the agent starts.
  write_agent_command_file(ctx.command_file, line, ctx, {{"PLAIN", "p"}});
  EXPECT_FALSE(fs::exists(command_env_file(ctx.command_file)));
  fs::remove(dir / "seen");
  EXPECT_EQ(run(ctx.command_file), 1);
  EXPECT_FALSE(fs::exists(dir / "seen"));

  // A NUL in the agent name cannot be written into the file, so the write is refused with an
  // IoError.
  EXPECT_EQ(test::expect_error<util::IoError>([&] {
              write_agent_command_file(ctx.command_file, line, context(std::string("a\0b", 3), agent_dir), {});
            }),
            "a value holds a NUL byte");
}

// Control bytes, an escape sequence, a tab, quotes, backslashes and a newline in the name and
// folder must still yield one valid JSON object per line: "running" with a null exit code, then
// "exited" with code 1.
TEST_F(CommandFile, EveryProcessLineIsJsonEvenWithControlCharactersInNameAndFolder) {
  const fs::path agent_dir = dir / "ag\x01\x1b[31m\tent\"\\";
  fs::create_directories(agent_dir / "runtime");
  const ProcessEventContext ctx = context("na\x02me\n'x'", agent_dir);
  write_agent_command_file(ctx.command_file, "cd / && 'false'", ctx, {});
  EXPECT_EQ(run(ctx.command_file), 1);
  const std::vector<nlohmann::json> lines = events(agent_dir);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["status"], "running");
  EXPECT_EQ(lines[0]["exit_code"], nullptr);
  EXPECT_EQ(lines[1]["status"], "exited");
  EXPECT_EQ(lines[1]["exit_code"], 1);
  EXPECT_EQ(lines[1]["error"], "agent command exited with status 1");
  for (const nlohmann::json& line : lines) {
    EXPECT_EQ(line["operation"], "agent.process");
    EXPECT_EQ(line["agent_name"], ctx.agent_name);
    EXPECT_EQ(line["agent_dir"], agent_dir.string());
    // Each line carries the target as a structured "terminal" object, and also the derived
    // tmux_session and attach command.
    EXPECT_EQ(line["terminal"],
              nlohmann::json::parse(R"({"multiplexer":"tmux","session":"zorvane-claude-a","window":"a"})"));
    EXPECT_EQ(line["tmux_session"], "zorvane-claude-a");
    EXPECT_EQ(line["attach_command"], "tmux attach -t zorvane-claude-a");
  }
  // The failure also goes into the agent's log, marked with the [zorvane] prefix.
  EXPECT_NE(test::read_file(agent_dir / "logs" / "agent.log").find("[zorvane] agent command exited with status 1\n"),
            std::string::npos);
}

// A send's secrets must not replace those the running start's script reads again on a respawn.
TEST(CommandEnvFile, EachCommandFileHasItsOwnEnvFile) {
  // The env file sits beside its command file with the .env extension, so start.sh and send.sh
  // each read their own secrets.
  EXPECT_EQ(command_env_file("/a/runtime/start.sh"), fs::path("/a/runtime/start.env"));
  EXPECT_EQ(command_env_file("/a/runtime/send.sh"), fs::path("/a/runtime/send.env"));
}

}  // namespace
}  // namespace zorvane::agent
