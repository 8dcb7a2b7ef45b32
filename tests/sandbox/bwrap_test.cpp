/*
 * Unit tests for the bubblewrap argument builders, program lookup, runtime validation and
 * dependency-root detection; none of them starts a sandbox. The base and host_tail helpers rebuild
 * the argument runs that wrapped commands start with and end with, so exact-list tests can compare
 * whole vectors. host_tail depends on whether the host has /lib64 or a WSL resolver file. The
 * FindProgram, ValidateRuntime and DepsRoot tests steer lookups by setting PATH, HOME and
 * SANDBOX_DEPS_ROOT through ScopedEnv. They put executable stub scripts in temporary directories
 * and check the exact error texts a user would see.
 */
#include "agent_paths_fixture.hpp"
#include "sandbox/bwrap.hpp"
#include "sandbox/deps_root.hpp"
#include "sandbox/find_program.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using test::expect_error;
using Args = std::vector<std::string>;

// Expected output of append_base_bwrap_args: nested user-namespace arguments first when asked,
// then read-only system directories, fresh /run, /proc, /dev and /tmp, a new pid namespace and
// session, and no capabilities.
Args base(bool nested) {
  Args out;
  if (nested) out = {"--unshare-user", "--uid", "1000", "--gid", "1000"};
  for (const char* dir : {"/usr", "/bin", "/sbin", "/lib", "/etc"}) out.insert(out.end(), {"--ro-bind", dir, dir});
  out.insert(out.end(), {"--tmpfs", "/run", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--unshare-pid",
                         "--new-session", "--cap-drop", "ALL"});
  return out;
}

// Host-dependent binds appended after the dependency-root arguments: /lib64 only where it is a
// directory and the WSL resolver file only where it exists.
Args host_tail() {
  Args out;
  if (fs::is_directory("/lib64")) out.insert(out.end(), {"--ro-bind", "/lib64", "/lib64"});
  if (fs::is_regular_file("/mnt/wsl/resolv.conf")) {
    out.insert(out.end(), {"--ro-bind", "/mnt/wsl/resolv.conf", "/mnt/wsl/resolv.conf"});
  }
  return out;
}

// Mode 0755 makes the one-line script an executable file for PATH lookups.
void make_program(const fs::path& path) {
  test::write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

TEST(BaseArgs, NestedUserComesFirstAndEveryBlockIsIsolated) {
  Args args;
  append_base_bwrap_args(args, false);
  EXPECT_EQ(args, base(false));
  args.clear();
  append_base_bwrap_args(args, true);
  EXPECT_EQ(args, base(true));
}

TEST(DependencyRootArgs, Table) {
  test::TempDir temp;
  fs::create_directories(temp / "with-lib/lib");
  fs::create_directories(temp / "no-lib");
  const std::string with_lib = (temp / "with-lib").string();
  const std::string no_lib = (temp / "no-lib").string();
  struct Case {
    std::optional<fs::path> root;
    bool add_lib;
    Args expected;
  };
  // A root is bound at /sandbox-deps and again at its own host path. LD_LIBRARY_PATH is set to
  // /sandbox-deps/lib only when add_lib is true and root/lib exists, and is unset otherwise. A
  // root already at /sandbox-deps, or a relative one, gets no second bind. No root adds nothing.
  const Case cases[] = {
      {std::nullopt, true, {}},
      {with_lib,
       true,
       {"--ro-bind", with_lib, "/sandbox-deps", "--ro-bind", with_lib, with_lib, "--setenv", "LD_LIBRARY_PATH",
        "/sandbox-deps/lib"}},
      {with_lib,
       false,
       {"--ro-bind", with_lib, "/sandbox-deps", "--ro-bind", with_lib, with_lib, "--unsetenv", "LD_LIBRARY_PATH"}},
      {no_lib,
       true,
       {"--ro-bind", no_lib, "/sandbox-deps", "--ro-bind", no_lib, no_lib, "--unsetenv", "LD_LIBRARY_PATH"}},
      {fs::path("/sandbox-deps"),
       true,
       {"--ro-bind", "/sandbox-deps", "/sandbox-deps", "--unsetenv", "LD_LIBRARY_PATH"}},
      {fs::path("rel"), true, {"--ro-bind", "rel", "/sandbox-deps", "--unsetenv", "LD_LIBRARY_PATH"}},
  };
  // Every case ends with the host tail, the no-root case included.
  for (const Case& c : cases) {
    Args args;
    append_dependency_root_args(args, c.root, c.add_lib);
    Args expected = c.expected;
    const Args tail = host_tail();
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(args, expected) << (c.root ? c.root->string() : "none");
  }
}

TEST(WrapCommand, DefaultLayoutGivesTheExactArgumentList) {
  test::TempDir temp;
  const fs::path agent = temp / "agent";
  const vocabulary::AgentPaths paths = agent_paths(agent);
  // The binary name claude puts the host binary at /sandbox-bin/claude.
  const SandboxLayout layout = SandboxLayout::for_agent(paths, "/usr/bin/claude", "claude");
  // The given cwd /ignored is replaced by the host workspace. K=V stays in env for the launcher
  // and never becomes a --setenv argument.
  const vocabulary::ProviderCommand wrapped = wrap_command_unchecked(
      paths, layout, vocabulary::ProviderCommand{"/sandbox-bin/claude", {"--a", "b"}, {{"K", "V"}}, "/ignored"});

  const std::string a = agent.string();
  Args expected = base(false);
  // After the base come empty mount points, then the agent binds (workspace, home, logs and
  // runtime writable; children read-only), the binary, a fixed guest environment, /workspace as
  // start directory, death with the parent and no network.
  expected.insert(expected.end(), {"--dir",
                                   "/sandbox-bin",
                                   "--dir",
                                   "/logs",
                                   "--dir",
                                   "/runtime",
                                   "--dir",
                                   "/home",
                                   "--dir",
                                   "/agents",
                                   "--bind",
                                   a + "/workspace",
                                   "/workspace",
                                   "--bind",
                                   a + "/sandbox-home",
                                   "/home/agent",
                                   "--ro-bind",
                                   a + "/children",
                                   "/agents",
                                   "--bind",
                                   a + "/logs",
                                   "/logs",
                                   "--bind",
                                   a + "/runtime",
                                   "/runtime",
                                   "--ro-bind",
                                   "/usr/bin/claude",
                                   "/sandbox-bin/claude",
                                   "--setenv",
                                   "HOME",
                                   "/home/agent",
                                   "--setenv",
                                   "USER",
                                   "agent",
                                   "--setenv",
                                   "LOGNAME",
                                   "agent",
                                   "--setenv",
                                   "SHELL",
                                   "/bin/bash",
                                   "--setenv",
                                   "PATH",
                                   "/home/agent/.local/bin:/sandbox-bin:/usr/bin:/bin",
                                   "--chdir",
                                   "/workspace",
                                   "--die-with-parent",
                                   "--unshare-net"});
  // The host's tmux and runtime-folder variables are cleared after the fixed environment, ahead of
  // the host tail.
  for (const char* name : {"TMUX", "TMUX_PANE", "TMUX_TMPDIR", "XDG_RUNTIME_DIR"}) {
    expected.insert(expected.end(), {"--unsetenv", name});
  }
  const Args tail = host_tail();
  expected.insert(expected.end(), tail.begin(), tail.end());
  // The guest command follows --, using the guest program path given.
  expected.insert(expected.end(), {"--", "/sandbox-bin/claude", "--a", "b"});
  EXPECT_EQ(wrapped.args, expected);
  EXPECT_TRUE(wrapped.program.is_absolute());
  EXPECT_EQ(wrapped.program.filename(), "bwrap");
  EXPECT_EQ(wrapped.env, (std::vector<std::pair<std::string, std::string>>{{"K", "V"}}));
  EXPECT_EQ(wrapped.cwd, paths.workspace_dir);
  // Wrapping creates the children directory on the host, which the read-only bind of /agents needs
  // as its source.
  EXPECT_TRUE(fs::is_directory(layout.host_children));
}

// Every optional piece is turned on at once, and each is checked by the contiguous run of
// arguments it yields rather than by position.
TEST(WrapCommand, EveryOptionalMountAndTheFullGuestPath) {
  test::TempDir temp;
  const fs::path agent = temp / "agent";
  const vocabulary::AgentPaths paths = agent_paths(agent);
  // An existing .venv/bin, node_modules/.bin and deps bin each earn a PATH entry.
  fs::create_directories(paths.workspace_dir / ".venv/bin");
  fs::create_directories(paths.workspace_dir / "node_modules/.bin");
  fs::create_directories(temp / "deps/bin");
  test::write_file(paths.runtime_dir / "sandbox_hosts", "127.0.0.1 localhost\n");
  SandboxLayout layout = SandboxLayout::for_agent(paths, "/usr/bin/claude", "claude")
                             .with_claude_plugin()
                             .with_node_root("/opt/node")
                             .with_codex_binary_root("/opt/pkg", "/node_modules/.bin/codex")
                             .with_unset_env("SECRET")
                             .with_unset_env("SECRET");
  layout.deps_root = temp / "deps";
  layout.shm_dir = temp / "shm";
  layout.hosts_file = paths.runtime_dir / "sandbox_hosts";
  layout.enable_weaker_nested_sandbox = true;
  const Args args = wrap_command_unchecked(paths, layout, {"prog", {}, {}, "/"}).args;
  // True when run occurs as a contiguous subsequence of args.
  auto has = [&](const Args& run) {
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
  };

  // The nested user namespace still leads the whole list.
  EXPECT_EQ(Args(args.begin(), args.begin() + 5), (Args{"--unshare-user", "--uid", "1000", "--gid", "1000"}));
  EXPECT_TRUE(has({"--bind", (temp / "shm").string(), "/dev/shm"}));
  EXPECT_TRUE(has({"--dir", "/plugin"}));
  // With the plugin, the prompt file is shown at /tmp/system_prompt.md and the runtime's
  // claude-plugin directory at /plugin.
  EXPECT_TRUE(has({"--ro-bind", paths.prompt_file.string(), "/tmp/system_prompt.md", "--ro-bind",
                   (paths.runtime_dir / "claude-plugin").string(), "/plugin"}));
  EXPECT_TRUE(has({"--ro-bind", "/opt/pkg", "/sandbox-codex", "--ro-bind", "/opt/node", "/sandbox-node"}));
  // With these options the host binary is not bound at /sandbox-bin/claude.
  EXPECT_FALSE(has({"--ro-bind", "/usr/bin/claude", "/sandbox-bin/claude"}));
  // Project tool directories come first, then node, the agent's own bin, the sandbox and deps
  // bins, and the system last.
  EXPECT_TRUE(has({"--setenv", "PATH",
                   "/workspace/.venv/bin:/workspace/node_modules/.bin:/sandbox-node/bin:/home/agent/.local/bin:"
                   "/sandbox-bin:/sandbox-deps/bin:/usr/bin:/bin"}));
  // The existing .venv also sets VIRTUAL_ENV and keeps Python from loading user site packages.
  EXPECT_TRUE(has({"--setenv", "VIRTUAL_ENV", "/workspace/.venv", "--setenv", "PYTHONNOUSERSITE", "1"}));
  // CLAUDECODE is cleared before the layout's own names, and the duplicate SECRET is kept.
  EXPECT_TRUE(has({"--unsetenv", "CLAUDECODE", "--unsetenv", "SECRET", "--unsetenv", "SECRET", "--ro-bind"}));
  // The hosts file replaces /etc/hosts as the last bind before the command.
  EXPECT_TRUE(has({"--ro-bind", (paths.runtime_dir / "sandbox_hosts").string(), "/etc/hosts", "--", "prog"}));
}

TEST(FindProgram, SkipsEmptyAndRelativeEntries) {
  test::TempDir temp;
  make_program(temp / "bin/tool");
  make_program(temp / "tool");
  {
    // The current directory holds tool too, but the empty, '.' and relative entries are skipped,
    // so the absolute entry decides.
    test::ScopedEnv env("PATH", ":.:rel/bin:" + (temp / "bin").string());
    fs::current_path(temp.path());
    EXPECT_EQ(find_program("tool", "the tool"), temp / "bin/tool");
  }
  {
    test::ScopedEnv env("PATH", ".:");
    // With only skipped entries the lookup fails, naming the program by its description.
    EXPECT_EQ(expect_error<util::Error>([] { find_program("tool", "the tool"); }), "the tool was not found in PATH");
  }
  {
    test::ScopedEnv env("PATH", std::nullopt);
    // With PATH unset, validation of a default layout fails on bwrap first.
    EXPECT_EQ(expect_error<util::Error>([] { validate_runtime(SandboxLayout{}, false); }),
              "bubblewrap (bwrap) was not found in PATH");
  }
  // Leaves the temporary directory so nothing runs inside it after it is removed.
  fs::current_path("/");
}

TEST(ValidateRuntime, NeedsSlirp4netnsSocatWhenAskedAndABinDirectoryInTheDependencyRoot) {
  test::TempDir temp;
  make_program(temp / "bin/bwrap");
  test::ScopedEnv env("PATH", (temp / "bin").string());
  SandboxLayout layout;
  // Never a sandbox sharing the host's network instead.
  EXPECT_EQ(expect_error<util::Error>([&] { validate_runtime(layout, false); }),
            "slirp4netns for the sandbox's network was not found in PATH");
  // Once slirp4netns exists, false passes without socat, while true also demands socat.
  make_program(temp / "bin/slirp4netns");
  EXPECT_NO_THROW(validate_runtime(layout, false));
  EXPECT_EQ(expect_error<util::Error>([&] { validate_runtime(layout, true); }),
            "socat for Claude Code's native Linux sandbox was not found in PATH");
  // A deps root without a bin directory fails even with every program found.
  layout.deps_root = temp / "deps";
  EXPECT_EQ(expect_error<util::Error>([&] { validate_runtime(layout, false); }),
            "sandbox.deps_root must contain a bin directory: " + (temp / "deps").string());
}

class DepsRoot : public ::testing::Test {
 protected:
  // Installs stand-in programs as `prefix`/bin/`name`, or links them to a system program.
  fs::path install(const std::string& prefix, const std::string& name) {
    const fs::path path = temp_ / prefix / "bin" / name;
    make_program(path);
    return path;
  }
  // A symlink to /usr/bin/env, which canonicalises into the system prefix /usr.
  fs::path link_system(const std::string& dir, const std::string& name) {
    const fs::path path = temp_ / dir / name;
    fs::create_directories(path.parent_path());
    fs::create_symlink("/usr/bin/env", path);
    return path;
  }
  // Replaces PATH with the given temp subdirectories joined by colons, in order.
  void use_path(const std::vector<std::string>& dirs) {
    std::string value;
    for (const auto& dir : dirs) value += (value.empty() ? "" : ":") + (temp_ / dir).string();
    env_.set("PATH", value);
  }

  test::TempDir temp_;
  // Starts each test with SANDBOX_DEPS_ROOT unset; the same object also sets PATH and HOME.
  test::ScopedEnv env_{"SANDBOX_DEPS_ROOT", std::nullopt};
};

TEST_F(DepsRoot, ConfiguredRootAndEnvironmentComeFirstUnchecked) {
  world::SandboxConfig config;
  config.deps_root = "/configured";
  // A configured root is returned as it is, without checking that it exists.
  EXPECT_EQ(detect_sandbox_deps_root(config, true), fs::path("/configured"));
  env_.set("SANDBOX_DEPS_ROOT", "");
  // An empty SANDBOX_DEPS_ROOT still counts and yields an empty path rather than nothing.
  EXPECT_EQ(detect_sandbox_deps_root({}, false), fs::path(""));
  env_.unset("SANDBOX_DEPS_ROOT");
  EXPECT_EQ(detect_sandbox_deps_root({}, false), std::nullopt);
}

TEST_F(DepsRoot, NonSystemPrefixesDecide) {
  // HOME points nowhere, so no prefix can overlap it.
  env_.set("HOME", "/nonexistent-home");
  install("opt-a", "bwrap");
  install("opt-a", "socat");
  install("opt-b", "socat");
  link_system("sys", "bwrap");
  link_system("sys", "socat");

  use_path({"opt-a/bin"});
  // Both programs resolve into opt-a/bin, so the root is its parent, canonicalised because the
  // temp path may itself pass through links.
  EXPECT_EQ(detect_sandbox_deps_root({}, true), fs::canonical(temp_.path()) / "opt-a");
  use_path({"sys"});
  EXPECT_EQ(detect_sandbox_deps_root({}, true), std::nullopt) << "links to /usr/bin count as system";
  // bwrap resolves through sys to /usr, so socat's non-system prefix opt-b decides alone.
  use_path({"opt-b/bin", "sys"});
  EXPECT_EQ(detect_sandbox_deps_root({}, true), fs::canonical(temp_.path()) / "opt-b") << "only socat's prefix";
}

TEST_F(DepsRoot, TwoDifferentPrefixesAndAPrefixAroundHomeFail) {
  install("opt-a", "bwrap");
  install("opt-b", "socat");
  // bwrap in opt-a and socat in opt-b give two non-system roots, and both are listed in the error.
  use_path({"opt-a/bin", "opt-b/bin"});
  env_.set("HOME", "/nonexistent-home");
  const fs::path real = fs::canonical(temp_.path());
  EXPECT_EQ(expect_error<util::Error>([] { detect_sandbox_deps_root({}, true); }),
            "bwrap and socat are in different non-system prefixes; set sandbox.deps_root in world.toml explicitly.\n"
            "  bwrap root: " +
                (real / "opt-a").string() + "\n  socat root: " + (real / "opt-b").string());

  // A prefix inside HOME fails; the earlier installs stay on disk but are no longer on PATH.
  install("home/u/.local", "bwrap");
  link_system("sys", "socat");
  use_path({"home/u/.local/bin", "sys"});
  env_.set("HOME", (temp_ / "home/u").string());
  EXPECT_EQ(expect_error<util::Error>([] { detect_sandbox_deps_root({}, true); }),
            "bwrap root " + (real / "home/u/.local").string() +
                " would expose the home directory in the sandbox; set sandbox.deps_root in world.toml explicitly.");
  // HOME inside the prefix fails as well.
  env_.set("HOME", (temp_ / "home/u/.local/bin").string());
  EXPECT_THROW(detect_sandbox_deps_root({}, true), util::Error);
}

TEST(ProgramPrefixRoot, Table) {
  // /usr/bin/env canonicalises, and the parent of its bin directory is the prefix.
  EXPECT_EQ(program_prefix_root("/usr/bin/env"), "/usr");
  EXPECT_EQ(expect_error<util::Error>([] { program_prefix_root("/no/such/bwrap"); }),
            "failed to canonicalize /no/such/bwrap: No such file or directory (os error 2)");
  // The root has no parent directory above its own.
  EXPECT_EQ(expect_error<util::Error>([] { program_prefix_root("/"); }), "failed to find parent directory for /");
  // The root and /usr (trailing slash ignored) are system prefixes; /usr/local and store paths are
  // not.
  EXPECT_FALSE(non_system_prefix("/"));
  EXPECT_FALSE(non_system_prefix("/usr/"));
  EXPECT_TRUE(non_system_prefix("/usr/local"));
  EXPECT_TRUE(non_system_prefix("/nix/store/abc-bubblewrap"));
}

}  // namespace
}  // namespace zorvane::sandbox
