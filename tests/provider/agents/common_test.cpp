/*
 * Unit tests of helpers shared by the agent providers, each on a fresh AgentFolder or temporary
 * folder. They cover URL host and shell-quote parsing, the order of context validation,
 * guest-to-host path mapping, and reading the proxy port and environment values. They also check
 * writing the sandbox hosts file without following links, program lookup, the manifest's session
 * id, JSONL search across link loops, and project_dir.
 */
#include "agent_fixture.hpp"
#include "provider/common/files.hpp"
#include "provider/common/helpers.hpp"
#include "provider/common/jsonl_search.hpp"
#include "provider/common/manifest.hpp"
#include "provider/common/text.hpp"
#include "test_support/expect_error.hpp"
#include "util/error.hpp"
#include "vocabulary/provider_error.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zorvane::provider {
namespace {

namespace fs = std::filesystem;
using zorvane::test::expect_error;

TEST(ProviderText, HostsAndQuotes) {
  struct Host {
    const char* url;
    std::optional<std::string> host;
  };
  // Only lowercase http and https are accepted, and user info and port are stripped; a scheme
  // without a host gives nothing.
  for (const Host& c :
       {Host{"http://user:pw@world.example:8080/path", "world.example"},
        Host{"https://secure.example", "secure.example"}, Host{"ftp://x", std::nullopt}, Host{"http:/x", std::nullopt},
        Host{"HTTP://x", std::nullopt}, Host{"http://", std::nullopt}, Host{"http://[::1]:80/", "["}}) {
    EXPECT_EQ(parse_http_host(c.url), c.host) << c.url;
  }
  struct Quote {
    const char* text;
    const char* shell;
    const char* printf_q;
  };
  for (const Quote& c : {Quote{"  'a b'  ", "a b", "a b"}, Quote{"\"a'", "\"a'", "\"a'"}, Quote{"\"\"", "", ""},
                         Quote{"'", "'", "'"}, Quote{"/a\\ b/c.jsonl", "/a\\ b/c.jsonl", "/a b/c.jsonl"},
                         Quote{"$'a\\nb\\x41\\101'", "$'a\\nb\\x41\\101'", "a\nbAA"}, Quote{"''", "", ""},
                         Quote{"it\\'s", "it\\'s", "it's"}}) {
    EXPECT_EQ(unquote_shell_value(c.text), c.shell) << c.text;
    EXPECT_EQ(unquote_printf_q(c.text), c.printf_q) << c.text;
  }
}

TEST(ProviderRecords, ValidationOrder) {
  test::AgentFolder folder;
  AgentContext context = folder.context();
  // With both paths cleared the error names transcript_dir, so it is checked before log_file.
  context.paths.transcript_dir.clear();
  context.paths.log_file.clear();
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { context.validate(); }),
            "invalid agent config: transcript_dir is required");
  context = folder.context();
  context.settings.initial_prompt = "  \t";
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { context.validate(); }),
            "invalid agent config: initial_prompt is required");
  // A blank initial prompt is accepted once structured is set.
  context.settings.structured = true;
  EXPECT_NO_THROW(context.validate());
}

TEST(ProviderHelpers, SandboxPathsEnvironmentAndPorts) {
  test::AgentFolder folder;
  AgentContext context = folder.sandboxed("claude");
  // Guest paths below /workspace, /home/agent and /logs map into the host folder; the doubled
  // slash stays inside the workspace, bare /workspace is returned unchanged, and a context without
  // a sandbox returns each path as given.
  EXPECT_EQ(map_sandbox_path(context, "/workspace/src/a.c"), folder.root() / "workspace" / "src/a.c");
  EXPECT_EQ(map_sandbox_path(context, "/workspace//etc/passwd"), folder.root() / "workspace" / "etc/passwd");
  EXPECT_EQ(map_sandbox_path(context, "/workspace"), "/workspace");
  EXPECT_EQ(map_sandbox_path(context, "/home/agent/.claude/x"), folder.root() / "sandbox-home" / ".claude/x");
  EXPECT_EQ(map_sandbox_path(context, "/logs/"), folder.root() / "logs" / "");
  EXPECT_EQ(map_sandbox_path(folder.context(), "/workspace/a"), "/workspace/a");

  struct Port {
    EnvPairs env;
    std::optional<std::uint16_t> port;
  };
  // The last of duplicate keys counts (word, so no port); +80 parses as 80, while 65536, a leading
  // space or a missing key give nothing.
  for (const Port& c :
       {Port{{{"ZORVANE_WORLD_HTTP_PROXY_PORT", "8080"}, {"ZORVANE_WORLD_HTTP_PROXY_PORT", "word"}}, {}},
        Port{{{"ZORVANE_WORLD_HTTP_PROXY_PORT", "+80"}}, 80}, Port{{{"ZORVANE_WORLD_HTTP_PROXY_PORT", "65536"}}, {}},
        Port{{{"ZORVANE_WORLD_HTTP_PROXY_PORT", " 80"}}, {}}, Port{{}, {}}}) {
    context.settings.extra_env = c.env;
    EXPECT_EQ(world_proxy_port(context), c.port);
  }
  // A value in extra_env, even an empty one, wins over the process environment; without one, the
  // process value is used.
  zorvane::test::ScopedEnv env("ZORVANE_TEST_VALUE", "from-process");
  context.settings.extra_env = {{"ZORVANE_TEST_VALUE", ""}};
  EXPECT_EQ(effective_env_value(context, "ZORVANE_TEST_VALUE"), "");
  context.settings.extra_env.clear();
  EXPECT_EQ(effective_env_value(context, "ZORVANE_TEST_VALUE"), "from-process");
}

TEST(ProviderHelpers, SandboxHostsFile) {
  test::AgentFolder folder;
  AgentContext context = folder.sandboxed("claude");
  const std::string base = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
  struct Case {
    EnvPairs env;
    std::string content;
  };
  for (const Case& c :
       {Case{{{"WORLD_BASE_URL", "http://127.0.0.1:9/"}}, base},
        Case{{{"WORLD_BASE_URL", "http://world.test:9/"}}, base + "127.0.0.1 world.test\n"},
        Case{{{"WORLD_BASE_URL", "http://local/"}}, base},
        Case{{{"WORLD_BASE_URL", "http://a.test/"}, {"WORLD_BASE_URL", "http://b.test/"}}, base + "127.0.0.1 b.test\n"},
        Case{{}, base}}) {
    context.settings.extra_env = c.env;
    write_sandbox_hosts_file(context);
    EXPECT_EQ(zorvane::test::read_file(folder.root() / "runtime" / "sandbox_hosts"), c.content);
  }
  // A link planted at the file is replaced, never written through.
  zorvane::test::write_file(folder.root() / "user-file", "mine\n");
  fs::remove(folder.root() / "runtime" / "sandbox_hosts");
  fs::create_symlink(folder.root() / "user-file", folder.root() / "runtime" / "sandbox_hosts");
  write_sandbox_hosts_file(context);
  EXPECT_EQ(zorvane::test::read_file(folder.root() / "user-file"), "mine\n");
  // A link where the runtime folder's subfolder must be is a clear error.
  fs::remove(folder.root() / "runtime" / "sandbox_hosts");
  fs::create_directory_symlink(folder.root() / "workspace", folder.root() / "runtime" / "claude-plugin");
  // write_file, given the runtime folder as its third argument, refuses a link among the folders
  // between that root and the file.
  EXPECT_EQ(expect_error<vocabulary::ProviderError>(
                [&] { write_file(folder.root() / "runtime" / "claude-plugin" / "x", "y", folder.root() / "runtime"); }),
            (folder.root() / "runtime" / "claude-plugin").string() + " is a symbolic link");
  EXPECT_FALSE(fs::exists(folder.root() / "workspace" / "x"));
}

// A bare name is searched in PATH, skipping entries that do not exist; a name with a slash is
// checked at that path instead, so bin/sh fails.
TEST(ProviderHelpers, RequireProgram) {
  zorvane::test::ScopedEnv env;
  env.unset("PATH");
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([] { require_program("claude", "claude CLI"); }),
            "invalid agent config: claude CLI was not found in PATH");
  env.set("PATH", "/nonexistent:/bin");
  EXPECT_NO_THROW(require_program("sh", "x"));
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([] { require_program("bin/sh", "x CLI"); }),
            "invalid agent config: x CLI was not found at bin/sh");
  EXPECT_NO_THROW(require_program("/bin/sh", "x"));
}

TEST(ProviderManifest, SessionIds) {
  test::AgentFolder folder;
  const AgentContext context = folder.context();
  const std::string manifest = (folder.root() / "manifest.json").string();
  // Without a manifest the required read fails; unparsable text reports a parse error, checked
  // here only by its prefix.
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { read_required_session_id(context); }),
            "invalid agent config: agent manifest " + manifest + " has no session_id");
  zorvane::test::write_file(manifest, "not json");
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] {
              read_session_id(context);
            }).rfind("invalid agent config: failed to parse agent manifest " + manifest + ": ", 0),
            0u);
  write_session_id(context, "codex", "abc");
  // The manifest is written pretty-printed with sorted keys, schema_version 1 and the given
  // provider and session id.
  EXPECT_EQ(zorvane::test::read_file(manifest),
            "{\n  \"model\": \"model-x\",\n  \"provider\": \"codex\",\n  \"schema_version\": 1,\n  \"session\": "
            "\"session\",\n  \"session_id\": \"abc\",\n  \"workspace\": \"workspace\"\n}\n");
  zorvane::test::write_file(manifest, R"({"schema_version":7,"provider":"x","model":"kept","session_id":"  ",)"
                                      R"("workspace":"w","session":"s","extra":true})");
  // A blank session_id reads as none; writing then drops unknown keys such as extra, keeps the
  // stored model and trims the id.
  EXPECT_EQ(read_session_id(context), std::nullopt);
  write_session_id(context, "kimi", " id ");
  EXPECT_EQ(zorvane::test::read_file(manifest).find("extra"), std::string::npos);
  EXPECT_NE(zorvane::test::read_file(manifest).find("\"model\": \"kept\""), std::string::npos);
  EXPECT_EQ(read_required_session_id(context), "id");
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { write_session_id(context, "kimi", " "); }),
            "invalid agent config: session_id is required");
  fs::remove(manifest);
  // A fresh id is made when none is stored, 36 characters long, and the second call returns the
  // same one.
  const std::string fresh = read_or_create_session_id(context, "claude");
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(read_or_create_session_id(context, "claude"), fresh);
}

TEST(ProviderFiles, LatestJsonlAndLinkLoops) {
  zorvane::test::TempDir dir;
  const fs::path root = dir / "sessions";
  zorvane::test::write_file(root / "2025" / "01" / "rollout-abc.jsonl", "{}");
  zorvane::test::write_file(root / "2025" / "02" / "rollout-abc.jsonl", "{}");
  zorvane::test::write_file(root / "2025" / "02" / "other.jsonl", "{}");
  zorvane::test::write_file(root / ".jsonl", "{}");
  // A loop: visited once, not followed forever.
  fs::create_directory_symlink(root, root / "2025" / "loop");
  // The link back to the root must not make the search run forever; of the two matching files, the
  // one under 2025/02 is returned.
  const auto latest = find_latest_matching_jsonl(root, "abc");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->filename(), "rollout-abc.jsonl");
  EXPECT_EQ(*latest, root / "2025" / "02" / "rollout-abc.jsonl");
  std::vector<fs::path> all;
  // An empty id matches all four files, the bare .jsonl included, and each is counted once despite
  // the loop.
  collect_matching_jsonl(root, "", all);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(find_latest_matching_jsonl(dir / "missing", "abc"), std::nullopt);
}

TEST(ProviderFiles, ProjectDir) {
  zorvane::test::TempDir dir;
  fs::create_directories(dir / "home" / "full");
  zorvane::test::write_file(dir / "home" / "full" / "keep", "x");
  // project_dir leaves a folder with content in place, but replaces an empty one with a link to
  // the target and creates the target.
  project_dir(dir / "target", dir / "home" / "full", std::nullopt);
  EXPECT_FALSE(fs::is_symlink(dir / "home" / "full"));
  fs::create_directories(dir / "home" / "empty");
  project_dir(dir / "target", dir / "home" / "empty", std::nullopt);
  EXPECT_TRUE(fs::is_symlink(dir / "home" / "empty"));
  EXPECT_EQ(fs::read_symlink(dir / "home" / "empty"), dir / "target");
  EXPECT_TRUE(fs::is_directory(dir / "target"));
}

}  // namespace
}  // namespace zorvane::provider
