// A terminal agent's runtime folder holds the env files with its secrets: a start that cannot make
// that folder private fails before any terminal runs.

#include "agent/start.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/multiplexers.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/stand_in_programs.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace zorvane::agent {
namespace {

// The folder whose chmod fails; empty for none.
std::string& chmod_refused_folder() {
  static std::string folder;
  return folder;
}

}  // namespace
}  // namespace zorvane::agent

// The test program's own chmod stands in for the C library's (the linker binds the agent library's
// call to it): the one folder a test names is refused, as on a file system that keeps its modes or
// for a folder of another user, which a test running as root cannot have.
extern "C" int chmod(const char* path, mode_t mode) noexcept {
  if (!zorvane::agent::chmod_refused_folder().empty() && zorvane::agent::chmod_refused_folder() == path) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fchmodat, AT_FDCWD, path, mode));
}

namespace zorvane::agent {
namespace {

namespace fs = std::filesystem;

TEST(AgentStart, ARuntimeFolderThatCannotBeMadePrivateFailsTheStart) {
  test::TempDir temp;
  test::StandInPrograms stand_ins({"claude"});
  test::Multiplexers multiplexers;
  test::ScopedEnv env;
  for (const auto& [name, value] : stand_ins.env()) env.set(name, value);
  for (const auto& [name, value] : multiplexers.env(stand_ins.path())) env.set(name, value);
  env.set("HOME", (temp.path() / "user").string())
      .set("CLAUDE_CODE_OAUTH_TOKEN", "token-for-tests")
      .unset("CLAUDE_CONFIG_DIR")
      .unset("STANDIN_MODE");
  fs::create_directories(temp.path() / "project");
  AgentStartOptions options;
  options.provider = "claude";
  options.name = "session";
  options.model = "m";
  options.permission_mode = "bypassPermissions";
  options.initial_prompt = "hello";
  options.system_prompt = "be brief";
  options.auto_continue_prompt = "go on";
  options.dir = temp.path() / "run/agents/claude";
  options.workspace_dir = temp.path() / "project";
  options.binary = (stand_ins.bin() / "claude").string();
  options.install = vocabulary::InstallPolicy::Never;
  options.multiplexer = "tmux";
  const fs::path runtime = options.dir / "runtime";
  chmod_refused_folder() = runtime.string();

  EXPECT_EQ(test::expect_error<util::Error>([&] { start_agent(options); }),
            "failed to make the runtime folder " + runtime.string() + " private: Operation not permitted (os error 1)");
  chmod_refused_folder().clear();
  EXPECT_TRUE(multiplexers.sessions().empty()) << "no terminal was started";
  EXPECT_FALSE(fs::exists(runtime / "start.env")) << "no secret was written";
}

}  // namespace
}  // namespace zorvane::agent
