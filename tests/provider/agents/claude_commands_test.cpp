/*
 * Tests the commands ClaudeAgent builds (program, arguments, working directory and environment)
 * for start, continue_session and structured_start, with and without a sandbox layout. Before each
 * test, the fixture sets or clears the token and config variables through ScopedEnv and writes
 * session id sess-1 into the agent folder, so every expected list can carry it. Expected arguments
 * come from a host base list, whose paths lie under the agent folder, and a guest base list, whose
 * paths are fixed paths inside the sandbox; cat joins lists. The later tests cover when a
 * structured start resumes and what sandbox requirements are reported for an unsandboxed context.
 */
#include "agent_fixture.hpp"
#include "provider/claude/claude_agent.hpp"
#include "provider/common/manifest.hpp"
#include "test_support/expect_error.hpp"
#include "vocabulary/provider_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace zorvane::provider::claude {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using zorvane::test::expect_error;

// Arguments expected at the end of every structured_start command.
const Args kStream = {"--output-format",          "stream-json", "--verbose",
                      "--input-format",           "stream-json", "--include-partial-messages",
                      "--permission-prompt-tool", "stdio"};

// Takes the first list by value so it can be extended and returned without changing the caller's
// list.
Args cat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ClaudeCommands : public testing::Test {
 protected:
  void SetUp() override {
    // ScopedEnv restores these when the fixture ends. The inherited token is later expected at the
    // front of the sandboxed command's environment.
    env_.unset("ANTHROPIC_OAUTH_TOKEN").set("CLAUDE_CODE_OAUTH_TOKEN", "inherited").unset("CLAUDE_CONFIG_DIR");
    write_session_id(folder_.context(), "claude", "sess-1");
  }
  test::AgentFolder folder_;
  zorvane::test::ScopedEnv env_;
};

TEST_F(ClaudeCommands, EveryFormWithAndWithoutSandbox) {
  const fs::path root = folder_.root();
  AgentContext plain = folder_.context();
  plain.settings.extra_args = {"--x"};
  AgentContext boxed = folder_.sandboxed("claude");
  // with_claude_plugin provides the /plugin directory that the guest base list passes to
  // --plugin-dir.
  boxed.sandbox = std::move(*boxed.sandbox).with_claude_plugin();
  boxed.settings.extra_args = {"--x"};
  const Args host_base = {"--plugin-dir",
                          (root / "runtime" / "claude-plugin").string(),
                          "--append-system-prompt-file",
                          (root / "runtime" / "system_prompt.md").string(),
                          "--permission-mode",
                          "auto",
                          "--model",
                          "model-x",
                          "--x"};
  // Compared with the host list, paths are guest paths, and the list adds the sandbox settings
  // file and disallows two web tools.
  const Args guest_base = {"--plugin-dir",
                           "/plugin",
                           "--append-system-prompt-file",
                           "/tmp/system_prompt.md",
                           "--permission-mode",
                           "auto",
                           "--model",
                           "model-x",
                           "--settings",
                           "/runtime/claude_sandbox_settings.json",
                           "--disallowedTools",
                           "WebFetch,WebSearch",
                           "--x"};
  // A true second argument puts --bare before the base arguments. A blank third argument drops
  // --disallowedTools and its value, as the blank tools case shows.
  const ClaudeAgent agent("/usr/bin/claude");
  const ClaudeAgent bare("/usr/bin/claude", true);
  const ClaudeAgent blank_tools("/usr/bin/claude", false, std::string("  "));
  struct Case {
    const char* name;
    vocabulary::ProviderCommand command;
    fs::path program;
    Args args;
    fs::path cwd;
  };
  // Starts end with --session-id and the initial prompt, and continuations end with --resume. The
  // continue case keeps the prompt's surrounding spaces intact.
  const std::vector<Case> cases = {
      {"start", agent.start(plain), "/usr/bin/claude", cat(host_base, {"--session-id", "sess-1", "start here"}),
       root / "workspace"},
      {"start sandboxed", agent.start(boxed), "/sandbox-bin/claude",
       cat(guest_base, {"--session-id", "sess-1", "start here"}), "/workspace"},
      {"continue", agent.continue_session(plain, "  more  "), "/usr/bin/claude",
       cat(host_base, {"--resume", "sess-1", "  more  "}), root / "workspace"},
      {"bare first", bare.continue_session(plain, "p"), "/usr/bin/claude",
       cat(cat({"--bare"}, host_base), {"--resume", "sess-1", "p"}), root / "workspace"},
      {"blank tools", blank_tools.start(boxed), "/sandbox-bin/claude",
       cat({"--plugin-dir", "/plugin", "--append-system-prompt-file", "/tmp/system_prompt.md", "--permission-mode",
            "auto", "--model", "model-x", "--settings", "/runtime/claude_sandbox_settings.json", "--x"},
           {"--session-id", "sess-1", "start here"}),
       "/workspace"},
      {"structured full", *agent.structured_start(plain), "/usr/bin/claude",
       cat(cat(host_base, {"--session-id", "sess-1"}), kStream), root / "workspace"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.command.program, c.program) << c.name;
    EXPECT_EQ(c.command.args, c.args) << c.name;
    EXPECT_EQ(c.command.cwd, c.cwd) << c.name;
  }
  // Order: the inherited token, then directories given as guest paths, then the loop flag and cap,
  // and the auto-continue prompt last.
  EXPECT_EQ(agent.start(boxed).env, (EnvPairs{{"CLAUDE_CODE_OAUTH_TOKEN", "inherited"},
                                              {"ZORVANE_CLAUDE_AGENT_DIR", "/workspace"},
                                              {"ZORVANE_CLAUDE_LOG_DIR", "/logs"},
                                              {"ZORVANE_CLAUDE_METADATA_FILE", "/runtime/hook_session.env"},
                                              {"ZORVANE_CLAUDE_RUNTIME_DIR", "/runtime"},
                                              {"ZORVANE_CLAUDE_AUTO_LOOP", "1"},
                                              {"CLAUDE_CODE_STOP_HOOK_BLOCK_CAP", "1000000"},
                                              {"CLAUDE_AUTO_LOOP_MESSAGE", "keep going"}}));

  // The reduced structured form: no plugin, prompt, model or loop.
  AgentContext structured = plain;
  // With structured set, the bare agent keeps only the permission mode from the base list. The
  // extra env entries come first, the empty token among them, followed by the checkpointing flag.
  structured.settings.structured = true;
  structured.settings.extra_env = {{"CLAUDE_AUTO_LOOP_MESSAGE", "mine"}, {"CLAUDE_CODE_OAUTH_TOKEN", ""}};
  const vocabulary::ProviderCommand reduced = *bare.structured_start(structured);
  EXPECT_EQ(reduced.args, cat({"--permission-mode", "auto", "--session-id", "sess-1"}, kStream));
  EXPECT_EQ(reduced.env, (EnvPairs{{"CLAUDE_AUTO_LOOP_MESSAGE", "mine"},
                                   {"CLAUDE_CODE_OAUTH_TOKEN", ""},
                                   {"CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING", "true"}}));
  // An extra CLAUDE_AUTO_LOOP_MESSAGE comes first, the prompt's last.
  plain.settings.extra_env = {{"CLAUDE_AUTO_LOOP_MESSAGE", "mine"}};
  const EnvPairs env = agent.start(plain).env;
  // Both entries survive: the extra one comes before the agent's own entries, and the agent's
  // duplicate with the prompt text comes last.
  EXPECT_EQ(env.front(), (std::pair<std::string, std::string>{"CLAUDE_AUTO_LOOP_MESSAGE", "mine"}));
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"CLAUDE_AUTO_LOOP_MESSAGE", "keep going"}));

  // A prompt that is only spaces is rejected, even though spaces around a non-blank prompt are
  // kept.
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { agent.continue_session(plain, "  "); }),
            "invalid agent config: prompt is required");
}

// Resume when the hook file names an existing transcript, or a project folder holds one.
TEST_F(ClaudeCommands, StructuredResumeByHookFileOrProjectsScan) {
  const fs::path root = folder_.root();
  const ClaudeAgent agent;
  AgentContext context = folder_.context();
  // Reports whether structured_start put --resume among the arguments; with no hook file and no
  // transcript it does not.
  const auto resumes = [&](const AgentContext& c) {
    const Args args = agent.structured_start(c)->args;
    return std::find(args.begin(), args.end(), "--resume") != args.end();
  };
  EXPECT_FALSE(resumes(context));
  const fs::path transcript = root / "claude-home" / "t with space.jsonl";
  zorvane::test::write_file(transcript, "{}\n");
  // bash printf %q escapes the space; the reader undoes it.
  zorvane::test::write_file(root / "runtime" / "hook_session.env",
                            "SESSION_ID=sess-1\nTRANSCRIPT_PATH=\nTRANSCRIPT_PATH=" + (root / "claude-home").string() +
                                "/t\\ with\\ space.jsonl\n");
  // The empty TRANSCRIPT_PATH line is skipped, and the next one, with its escaped spaces undone,
  // names the existing transcript.
  EXPECT_TRUE(resumes(context));
  // The first non-blank path decides; a later one is not consulted.
  zorvane::test::write_file(root / "runtime" / "hook_session.env",
                            "TRANSCRIPT_PATH=/missing.jsonl\nTRANSCRIPT_PATH=" + transcript.string() + "\n");
  // The first non-blank line names a file that is not there, so the start does not resume even
  // though the second line is valid.
  EXPECT_FALSE(resumes(context));
  // The projects scan, in the user's home (where Claude without CLAUDE_CONFIG_DIR writes, so a
  // stopped session started again resumes) and in the agent's own home.
  env_.set("HOME", (root / "user").string());
  zorvane::test::write_file(root / "user" / ".claude" / "projects" / "-w" / "sess-1.jsonl", "{}\n");
  // The hook file still names a missing transcript, so the project file found by the scan alone
  // causes the resume.
  EXPECT_TRUE(resumes(context));
  fs::remove_all(root / "user");
  EXPECT_FALSE(resumes(context));
  zorvane::test::write_file(root / "home" / ".claude" / "projects" / "-w" / "sess-1.jsonl", "{}\n");
  // With the user's copy gone, the same file under the agent's home works just as well.
  EXPECT_TRUE(resumes(context));

  // Sandboxed: only a regular file inside the sandbox home's projects counts.
  AgentContext boxed = folder_.sandboxed("claude");
  const fs::path projects = root / "sandbox-home" / ".claude" / "projects";
  fs::create_directories(projects / "-workspace");
  zorvane::test::write_file(root / "runtime" / "hook_session.env",
                            "TRANSCRIPT_PATH=/home/agent/../../claude-home/t\\ with\\ space.jsonl\n");
  // Sandboxed, neither the hook path, which climbs out through .., nor the earlier project file in
  // the agent's home counts.
  EXPECT_FALSE(resumes(boxed));
  fs::create_symlink(transcript, projects / "-workspace" / "sess-1.jsonl");
  // A symbolic link in the sandbox projects folder does not count, even though its target exists.
  EXPECT_FALSE(resumes(boxed));
  fs::remove(projects / "-workspace" / "sess-1.jsonl");
  zorvane::test::write_file(projects / "-workspace" / "sess-1.jsonl", "{}\n");
  EXPECT_TRUE(resumes(boxed));
  // A planted link at the hook file counts as no file.
  fs::remove(root / "runtime" / "hook_session.env");
  fs::create_symlink(root / "elsewhere.env", root / "runtime" / "hook_session.env");
  // The hook file link is ignored, and the regular project file still makes the start resume.
  EXPECT_TRUE(resumes(boxed));
}

TEST_F(ClaudeCommands, SandboxRequirements) {
  const fs::path root = folder_.root();
  const SandboxRequirements needs = ClaudeAgent("/b/claude").sandbox_requirements(folder_.context());
  EXPECT_EQ(needs.read_paths,
            (std::vector<fs::path>{root / "runtime/system_prompt.md", root / "runtime/claude-plugin", "/b/claude"}));
  EXPECT_EQ(needs.write_paths.back(), root / "logs");
  // Logs is the last write path, and exactly nine environment names are required.
  EXPECT_EQ(needs.env_names.size(), 9u);
  EXPECT_FALSE(needs.sandboxed);
}

}  // namespace
}  // namespace zorvane::provider::claude
