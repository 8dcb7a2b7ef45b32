/*
 * Unit tests of the Codex provider's pure pieces, each on a fresh AgentFolder whose context fixes
 * the model as model-x. They check the program and arguments that start and continue_session build
 * for the plain context and for sandboxed layouts, the permission-to-approval map, and the order
 * of environment entries. Further tests cover locating a package root behind a codex binary, the
 * generated config.toml and hook-trust edits, reading the stop hook's trust from an app server
 * reply, and choosing and copying the session file named in history.jsonl.
 */
#include "agent_fixture.hpp"
#include "provider/codex/codex_agent.hpp"
#include "provider/codex/home.hpp"
#include "provider/common/manifest.hpp"
#include "test_support/expect_error.hpp"
#include "vocabulary/provider_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace zorvane::provider::codex {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using nlohmann::json;
using zorvane::test::expect_error;
using zorvane::test::read_file;
using zorvane::test::write_file;

TEST(CodexCommands, FiveProgramRowsAndThePermissionMap) {
  test::AgentFolder folder;
  const fs::path root = folder.root();
  // c-1 in the manifest is the id that continue_session later resumes.
  write_session_id(folder.context(), "codex", "c-1");
  const CodexAgent agent("/usr/local/bin/codex");
  // layout builds a sandboxed context, optionally with a package root for the codex binary and a
  // node root, and always with the extra argument --e.
  const auto layout = [&](bool node, bool package) {
    AgentContext context = folder.sandboxed("codex");
    if (package) {
      // The with_ builders take the sandbox as an rvalue, and their result replaces it in the
      // context.
      context.sandbox = std::move(*context.sandbox).with_codex_binary_root("/opt/lib", "/node_modules/.bin/codex");
    }
    if (node) context.sandbox = std::move(*context.sandbox).with_node_root("/opt/node");
    context.settings.extra_args = {"--e"};
    return context;
  };
  AgentContext plain = folder.context();
  plain.settings.extra_args = {"--e"};
  // Shared by every sandboxed row: the guest workspace /workspace, and a single bypass flag in
  // place of the plain row's -s danger-full-access -a auto.
  const Args tail = {
      "--no-alt-screen", "-C", "/workspace", "-m", "model-x", "--dangerously-bypass-approvals-and-sandbox", "--e"};
  struct Row {
    const char* name;
    AgentContext context;
    fs::path program;
    Args args;
  };
  // The rows trace how the program is chosen: a package root swaps /sandbox-bin for /sandbox-codex
  // plus the path below that root, and a node root makes /sandbox-node/bin/node the program with
  // the codex path moved to the first argument; the prompt always comes last.
  const std::vector<Row> rows = {
      {"no layout",
       plain,
       "/usr/local/bin/codex",
       {"--no-alt-screen", "-C", (root / "workspace").string(), "-m", "model-x", "-s", "danger-full-access", "-a",
        "auto", "--e", "start here"}},
      {"layout", layout(false, false), "/sandbox-bin/codex",
       [&] {
         Args a = tail;
         a.push_back("start here");
         return a;
       }()},
      {"package", layout(false, true), "/sandbox-codex/node_modules/.bin/codex",
       [&] {
         Args a = tail;
         a.push_back("start here");
         return a;
       }()},
      {"node", layout(true, false), "/sandbox-node/bin/node",
       [&] {
         Args a = {"/sandbox-bin/codex"};
         a.insert(a.end(), tail.begin(), tail.end());
         a.push_back("start here");
         return a;
       }()},
      {"node and package", layout(true, true), "/sandbox-node/bin/node",
       [&] {
         Args a = {"/sandbox-codex/node_modules/.bin/codex"};
         a.insert(a.end(), tail.begin(), tail.end());
         a.push_back("start here");
         return a;
       }()},
  };
  for (const Row& row : rows) {
    const vocabulary::ProviderCommand command = agent.start(row.context);
    EXPECT_EQ(command.program, row.program) << row.name;
    EXPECT_EQ(command.args, row.args) << row.name;
  }
  const vocabulary::ProviderCommand resumed = agent.continue_session(layout(true, false), "more");
  // Resuming keeps the node layout: the codex path, then resume, and at the end --e, the session
  // id c-1 from the manifest and the new prompt.
  EXPECT_EQ(Args(resumed.args.begin(), resumed.args.begin() + 2), (Args{"/sandbox-bin/codex", "resume"}));
  EXPECT_EQ(Args(resumed.args.end() - 3, resumed.args.end()), (Args{"--e", "c-1", "more"}));
  EXPECT_EQ(agent.continue_session(plain, "p").args.front(), "resume");
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { agent.continue_session(plain, " "); }),
            "invalid agent config: prompt is required");

  // Only the listed modes are mapped; any other value, including Never with a capital and the
  // empty string, passes through unchanged.
  for (const auto& [mode, approval] : std::vector<std::pair<std::string, std::string>>{{"never", "never"},
                                                                                       {"bypass", "never"},
                                                                                       {"bypassPermissions", "never"},
                                                                                       {"default", "on-request"},
                                                                                       {"acceptEdits", "on-request"},
                                                                                       {"plan", "plan"},
                                                                                       {"Never", "Never"},
                                                                                       {"", ""}}) {
    EXPECT_EQ(codex_approval(mode), approval) << mode;
  }
  plain.settings.extra_env = {{"HOME", "/mine"}};
  const vocabulary::ProviderCommand env = agent.start(plain);
  // extra_env entries come first, then the agent's own HOME and variables, so a HOME supplied by
  // the user appears before the agent's.
  EXPECT_EQ(env.env, (EnvPairs{{"HOME", "/mine"},
                               {"HOME", (root / "home").string()},
                               {"ZORVANE_CODEX_RUNTIME_DIR", (root / "runtime").string()},
                               {"ZORVANE_CODEX_LOG_DIR", (root / "logs").string()},
                               {"ZORVANE_CODEX_AUTO_LOOP", "1"},
                               {"CODEX_AUTO_LOOP_MESSAGE", "keep going"}}));
  // In a sandbox the agent's HOME is the guest path /home/agent.
  EXPECT_EQ(agent.start(layout(false, false)).env[0], (std::pair<std::string, std::string>{"HOME", "/home/agent"}));
}

// A link in node_modules/.bin is followed to the package script and split into the folder above
// node_modules and the remainder; a plain file there keeps /node_modules/.bin/codex, and a binary
// outside node_modules or a missing one gives no root.
TEST(CodexCommands, PackageRoots) {
  test::AgentFolder folder;
  const fs::path root = folder.root();
  write_file(root / "lib/node_modules/@openai/codex/bin/codex.js", "#!/bin/sh\n");
  fs::create_directories(root / "lib/node_modules/.bin");
  fs::create_symlink("../@openai/codex/bin/codex.js", root / "lib/node_modules/.bin/codex");
  EXPECT_EQ(codex_bind_root_for_bin(root / "lib/node_modules/.bin/codex"),
            (std::pair<std::string, std::string>{(root / "lib").string(), "/node_modules/@openai/codex/bin/codex.js"}));
  write_file(root / "other/node_modules/.bin/codex", "x");
  EXPECT_EQ(codex_bind_root_for_bin(root / "other/node_modules/.bin/codex")->second, "/node_modules/.bin/codex");
  write_file(root / "bin/codex", "x");
  EXPECT_EQ(codex_bind_root_for_bin(root / "bin/codex"), std::nullopt);
  EXPECT_EQ(codex_bind_root_for_bin(root / "missing"), std::nullopt);
  const sandbox::SandboxLayout layout =
      CodexAgent().configure_sandbox_layout(*folder.sandboxed("codex").sandbox, root / "lib/node_modules/.bin/codex");
  EXPECT_EQ(layout.unset_env, (std::vector<std::string>{"CODEX_HOME"}));
  EXPECT_EQ(layout.binary_host_root, root / "lib");
}

// The plain config has empty instructions, the hooks feature, and a trusted project keyed by the
// JSON-quoted host workspace path.
TEST(CodexHome, ConfigTomlAndTrustSections) {
  test::AgentFolder folder;
  AgentContext plain = folder.context();
  EXPECT_EQ(codex_config_toml(plain), "developer_instructions = \"\"\n[features]\nhooks = true\n\n\n[projects." +
                                          json((folder.root() / "workspace").string()).dump() +
                                          "]\ntrust_level = \"trusted\"\n");
  write_file(folder.root() / "runtime" / "system_prompt.md", "be \"good\"\nalways");
  // The prompt file's quotes and newline turn into backslash escapes inside
  // developer_instructions, and a sandboxed project is keyed by /workspace.
  AgentContext boxed = folder.sandboxed("codex");
  EXPECT_EQ(codex_config_toml(boxed),
            "developer_instructions = \"be \\\"good\\\"\\nalways\"\n[features]\nhooks = "
            "true\n\n\n[projects.\"/workspace\"]\ntrust_level = \"trusted\"\n");
  boxed.settings.extra_env = {{"ZORVANE_WORLD_HTTP_PROXY_PORT", "4100"}};
  const std::string with_proxy = codex_config_toml(boxed);
  EXPECT_NE(with_proxy.find("\ndefault_permissions = \"workspace\"\n\n[sandbox_workspace_write]\n"), std::string::npos);
  EXPECT_NE(with_proxy.find("proxy_url = \"http://127.0.0.1:4100\"\n"), std::string::npos);
  EXPECT_NE(
      with_proxy.find("\"world\" = \"allow\"\n\n\n[features]\nhooks = true\nnetwork_proxy = true\n\n\n[projects."),
      std::string::npos);
  // A planted link at the prompt file is not read into the configuration.
  fs::remove(folder.root() / "runtime" / "system_prompt.md");
  write_file(folder.root() / "secret", "user secret");
  fs::create_symlink(folder.root() / "secret", folder.root() / "runtime" / "system_prompt.md");
  EXPECT_EQ(codex_config_toml(plain).find("user secret"), std::string::npos);

  // Into empty text the entry goes alone, and trailing blank or space-only lines collapse to one
  // blank line before it; an existing entry for the key is rewritten with only the new hash,
  // dropping its other keys such as x = 2 but keeping later sections.
  EXPECT_EQ(set_hook_trust("", "k", "h"), "[hooks.state.\"k\"]\ntrusted_hash = \"h\"\n");
  EXPECT_EQ(set_hook_trust("a = 1\n\n  \n", "k", "h"), "a = 1\n\n[hooks.state.\"k\"]\ntrusted_hash = \"h\"\n");
  EXPECT_EQ(
      set_hook_trust("a = 1\n\n[hooks.state.\"k\"]\ntrusted_hash = \"old\"\nx = 2\n\n[later]\nb = 3\n", "k", "new"),
      "a = 1\n\n[hooks.state.\"k\"]\ntrusted_hash = \"new\"\n\n[later]\nb = 3");
  EXPECT_EQ(set_hook_trust("[hooks.state.\"k\"]\ntrusted_hash = \"old\"\n", "k", "new"),
            "[hooks.state.\"k\"]\ntrusted_hash = \"new\"\n");

  // The stop entry is found by an eventName of exactly stop, skipping other events; a capitalised
  // Stop or an empty list gives nothing.
  EXPECT_EQ(parse_codex_stop_hook_trust(
                json::parse(R"({"result":{"data":[{"hooks":[{"eventName":"start","key":"s","currentHash":"1"},)"
                            R"({"eventName":"stop","key":"k","currentHash":"h"}]}]}})")),
            (std::pair<std::string, std::string>{"k", "h"}));
  EXPECT_EQ(parse_codex_stop_hook_trust(json::parse(R"({"result":{"data":[{"hooks":[{"eventName":"Stop"}]}]}})")),
            std::nullopt);
  EXPECT_EQ(parse_codex_stop_hook_trust(json::parse(R"({"result":{"data":[]}})")), std::nullopt);
}

TEST(CodexTranscripts, LatestSessionFileOfTheLastId) {
  test::AgentFolder folder;
  const fs::path root = folder.root();
  const AgentContext context = folder.context();
  const CodexAgent agent;
  // A missing history file is not an error.
  EXPECT_NO_THROW(agent.collect_transcripts(context));
  // Malformed lines, a blank id and a line without session_id are skipped, leaving abc; of its two
  // rollout files, the one under 2025/02 is copied.
  write_file(root / "home/.codex/history.jsonl",
             "{\"session_id\":\"abc\"}\nnot json\n{\"session_id\":\"  \"}\n{\"other\":1}\n");
  write_file(root / "session/codex/sessions/2025/01/rollout-abc.jsonl", "jan\n");
  write_file(root / "session/codex/sessions/2025/02/rollout-abc.jsonl", "feb\n");
  // A link loop below the sessions folder ends.
  fs::create_directory_symlink(root / "session/codex/sessions", root / "session/codex/sessions/2025/loop");
  agent.collect_transcripts(context);
  EXPECT_EQ(read_session_id(context), "abc");
  EXPECT_EQ(read_file(root / "transcripts/abc.jsonl"), "feb\n");

  write_file(root / "home/.codex/history.jsonl", "{\"session_id\":\"../x\"}\n");
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { agent.collect_transcripts(context); }),
            "invalid agent config: provider session id must be a single path component");

  // A session file reached through a link out of the session folder is not copied.
  write_file(root / "home/.codex/history.jsonl", "{\"session_id\":\"zzz\"}\n");
  write_file(root / "outside/rollout-zzz.jsonl", "user file\n");
  fs::create_directory_symlink(root / "outside", root / "session/codex/sessions/2025/out");
  agent.collect_transcripts(context);
  EXPECT_FALSE(fs::exists(root / "transcripts/zzz.jsonl"));
}

}  // namespace
}  // namespace zorvane::provider::codex
