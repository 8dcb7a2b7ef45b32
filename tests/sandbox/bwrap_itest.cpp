/*
 * Integration tests that start a real bubblewrap sandbox and check, from a shell inside it, what
 * an agent sees: its start and home directories, capabilities, environment, writable mounts,
 * process visibility, user ids and terminal access. Each test makes an agent directory under a
 * temporary folder and hands a script to run_in_sandbox. That helper lays out the agent's paths,
 * builds a SandboxLayout, validates the runtime and wraps /bin/sh with wrap_command_unchecked. It
 * then runs the wrapped command through util::Command. Assertions compare captured standard output
 * and attach standard error, so a sandbox that failed to start shows why.
 */
#include "sandbox/bwrap.hpp"
#include "test_support/temp_dir.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace zorvane::sandbox {
namespace {

namespace fs = std::filesystem;

// Runs `script` with /bin/sh inside the sandbox of an agent below `dir`; standard input from
// `stdin_fd` when given, `env` added to the caller's environment.
util::Output run_in_sandbox(const fs::path& dir, const std::string& script, bool nested = false, int stdin_fd = -1,
                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // Laid out the way the fixture's agent_paths lays them out, so guest mounts match what a run
  // would see.
  const vocabulary::AgentPaths paths{
      dir / "workspace", dir / "runtime/system_prompt.md", dir / "manifest.json", dir / "session", dir / "transcripts",
      dir / "runtime",   dir / "logs/agent.log",           dir / "home"};
  // Bind mounts need their host sources to exist before bwrap starts.
  paths.create_dirs();
  SandboxLayout layout = SandboxLayout::for_agent(paths, "/bin/sh", "sh");
  // host_home is created separately; it is the host side of /home/agent.
  fs::create_directories(layout.host_home);
  layout.enable_weaker_nested_sandbox = nested;
  // Fails early if bwrap or slirp4netns is missing from PATH; false means socat is not required.
  validate_runtime(layout, false);
  // The program is the guest path /sandbox-bin/sh, where for_agent mounts the host's /bin/sh.
  const vocabulary::ProviderCommand wrapped =
      wrap_command_unchecked(paths, layout, {"/sandbox-bin/sh", {"-c", script}, {}, paths.workspace_dir});
  util::Command command(wrapped.program);
  command.args(wrapped.args).current_dir(wrapped.cwd);
  for (const auto& [key, value] : env) command.env(key, value);
  // A terminal on stdin must also become the controlling terminal of a new session, so a TIOCSTI
  // attempt is aimed at that pty.
  if (stdin_fd >= 0) command.set_stdin(util::Stdio::fd(stdin_fd)).new_session().controlling_terminal();
  return command.output();
}

TEST(Sandbox, AgentStartsInItsWorkspaceWithItsOwnHomeAndNoCapabilities) {
  test::TempDir temp;
  // --cap-drop ALL leaves the effective capability mask all zeros.
  const util::Output out = run_in_sandbox(temp / "agent", "pwd; echo $HOME; grep CapEff /proc/self/status");
  EXPECT_EQ(out.stdout_data, "/workspace\n/home/agent\nCapEff:\t0000000000000000\n") << out.stderr_data;
}

// An agent started from a tmux pane: the outer server's variables would send a tmux inside to a
// socket it cannot reach.
TEST(Sandbox, HostTmuxAndRuntimeFolderVariablesStayOutside) {
  test::TempDir temp;
  const util::Output out = run_in_sandbox(
      temp / "agent", "echo \"[${TMUX-unset}] [${TMUX_PANE-unset}] [${TMUX_TMPDIR-unset}] [${XDG_RUNTIME_DIR-unset}]\"",
      false, -1,
      {{"TMUX", "/tmp/tmux-1000/default,1,0"},
       {"TMUX_PANE", "%1"},
       {"TMUX_TMPDIR", (temp / "host-tmux").string()},
       {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  // All four variables are set on the host, yet each reads back unset because the wrapper passes
  // --unsetenv for them.
  EXPECT_EQ(out.stdout_data, "[unset] [unset] [unset] [unset]\n") << out.stderr_data;
}

TEST(Sandbox, SystemAndChildAgentDirectoriesAreReadOnly) {
  test::TempDir temp;
  // touch succeeds only on writable mounts; /agents is the children directory bound read-only.
  const util::Output out = run_in_sandbox(temp / "agent",
                                          "for d in /usr /agents /workspace /home/agent /logs /runtime; do "
                                          "if touch $d/probe 2>/dev/null; then echo $d rw; else echo $d ro; fi; done");
  EXPECT_EQ(out.stdout_data, "/usr ro\n/agents ro\n/workspace rw\n/home/agent rw\n/logs rw\n/runtime rw\n")
      << out.stderr_data;
  // The probe appears in the host workspace, showing /workspace is a bind of it, not a copy.
  EXPECT_TRUE(fs::exists(temp / "agent/workspace/probe"));
}

TEST(Sandbox, CannotSeeOrSignalTheCallersProcesses) {
  test::TempDir temp;
  const std::string caller = std::to_string(::getpid());
  // kill -0 sends nothing and only checks the right to signal; with --unshare-pid the caller's pid
  // is looked up in the sandbox's own pid namespace.
  const util::Output out =
      run_in_sandbox(temp / "agent", "if kill -0 " + caller +
                                         " 2>/dev/null; then echo signalled; else echo refused; fi; "
                                         "if [ -e /proc/" +
                                         caller + " ]; then echo seen; else echo hidden; fi");
  EXPECT_EQ(out.stdout_data, "refused\nhidden\n") << out.stderr_data;
}

TEST(Sandbox, NestedUserNamespaceRunsAsUid1000) {
  test::TempDir temp;
  // true turns on the weaker nested sandbox, whose extra user namespace comes from --uid 1000
  // --gid 1000.
  const util::Output out = run_in_sandbox(temp / "agent", "id -u; id -g", true);
  EXPECT_EQ(out.stdout_data, "1000\n1000\n") << out.stderr_data;
}

TEST(Sandbox, CannotPushKeystrokesIntoTheCallersTerminal) {
  test::TempDir temp;
  int master = -1;
  int slave = -1;
  // The pty's slave end becomes the sandboxed shell's stdin and controlling terminal; the master
  // only needs to exist.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const util::Output out = run_in_sandbox(
      temp / "agent",
      "python3 -c 'import fcntl, termios\ntry:\n fcntl.ioctl(0, termios.TIOCSTI, b\"x\")\n print(\"pushed\")\n"
      "except OSError as e:\n print(e.errno)'",
      false, slave);
  ::close(slave);
  ::close(master);
  // Printing the errno separates a refused push from one that worked ("pushed").
  EXPECT_EQ(out.stdout_data, "1\n") << out.stderr_data;  // EPERM
}

}  // namespace
}  // namespace zorvane::sandbox
