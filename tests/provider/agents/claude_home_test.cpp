/*
 * Tests the files ClaudeAgent writes: the plugin copied into the runtime folder, a private sandbox
 * home merged from the user's configuration, workspace trust in .claude.json, and the sandbox
 * settings file. SetUp creates an empty user configuration folder under HOME and clears the config
 * and token variables, so only what each test writes is merged. Expected plugin bytes come from
 * the source tree's data folder through data, and modes are read with lstat.
 */
#include "agent_fixture.hpp"
#include "provider/claude/claude_agent.hpp"
#include "provider/claude/home.hpp"
#include "provider/common/manifest.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/expect_error.hpp"
#include "vocabulary/provider_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>

namespace zorvane::provider::claude {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorvane::test::expect_error;
using zorvane::test::read_file;
using zorvane::test::write_file;

mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// source_dir comes from the build, so files are compared with copies in the source tree rather
// than with bytes written into the test.
fs::path data(const std::string& name) { return zorvane::test::source_dir() / "src/provider/claude/data" / name; }

class ClaudeHome : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_.root() / "user" / ".claude");
    env_.set("HOME", (folder_.root() / "user").string())
        .unset("CLAUDE_CONFIG_DIR")
        .unset("ANTHROPIC_OAUTH_TOKEN")
        .unset("CLAUDE_CODE_OAUTH_TOKEN");
  }
  fs::path user() const { return folder_.root() / "user" / ".claude"; }
  // The sandbox home lies inside the agent folder; the tests read merged files from here.
  fs::path home() const { return folder_.root() / "sandbox-home"; }
  test::AgentFolder folder_;
  zorvane::test::ScopedEnv env_;
};

TEST_F(ClaudeHome, PluginFilesAreFixedBytesAndModes) {
  const ClaudeAgent agent;
  // With an unsandboxed context, only the plugin is written; the last check shows no sandbox home
  // is created.
  agent.configure_auto_continue(folder_.context());
  const fs::path plugin = folder_.root() / "runtime" / "claude-plugin";
  struct File {
    const char* path;
    const char* source;
    mode_t mode;
  };
  // A mode of 0 means the mode is not checked. The three no-op hooks all come from one source
  // script.
  const File files[] = {{".claude-plugin/plugin.json", "plugin.json", 0},
                        {"hooks/hooks.json", "hooks.json", 0},
                        {"bin/session_start.sh", "session_start.sh", 0755},
                        {"bin/session_end.sh", "session_end.sh", 0755},
                        {"bin/stop.sh", "stop.sh", 0755},
                        {"bin/post_tool_use_chat.py", "post_tool_use_chat.py", 0755},
                        {"bin/user_prompt_submit.sh", "noop_hook.sh", 0755},
                        {"bin/stop_failure.sh", "noop_hook.sh", 0755},
                        {"bin/notification.sh", "noop_hook.sh", 0755}};
  for (const File& f : files) {
    EXPECT_EQ(read_file(plugin / f.path), read_file(data(f.source))) << f.path;
    if (f.mode != 0) {
      EXPECT_EQ(mode_of(plugin / f.path), f.mode) << f.path;
    }
  }
  // The sizes pin the two JSON files exactly, beyond their equality with the data folder copies.
  EXPECT_EQ(read_file(plugin / ".claude-plugin/plugin.json").size(), 92u);
  EXPECT_EQ(read_file(plugin / "hooks/hooks.json").size(), 1450u);
  EXPECT_EQ(read_file(plugin / "bin/stop_failure.sh"), "#!/usr/bin/env bash\nexit 0\n");
  // Keys keep the table's order, matcher before hooks.
  const std::string hooks = read_file(plugin / "hooks/hooks.json");
  EXPECT_LT(hooks.find("SessionStart"), hooks.find("UserPromptSubmit"));
  EXPECT_LT(hooks.find("\"matcher\": \"idle_prompt\""), hooks.find("notification.sh"));
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(ClaudeHome, SandboxHomeMergesTheUsersFilesPrivately) {
  write_file(user() / ".credentials.json", R"({"user":"secret"})");
  write_file(user() / "settings.json", R"({"zeta":1,"permissions":"x","skipAutoPermissionPrompt":false})");
  write_file(user() / ".claude.json",
             R"({"projects":{"/workspace":{"old":true},"/other":{}},"lastOnboardingVersion":"1.0"})");
  const ClaudeAgent agent;
  AgentContext context = folder_.sandboxed("claude");
  context.sandbox = std::move(*context.sandbox).with_claude_plugin();
  agent.configure_auto_continue(context);
  // A second call must leave settings.json byte for byte the same.
  const std::string settings = read_file(home() / ".claude" / "settings.json");
  agent.configure_auto_continue(context);
  EXPECT_EQ(read_file(home() / ".claude" / "settings.json"), settings);
  // Merged result: permissions becomes an object with defaultMode auto, the user's
  // skipAutoPermissionPrompt and zeta are kept, skipDangerousModePermissionPrompt is added, and
  // keys come out sorted.
  EXPECT_EQ(settings,
            "{\n  \"permissions\": {\n    \"defaultMode\": \"auto\"\n  },\n  \"skipAutoPermissionPrompt\": false,\n"
            "  \"skipDangerousModePermissionPrompt\": true,\n  \"zeta\": 1\n}\n");
  const json trust = json::parse(read_file(home() / ".claude.json"));
  // The /workspace entry loses its old key and gains the trust fields, while /other and
  // lastOnboardingVersion pass through unchanged.
  EXPECT_EQ(trust["projects"]["/workspace"],
            json::parse(R"({"allowedTools":[],"disabledMcpjsonServers":[],"enabledMcpjsonServers":[],)"
                        R"("hasTrustDialogAccepted":true,"mcpContextUris":[],"mcpServers":{}})"));
  EXPECT_EQ(trust["projects"]["/other"], json::object());
  EXPECT_EQ(trust["lastOnboardingVersion"], "1.0");
  EXPECT_EQ(trust["hasCompletedOnboarding"], true);
  EXPECT_EQ(read_file(home() / ".claude" / ".credentials.json"), R"({"user":"secret"})");
  // The home and its .claude folder are 0700, and the credentials and trust files are 0600.
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_EQ(mode_of(home() / ".claude"), 0700u);
  EXPECT_EQ(mode_of(home() / ".claude" / ".credentials.json"), 0600u);
  EXPECT_EQ(mode_of(home() / ".claude.json"), 0600u);
  // The claude entry in the sandbox home's .local/bin is a link to the sandbox binary path.
  EXPECT_EQ(fs::read_symlink(home() / ".local/bin/claude"), "/sandbox-bin/claude");
  EXPECT_TRUE(fs::is_directory(home() / ".claude" / "projects"));

  // A token wins over the user's file.
  context.settings.extra_env = {{"CLAUDE_CODE_OAUTH_TOKEN", "tok\"en"}};
  agent.configure_auto_continue(context);
  // The token replaces the copied user file and is written JSON-escaped, and the mode stays 0600.
  EXPECT_EQ(read_file(home() / ".claude" / ".credentials.json"), R"({"claudeAiOauth":{"accessToken":"tok\"en"}})");
  EXPECT_EQ(mode_of(home() / ".claude" / ".credentials.json"), 0600u);
}

TEST_F(ClaudeHome, WorkspaceTrustCases) {
  struct Case {
    const char* before;
    std::string after;
  };
  // An array becomes an object with an empty projects map. Text that is not JSON, or an absent
  // file, yields a new file that is checked only for its onboarding version.
  for (const Case& c : {Case{"[1,2]", "{\n  \"projects\": {}\n}\n"}, Case{"not json", ""}, Case{"", ""}}) {
    fs::remove(home() / ".claude.json");
    if (*c.before) write_file(home() / ".claude.json", c.before);
    write_claude_workspace_trust(home(), home());
    if (!c.after.empty()) {
      EXPECT_EQ(read_file(home() / ".claude.json"), c.after) << c.before;
    } else {
      EXPECT_EQ(json::parse(read_file(home() / ".claude.json"))["lastOnboardingVersion"], "2.1.116") << c.before;
    }
  }
  write_file(home() / ".claude.json", R"({"projects": []})");
  // A projects value that is not an object is an error, and the file is left exactly as it was.
  EXPECT_EQ(expect_error<vocabulary::ProviderError>([&] { write_claude_workspace_trust(home(), home()); }),
            "invalid agent config: Claude projects config is not an object");
  EXPECT_EQ(read_file(home() / ".claude.json"), R"({"projects": []})");
}

TEST_F(ClaudeHome, SandboxSettings) {
  AgentContext context = folder_.sandboxed("claude");
  const auto settings = [&](const EnvPairs& env) {
    context.settings.extra_env = env;
    write_claude_sandbox_settings(context);
    return json::parse(read_file(folder_.root() / "runtime" / "claude_sandbox_settings.json"));
  };
  // FALSE turns the native sandbox off, while no leaves it enabled.
  EXPECT_EQ(settings({{"ZORVANE_CLAUDE_NATIVE_SANDBOX", "FALSE"}}), json::parse(R"({"sandbox":{"enabled":false}})"));
  EXPECT_EQ(settings({{"ZORVANE_CLAUDE_NATIVE_SANDBOX", "no"}})["sandbox"]["enabled"], true);
  // A loopback base URL adds no allowed domain, and loopback hosts are denied.
  EXPECT_EQ(settings({{"WORLD_BASE_URL", "http://localhost:9"}})["sandbox"]["network"],
            json::parse(R"({"allowedDomains":[],"deniedDomains":["localhost","127.0.0.1"]})"));
  // A non-loopback host is allowed, a control socket allows all Unix sockets, and the proxy port
  // is written as a number.
  EXPECT_EQ(settings({{"WORLD_BASE_URL", "http://w.test"},
                      {"WORLD_ALLOW_LOOPBACK", "0"},
                      {"ZORVANE_AGENT_CONTROL_SOCKET", "/s"},
                      {"ZORVANE_WORLD_HTTP_PROXY_PORT", "4000"}})["sandbox"]["network"],
            json::parse(R"({"allowedDomains":["w.test"],"deniedDomains":["localhost","127.0.0.1"],)"
                        R"("allowAllUnixSockets":true,"httpProxyPort":4000})"));
  // With only a control socket set, no domains are denied.
  EXPECT_EQ(settings({{"ZORVANE_AGENT_CONTROL_SOCKET", "/s"}})["sandbox"]["network"]["deniedDomains"], json::array());
  const json full = settings({});
  // Only /tmp is writable, the sandbox must be available, and unsandboxed commands are refused.
  EXPECT_EQ(full["sandbox"]["filesystem"], json::parse(R"({"allowWrite":["/tmp"]})"));
  EXPECT_EQ(full["sandbox"]["failIfUnavailable"], true);
  EXPECT_EQ(full["sandbox"]["allowUnsandboxedCommands"], false);
}

}  // namespace
}  // namespace zorvane::provider::claude
