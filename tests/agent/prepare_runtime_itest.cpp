// The structured preparation against the stand-in programs: the command a session worker is
// given, what a structured agent leaves out, and the transcript refresh.

#include "agent/prepare_runtime.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/stand_in_programs.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zorvane::agent {
namespace {

namespace fs = std::filesystem;

class PrepareRuntime : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : stand_ins_.env()) env_.set(name, value);
    env_.set("HOME", (temp_.path() / "user").string())
        .set("CLAUDE_CODE_OAUTH_TOKEN", "token-for-tests")
        .unset("CLAUDE_CONFIG_DIR")
        .unset("STANDIN_MODE");
    fs::create_directories(temp_.path() / "project");
  }

  AgentStartOptions options(const std::string& provider) const {
    AgentStartOptions options;
    options.provider = provider;
    options.name = "session";
    options.dir = temp_.path() / "run" / "agents" / provider;
    options.workspace_dir = temp_.path() / "project";
    options.binary = (stand_ins_.bin() / provider).string();
    options.install = vocabulary::InstallPolicy::Never;
    return options;
  }

  zorvane::test::TempDir temp_;
  zorvane::test::StandInPrograms stand_ins_{{"claude", "codex"}};
  zorvane::test::ScopedEnv env_;
};

TEST_F(PrepareRuntime, TheSessionPreparationGivesClaudesStructuredCommand) {
  SessionPreparation preparation;
  const fs::path agent_dir = temp_.path() / "run" / "agents" / "claude";
  env_.set("PATH", stand_ins_.path());
  const auto prepared =
      preparation.prepare({"claude", "session", agent_dir, temp_.path() / "project", temp_.path() / "run" / "run.json",
                           std::nullopt, vocabulary::InstallPolicy::Never});

  const std::vector<std::string>& args = prepared.command.args;
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"--permission-mode", "auto", "--session-id"}));
  EXPECT_NE(std::find(args.begin(), args.end(), "stream-json"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), "--bare"), args.end());
  EXPECT_EQ(prepared.command.cwd, temp_.path() / "project");
  EXPECT_EQ(prepared.agent_dir, agent_dir);
  EXPECT_EQ(prepared.workspace_dir, temp_.path() / "project");
  EXPECT_EQ(prepared.runtime_dir, agent_dir / "runtime");
  EXPECT_EQ(prepared.manifest_file, agent_dir / "manifest.json");
  EXPECT_EQ(prepared.provider_home_dir, agent_dir / "home");
  EXPECT_FALSE(prepared.record_workspace);
  // A structured agent has no prompt file and no auto-continue hooks.
  EXPECT_FALSE(fs::exists(agent_dir / "runtime" / "system_prompt.md"));
  EXPECT_FALSE(fs::exists(agent_dir / "runtime" / "claude-plugin"));
  // The provider resolution is still written, though the prompt file and the hooks plugin are not.
  EXPECT_TRUE(fs::exists(agent_dir / "provider_resolution.json"));
}

// Codex is refused as a structured session only after its preparation has run, which the
// provider_resolution.json left in its folder shows.
TEST_F(PrepareRuntime, AProviderWithoutStructuredSessionsIsRefusedAfterItsPreparation) {
  AgentStartOptions codex = options("codex");
  codex.structured = true;
  EXPECT_EQ(zorvane::test::expect_error<util::Error>([&] { prepare_agent_runtime(codex); }),
            "codex does not support structured sessions");
  EXPECT_TRUE(fs::exists(temp_.path() / "run" / "agents" / "codex" / "provider_resolution.json"));
}

// Without runtime/active.json the refresh reports the agent inactive but still creates
// runtime/transcripts. Once active.json exists it reports it active, and an unknown kind throws.
TEST_F(PrepareRuntime, TheRefreshTellsWhetherATerminalAgentIsStillActive) {
  const fs::path agent_dir = temp_.path() / "agent";
  EXPECT_FALSE(refresh_agent_transcripts("claude", std::nullopt, agent_dir, false, false));
  EXPECT_TRUE(fs::is_directory(agent_dir / "runtime" / "transcripts"));
  std::ofstream(agent_dir / "runtime" / "active.json") << "{}";
  EXPECT_TRUE(refresh_agent_transcripts("claude", std::nullopt, agent_dir, false, false));
  EXPECT_EQ(zorvane::test::expect_error<util::Error>(
                [&] { refresh_agent_transcripts("gemini", std::nullopt, agent_dir, false, false); }),
            "unknown agent kind 'gemini'");
}

}  // namespace
}  // namespace zorvane::agent
