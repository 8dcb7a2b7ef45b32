/*
 * Tests KimiAgent against a temporary agent folder from test::AgentFolder: the commands it builds
 * plain and sandboxed, the home, config and hook it writes for auto-continue, and how it copies
 * the newest session's transcript. Each test changes the context or writes files step by step, so
 * later expectations depend on what earlier steps left behind.
 */
#include "agent_fixture.hpp"
#include "provider/common/manifest.hpp"
#include "provider/kimi/kimi_agent.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/expect_error.hpp"
#include "vocabulary/provider_error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace zorvane::provider::kimi {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using zorvane::test::expect_error;
using zorvane::test::read_file;
using zorvane::test::write_file;

// Uses lstat, so a link's own bits are read and not its target's; masking with 07777 drops the
// file-type bits, so a 0700 directory compares equal to 0700u.
mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(KimiCommands, ThreeProgramFormsAndInitialInput) {
  test::AgentFolder folder;
  const fs::path root = folder.root();
  // Saves k-1 as the session id that continue_session later passes after -S.
  write_session_id(folder.context(), "kimi", "k-1");
  const KimiAgent agent("/opt/kimi");
  AgentContext plain = folder.context();
  // Extra args go after the model flag in both start and continue_session.
  plain.settings.extra_args = {"--e"};
  const vocabulary::ProviderCommand start = agent.start(plain);
  EXPECT_EQ(start.program, "/opt/kimi");
  EXPECT_EQ(start.args, (Args{"-m", "model-x", "--e"}));
  EXPECT_EQ(start.cwd, root / "workspace");
  EXPECT_EQ(start.env, (EnvPairs{{"ZORVANE_KIMI_AUTO_LOOP", "1"},
                                 {"ZORVANE_KIMI_LOG_DIR", (root / "logs").string()},
                                 {"KIMI_AUTO_LOOP_MESSAGE", "keep going"},
                                 {"KIMI_CODE_HOME", (root / "home" / ".kimi-code").string()}}));
  // The prompt is not put into args, but it must not be blank: an all-space prompt throws, as the
  // next check shows.
  EXPECT_EQ(agent.continue_session(plain, "typed later").args, (Args{"-m", "model-x", "--e", "-S", "k-1"}));
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { agent.continue_session(plain, "   "); }),
            "invalid agent config: prompt is required");
  // tmux input is passed on as given, spaces included.
  EXPECT_EQ(agent.send_tmux_input(plain, " as is "), " as is ");

  // A program inside a virtual environment runs through its interpreter in the sandbox.
  write_file(root / "venv" / "pyvenv.cfg", "home = /usr\n");
  write_file(root / "venv" / "bin" / "kimi", "#!/bin/sh\n");
  // A pyvenv.cfg one level above bin marks a virtual environment, so the sandboxed start runs that
  // environment's python with the script as its first argument; a program outside one, as
  // /usr/bin/kimi below, becomes /sandbox-bin/kimi and runs directly.
  AgentContext boxed = folder.sandboxed("kimi");
  boxed.sandbox = agent.configure_sandbox_layout(*boxed.sandbox, root / "venv" / "bin" / "kimi");
  const vocabulary::ProviderCommand venv = agent.start(boxed);
  EXPECT_EQ(venv.program, "/sandbox-kimi/bin/python");
  EXPECT_EQ(venv.args, (Args{"/sandbox-kimi/bin/kimi", "-m", "model-x"}));
  EXPECT_EQ(venv.cwd, "/workspace");
  // Only the last env pair is compared here; the auto-loop message keeps its value inside the
  // sandbox.
  EXPECT_EQ(venv.env.back(), (std::pair<std::string, std::string>{"KIMI_AUTO_LOOP_MESSAGE", "keep going"}));
  AgentContext no_root = folder.sandboxed("kimi");
  no_root.sandbox = agent.configure_sandbox_layout(*no_root.sandbox, "/usr/bin/kimi");
  EXPECT_EQ(agent.start(no_root).program, "/sandbox-bin/kimi");
  EXPECT_EQ(agent.continue_session(no_root, "p").args, (Args{"-m", "model-x", "-S", "k-1"}));

  // With no system_prompt.md the initial input is the fixture's prompt alone.
  EXPECT_EQ(agent.initial_tmux_input(plain), "start here");
  // The system prompt is trimmed at both ends and joined to the prompt by one blank line: "be
  // kind\n\nstart here".
  write_file(root / "runtime" / "system_prompt.md", "\n  be kind \n\n");
  EXPECT_EQ(agent.initial_tmux_input(plain), "be kind\n\nstart here");
  // A blank model leaves no initial input at all rather than throwing.
  plain.settings.model = " ";
  EXPECT_EQ(agent.initial_tmux_input(plain), std::nullopt);
}

TEST(KimiHome, ConfigEscapedPrivateAndHookByItsPath) {
  test::AgentFolder folder;
  const fs::path root = folder.root();
  const KimiAgent agent;
  AgentContext context = folder.context();
  // A quote and a newline in the model must come out TOML-escaped in config.toml.
  context.settings.model = "m\"x\n";
  // The key appears twice; the later value is the one written, with its quote, backslash and
  // newline escaped.
  context.settings.extra_env = {{"KIMI_API_KEY", "first"}, {"KIMI_API_KEY", "se\"cr\\et\nline"}};
  agent.configure_auto_continue(context);
  const fs::path home = root / "home" / ".kimi-code";
  const std::string config = read_file(home / "config.toml");
  // Compares only the part before the first [models table, which holds the escaped values.
  EXPECT_EQ(config.substr(0, config.find("\n[models")),
            "default_model = \"m\\\"x\\n\"\ndefault_permission_mode = \"yolo\"\n\n[providers.\"managed:kimi-code\"]\n"
            "type = \"kimi\"\napi_key = \"se\\\"cr\\\\et\\nline\"\nbase_url = \"https://api.kimi.com/coding/v1\"\n");
  // The hook command names stop_hook.py by its full host path.
  EXPECT_NE(config.find("command = \"python3 " + (home / "stop_hook.py").string() + "\"\ntimeout = 30\n"),
            std::string::npos);
  // The config holding the API key is owner-only, its folder 0700, and the hook 0755 so it can be
  // run.
  EXPECT_EQ(mode_of(home / "config.toml"), 0600u);
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "stop_hook.py"), 0755u);
  // The hook is a byte-for-byte copy of the data file in the source tree.
  EXPECT_EQ(read_file(home / "stop_hook.py"),
            read_file(zorvane::test::source_dir() / "src/provider/kimi/data/stop_hook.py"));
  EXPECT_EQ(read_file(home / "updates" / "latest.json"), R"({"source":"cdn","checkedAt":null,"latest":null})");
  EXPECT_TRUE(fs::is_directory(home / "sessions"));

  AgentContext boxed = folder.sandboxed("kimi");
  // Sandboxed, the config is written below sandbox-home, but the hook command uses the path the
  // program sees inside, under /home/agent.
  agent.configure_auto_continue(boxed);
  EXPECT_NE(read_file(root / "sandbox-home" / ".kimi-code" / "config.toml")
                .find("command = \"python3 /home/agent/.kimi-code/stop_hook.py\""),
            std::string::npos);
  EXPECT_EQ(mode_of(root / "sandbox-home"), 0700u);
  EXPECT_TRUE(fs::exists(root / "runtime" / "sandbox_hosts"));
  // The sandboxed start has three env pairs, one fewer than the four of the plain start above.
  EXPECT_EQ(agent.start(boxed).env.size(), 3u);
}

// The transcript comes from the last non-blank line of session_index.jsonl, from that session's
// agents/main/wire.jsonl, and only from inside the allowed folders.
TEST(KimiTranscripts, NewestIndexLineAndConfinement) {
  test::AgentFolder folder;
  const fs::path root = folder.root();
  const KimiAgent agent;
  const AgentContext plain = folder.context();
  const fs::path index = root / "home" / ".kimi-code" / "session_index.jsonl";
  // With no index file nothing is collected and nothing throws.
  EXPECT_NO_THROW(agent.collect_transcripts(plain));
  write_file(root / "sessions" / "a" / "agents" / "main" / "wire.jsonl", "{\"wire\":1}\n");
  // The whitespace-only last line is skipped, so the s-a line is the newest; its id is trimmed of
  // spaces before use.
  write_file(index, "{\"sessionId\":\"old\",\"sessionDir\":\"/x\"}\n{\"sessionId\":\" s-a \",\"sessionDir\":\"" +
                        (root / "sessions" / "a").string() + "\"}\n   \n");
  agent.collect_transcripts(plain);
  EXPECT_EQ(read_session_id(plain), "s-a");
  // The copied transcript is named after the trimmed session id.
  EXPECT_EQ(read_file(root / "transcripts" / "s-a.jsonl"), "{\"wire\":1}\n");
  // The newest line not JSON: nothing, even with earlier valid lines.
  write_file(index, "{\"sessionId\":\"b\",\"sessionDir\":\"/x\"}\nnot json\n");
  // An unreadable newest line means no collection at all; the earlier valid line is not used and
  // the saved id stays s-a.
  EXPECT_NO_THROW(agent.collect_transcripts(plain));
  EXPECT_EQ(read_session_id(plain), "s-a");
  // An id holding a path separator is rejected before any file is written, so nothing lands
  // outside transcripts.
  write_file(index, "{\"sessionId\":\"../up\",\"sessionDir\":\"/x\"}\n");
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { agent.collect_transcripts(plain); }),
            "invalid agent config: provider session id must be a single path component");
  EXPECT_FALSE(fs::exists(root / "up.jsonl"));

  // Sandboxed: the session folder is read below the sandbox home, and only there.
  const AgentContext boxed = folder.sandboxed("kimi");
  // In the sandbox the index is read below sandbox-home, not the plain home.
  const fs::path boxed_index = root / "sandbox-home" / ".kimi-code" / "session_index.jsonl";
  write_file(root / "sandbox-home" / ".kimi-code" / "sessions" / "s" / "agents" / "main" / "wire.jsonl",
             "{\"in\":1}\n");
  // sessionDir is given as the sandbox sees it and is read below sandbox-home on the host.
  write_file(boxed_index, "{\"sessionId\":\"s-b\",\"sessionDir\":\"/home/agent/.kimi-code/sessions/s\"}\n");
  agent.collect_transcripts(boxed);
  EXPECT_EQ(read_file(root / "transcripts" / "s-b.jsonl"), "{\"in\":1}\n");
  // A host path outside the sandbox home is skipped silently: no error and no transcript.
  write_file(boxed_index, "{\"sessionId\":\"s-c\",\"sessionDir\":\"" + (root / "sessions" / "a").string() + "\"}\n");
  agent.collect_transcripts(boxed);
  EXPECT_FALSE(fs::exists(root / "transcripts" / "s-c.jsonl"));
  // A link planted at the wire file is not followed.
  fs::create_directories(root / "sandbox-home" / ".kimi-code" / "sessions" / "l" / "agents" / "main");
  // The link points at a real transcript, so its absence below shows that the link is refused
  // rather than the file being missing.
  fs::create_symlink(root / "sessions" / "a" / "agents" / "main" / "wire.jsonl",
                     root / "sandbox-home" / ".kimi-code" / "sessions" / "l" / "agents" / "main" / "wire.jsonl");
  write_file(boxed_index, "{\"sessionId\":\"s-d\",\"sessionDir\":\"/home/agent/.kimi-code/sessions/l\"}\n");
  agent.collect_transcripts(boxed);
  EXPECT_FALSE(fs::exists(root / "transcripts" / "s-d.jsonl"));
}

}  // namespace
}  // namespace zorvane::provider::kimi
