// The Codex home prepared for real against the codex stand-in's app server.

#include "agent_fixture.hpp"
#include "provider/codex/codex_agent.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/stand_in_programs.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zorvane::provider::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvane::test::read_file;
using zorvane::test::write_file;

// Fixture that routes codex to the program from stand_ins_: their variables go into the process
// environment, HOME points at user in the test folder, CODEX_HOME and the mode variables are
// cleared, and STANDIN_MODE_ARGS is set to app-server.
class CodexAppServer : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : stand_ins_.env()) env_.set(name, value);
    env_.set("HOME", (folder_.root() / "user").string())
        .unset("CODEX_HOME")
        .unset("STANDIN_MODE")
        .unset("STANDIN_MODE_FOR")
        .set("STANDIN_MODE_ARGS", "app-server")
        .unset("STANDIN_APP_MODE");
    codex_ = (stand_ins_.bin() / "codex").string();
  }
  // trust_blocks gathers each [hooks.state. header with the one line after it, so a test compares
  // only trust entries; text with no entry gives an empty string.
  std::string trust_blocks(const fs::path& config) {
    const std::string text = read_file(config);
    std::string blocks;
    for (std::size_t at = text.find("[hooks.state."); at != std::string::npos;
         at = text.find("[hooks.state.", at + 1)) {
      // The inner find ends the header line and the outer one ends the following trusted_hash
      // line; the +1 keeps that second newline, and without one the rest of the text is taken.
      blocks += text.substr(at, text.find('\n', text.find('\n', at) + 1) - at + 1);
    }
    return blocks;
  }
  test::AgentFolder folder_;
  zorvane::test::StandInPrograms stand_ins_{{"codex"}};
  zorvane::test::ScopedEnv env_;
  std::string codex_;
};

// With credentials in the user's codex folder, the agent home gets exactly one trust entry, keyed
// by its hooks.json path plus :stop:0:0 and holding the hash the app server reported, and a
// hooks.json that runs stop_hook.py through python3.
TEST_F(CodexAppServer, TrustsTheStopHookItReports) {
  write_file(folder_.root() / "user/.codex/auth.json", "{\"token\":1}");
  CodexAgent(codex_).configure_auto_continue(folder_.context());
  const fs::path home = folder_.root() / "home" / ".codex";
  EXPECT_EQ(trust_blocks(home / "config.toml"), "[hooks.state.\"" + (folder_.root() / "home").string() +
                                                    "/.codex/hooks.json:stop:0:0\"]\ntrusted_hash = "
                                                    "\"sha256:standin-stop-hash\"\n");
  EXPECT_EQ(read_file(home / "hooks.json"),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n            \"command\": "
            "\"python3 " +
                (home / "stop_hook.py").string() +
                "\",\n            \"type\": \"command\"\n          }\n        ]\n      }\n    ]\n  }\n}\n");
  // The installed script must equal the one in the source tree's codex data folder.
  EXPECT_EQ(read_file(home / "stop_hook.py"),
            read_file(zorvane::test::source_dir() / "src/provider/codex/data/stop_hook.py"));
  struct stat info;
  ASSERT_EQ(::stat((home / "stop_hook.py").c_str(), &info), 0);
  // Masking with 07777 also requires the setuid, setgid and sticky bits to be clear.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  // In the plain case, credentials and sessions are linked rather than copied.
  EXPECT_TRUE(fs::is_symlink(home / "auth.json"));
  EXPECT_TRUE(fs::is_symlink(home / "sessions"));
  // The app server ran in the agent's home, without CODEX_HOME, with the host workspace.
  const auto calls = stand_ins_.calls("codex");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"app-server", "--listen", "stdio://"}));

  // Sandboxed: the reported key and the guest key, the same hash; copies, private credentials.
  CodexAgent(codex_).configure_auto_continue(folder_.sandboxed("codex"));
  // The sandboxed config holds two entries with the same hash: first the host path of the sandbox
  // home, then the guest path under /home/agent.
  const fs::path boxed = folder_.root() / "sandbox-home" / ".codex";
  EXPECT_EQ(
      trust_blocks(boxed / "config.toml"),
      "[hooks.state.\"" + (folder_.root() / "sandbox-home").string() +
          "/.codex/hooks.json:stop:0:0\"]\ntrusted_hash = \"sha256:standin-stop-hash\"\n"
          "[hooks.state.\"/home/agent/.codex/hooks.json:stop:0:0\"]\ntrusted_hash = \"sha256:standin-stop-hash\"\n");
  // Unlike the plain home, auth.json is a regular file with mode 0600 inside a 0700 folder, the
  // launcher in .local/bin links to /sandbox-bin/codex, and hooks.json names the script by its
  // guest path.
  EXPECT_FALSE(fs::is_symlink(boxed / "auth.json"));
  ASSERT_EQ(::stat((boxed / "auth.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(boxed.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::read_symlink(folder_.root() / "sandbox-home/.local/bin/codex"), "/sandbox-bin/codex");
  EXPECT_NE(read_file(boxed / "hooks.json").find("\"python3 /home/agent/.codex/stop_hook.py\""), std::string::npos);
}

// Each faulty STANDIN_APP_MODE must leave the config without any trust entry; the folder is reused
// across modes, so an entry written by any mode would also fail every later check.
TEST_F(CodexAppServer, EveryAppServerProblemLeavesTheConfigurationAlone) {
  for (const char* mode : {"blank-hash", "stop-capital", "noise", "early-close"}) {
    env_.set("STANDIN_APP_MODE", mode);
    CodexAgent(codex_).configure_auto_continue(folder_.context());
    EXPECT_EQ(trust_blocks(folder_.root() / "home/.codex/config.toml"), "") << mode;
  }
  env_.unset("STANDIN_APP_MODE").set("STANDIN_MODE", "hang");
  const auto started = std::chrono::steady_clock::now();
  // With the program hanging and 300ms given to the constructor, configuration must still return
  // well within 10 seconds and trust nothing.
  CodexAgent(codex_, 300ms).configure_auto_continue(folder_.context());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(trust_blocks(folder_.root() / "home/.codex/config.toml"), "");
  env_.unset("STANDIN_MODE");
  // No program at all: nothing to trust, no failure.
  EXPECT_NO_THROW(CodexAgent(folder_.root() / "no-codex").configure_auto_continue(folder_.context()));
}

// Runs the installed stop_hook.py directly with python3, once per case, against one shared logs
// folder.
TEST_F(CodexAppServer, StopHookLogsTheInputAndBlocksOnlyWhenAsked) {
  CodexAgent(codex_).configure_auto_continue(folder_.context());
  const fs::path logs = folder_.root() / "logs";
  struct Case {
    const char* auto_loop;
    const char* message;
    const char* input;
    const char* output;
    const char* session_log;  // the second copy of the input, when the session id names one
  };
  // A number as session id gets no file of its own, " s1 " is trimmed to s1,
  // ZORVANE_CODEX_AUTO_LOOP=0 still logs but prints nothing, ../s3 still blocks yet gets no file,
  // and an empty message gives the default reason.
  const Case cases[] = {
      {"1", "", R"({"session_id": 0, "x": 1})",
       "{\"decision\": \"block\", \"reason\": \"Please don't stop. Just continue doing whatever you want to do.\"}\n",
       nullptr},
      {"1", "go on", R"({"session_id": " s1 "})", "{\"decision\": \"block\", \"reason\": \"go on\"}\n", "stop.s1.json"},
      {"0", "go on", R"({"session_id": "s2"})", "", "stop.s2.json"},
      {"1", "go on", R"({"session_id": "../s3"})", "{\"decision\": \"block\", \"reason\": \"go on\"}\n", nullptr},
  };
  for (const Case& c : cases) {
    util::Command hook("python3");
    hook.arg((folder_.root() / "home/.codex/stop_hook.py").string())
        .env("ZORVANE_CODEX_LOG_DIR", logs.string())
        .env("ZORVANE_CODEX_AUTO_LOOP", c.auto_loop)
        .env("CODEX_AUTO_LOOP_MESSAGE", c.message)
        .set_stdin(util::Stdio::piped())
        .set_stdout(util::Stdio::piped());
    util::Child child = hook.spawn();
    util::write_all(child.stdin_pipe().get(), c.input);
    const util::Output out = child.wait_with_output_within(30s);
    EXPECT_EQ(out.stdout_data, c.output) << c.input;
    // stop.json holds just the latest input, so each run replaces it rather than appending.
    EXPECT_EQ(read_file(logs / "stop.json"), std::string(c.input) + "\n") << c.input;
    if (c.session_log) {
      EXPECT_EQ(read_file(logs / c.session_log), std::string(c.input) + "\n") << c.input;
    }
  }
  // An id that is not one file name gets no file of its own.
  std::vector<std::string> names;
  // The listing also shows that the ../s3 id made no stop.. subfolder inside logs.
  for (const auto& entry : fs::directory_iterator(logs)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"stop.json", "stop.s1.json", "stop.s2.json"}));
}

}  // namespace
}  // namespace zorvane::provider::codex
