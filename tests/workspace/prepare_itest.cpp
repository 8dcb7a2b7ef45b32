// Workspace preparation with real installers: npm on an offline fixture, a uv stand-in, and
// bubblewrap where the machine allows namespaces.

#include "sandbox/node_root.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/process.hpp"
#include "workspace/prepare.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace zorvane::workspace {
namespace {

namespace fs = std::filesystem;
using zorvane::test::expect_error;
using zorvane::test::read_file;
using zorvane::test::ScopedEnv;
using zorvane::test::TempDir;
using zorvane::test::write_file;

const fs::path kTests = zorvane::test::source_dir() / "tests/workspace";

std::string host_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

// The uv stand-in first on PATH, npm kept offline with its registry at a closed loopback port.
struct Installers {
  // Kept as a member so a test can set more variables on the same scope after construction, as
  // AFailingUvStopsBeforeNpm does with ZORVANE_UV_EXIT.
  ScopedEnv env;
  Installers() {
    env.set("PATH", (kTests / "stand-ins").string() + ":" + host_path())
        .set("npm_config_offline", "true")
        .set("npm_config_registry", "http://127.0.0.1:9/")
        .set("VIRTUAL_ENV", "/should/not/leak")
        .set("UV_NO_SYNC", "1")
        .unset("ZORVANE_UV_EXIT");
  }
};

// A temporary folder with the workspace and runtime folders named beneath it but not created. The
// preparation fields are workspace dir, runtime dir, sandbox options and the sandboxed flag, here
// false.
struct Project {
  TempDir dir;
  WorkspacePreparation preparation{dir / "workspace", dir / "runtime", {}, false};

  // fs::copy with a recursive directory source creates the workspace folder as the target, so no
  // create_directories is needed first.
  void add_npm_fixture() {
    fs::copy(kTests / "fixtures/npm-project", preparation.workspace_dir, fs::copy_options::recursive);
  }
  // A minimal pyproject.toml, enough for preparation to treat the workspace as a Python project
  // and run uv.
  void add_pyproject() { write_file(preparation.workspace_dir / "pyproject.toml", "[project]\nname = \"x\"\n"); }
  std::string uv_call() const {
    const fs::path record = preparation.runtime_dir / "uv-call.txt";
    return fs::exists(record) ? read_file(record) : "";
  }
};

// Runs bwrap with the root bound read-only and `true` as the program. A missing binary (IoError)
// or a failing status both mean the sandbox tests must be skipped.
bool bwrap_works() {
  try {
    return util::Command("bwrap").args({"--ro-bind", "/", "/", "true"}).output().status.success();
  } catch (const util::IoError&) {
    return false;
  }
}

// Returns the first entry with that name. "<absent>" keeps a missing variable apart from one set
// to an empty value.
std::string env_value(const EnvList& env, const std::string& name) {
  for (const auto& [key, value] : env) {
    if (key == name) return value;
  }
  return "<absent>";
}

// With no package.json, lockfile or pyproject.toml, preparation only creates the two folders,
// finds no node root and returns no variables.
TEST(PrepareWorkspace, NeitherProjectOnlyMakesTheFolders) {
  Installers installers;
  Project project;
  const PreparedWorkspace prepared = prepare_workspace(project.preparation);
  EXPECT_TRUE(fs::is_directory(project.preparation.workspace_dir));
  EXPECT_TRUE(fs::is_directory(project.preparation.runtime_dir));
  EXPECT_FALSE(prepared.node_root);
  EXPECT_TRUE(prepared.env.empty());
}

// Each case writes package.json unless the manifest is empty and writes a lockfile when `lock` is
// set. The expected text uses {ws} for the workspace path.
TEST(PrepareWorkspace, ProjectFileChecks) {
  // Without Node.js a project that passes the checks stops at the next step.
  ScopedEnv env("PATH", "/nonexistent");
  const std::string passed = "workspace has package-lock.json, but Node.js was not found in PATH";
  struct Case {
    std::string manifest;  // empty: no package.json
    bool lock;
    std::string error;
  };
  // A lockfile missing beside package.json is reported, and so is the reverse. A packageManager
  // other than npm is refused, and a non-string value is an error. Malformed JSON is reported with
  // its line and column. Plain "npm", a versioned npm and an array manifest all reach the Node.js
  // lookup.
  const Case cases[] = {
      {R"({"name":"x"})", false,
       "workspace has package.json, but package-lock.json is missing: {ws}/package-lock.json"},
      {"", true, "workspace has package-lock.json, but package.json is missing: {ws}/package.json"},
      {R"({"packageManager":"pnpm@9"})", true,
       "workspace packageManager 'pnpm@9' is unsupported; Zorvane currently supports npm"},
      {R"({"packageManager":7})", true, "packageManager in '{ws}/package.json' must be a string"},
      {R"({"packageManager":"npm"})", true, passed},
      {R"({"packageManager":"npm@10.8.1"})", true, passed},
      {R"(["an array passes"])", true, passed},
      {"{broken", true, "failed to parse '{ws}/package.json': key must be a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    // A fresh Project per case, so files written for one case never reach the next.
    Project project;
    fs::create_directories(project.preparation.workspace_dir);
    if (!c.manifest.empty()) write_file(project.preparation.workspace_dir / "package.json", c.manifest);
    if (c.lock)
      write_file(project.preparation.workspace_dir / "package-lock.json", R"({"lockfileVersion":3,"packages":{}})");
    std::string expected = c.error;
    const std::string ws = project.preparation.workspace_dir.string();
    // Replaces every {ws} placeholder, searching from the start after each replacement.
    for (std::size_t at; (at = expected.find("{ws}")) != std::string::npos;) expected.replace(at, 4, ws);
    // The manifest is streamed after a mismatch to show which case failed.
    EXPECT_EQ(expect_error<util::Error>([&] { prepare_workspace(project.preparation); }), expected) << c.manifest;
  }
}

TEST(PrepareWorkspace, UvSyncsWithoutTheCallersVirtualEnvironment) {
  Installers installers;
  Project project;
  fs::create_directories(project.preparation.workspace_dir);
  project.add_pyproject();
  std::vector<std::string> steps;
  // Records each callback as "start " or "end " followed by the step text, so the test can check
  // the phases come in pairs and in order.
  PreparationProgress progress{[&](PreparationProgress::Phase phase, const std::string& step) {
    steps.push_back((phase == PreparationProgress::Phase::Started ? "start " : "end ") + step);
  }};
  const PreparedWorkspace prepared = prepare_workspace(project.preparation, progress);
  EXPECT_EQ(project.uv_call(), "args=sync --no-install-project --no-dev --link-mode copy\ncwd=" +
                                   project.preparation.workspace_dir.string() +
                                   "\nUV_PYTHON_INSTALL_DIR=" + (project.preparation.runtime_dir / "python").string() +
                                   "\nVIRTUAL_ENV=<unset>\nUV_NO_SYNC=<unset>\n");
  EXPECT_EQ(steps, (std::vector<std::string>{"start Installing Python dependencies with uv",
                                             "end Installing Python dependencies with uv"}));
  const fs::path venv = project.preparation.workspace_dir / ".venv";
  EXPECT_EQ(env_value(prepared.env, "VIRTUAL_ENV"), venv.string());
  EXPECT_EQ(env_value(prepared.env, "PYTHONNOUSERSITE"), "1");
  EXPECT_EQ(env_value(prepared.env, "PATH"), (venv / "bin").string() + ":" + std::getenv("PATH"));
}

TEST(PrepareWorkspace, AFailingUvStopsBeforeNpm) {
  Installers installers;
  installers.env.set("ZORVANE_UV_EXIT", "3");
  Project project;
  project.add_npm_fixture();
  project.add_pyproject();
  // The error carries the exit status and both captured streams, each under its own heading.
  EXPECT_EQ(expect_error<util::Error>([&] { prepare_workspace(project.preparation); }),
            "failed to prepare workspace Python environment: command exited with status exit status: 3\nstdout:\n"
            "resolved 3 packages\n\nstderr:\nuv: something to say\n");
  // No node_modules means npm never ran: the Python step runs first and its failure ends
  // preparation.
  EXPECT_FALSE(fs::exists(project.preparation.workspace_dir / "node_modules"));
}

// PATH names a folder that does not exist, so uv cannot be found. The message names the
// pyproject.toml that asked for it.
TEST(PrepareWorkspace, MissingUvNamesTheProjectFile) {
  ScopedEnv env("PATH", "/nonexistent");
  Project project;
  fs::create_directories(project.preparation.workspace_dir);
  project.add_pyproject();
  EXPECT_EQ(expect_error<util::Error>([&] { prepare_workspace(project.preparation); }),
            "workspace has pyproject.toml, but uv was not found in PATH: " +
                (project.preparation.workspace_dir / "pyproject.toml").string());
}

// npm is kept offline, so this only passes because the fixture's dependencies are local and
// locked.
TEST(PrepareWorkspace, NpmCleanInstallsOffline) {
  Installers installers;
  Project project;
  project.add_npm_fixture();
  const PreparedWorkspace prepared = prepare_workspace(project.preparation);
  const fs::path bin = project.preparation.workspace_dir / "node_modules/.bin";
  EXPECT_TRUE(fs::exists(bin / "hello"));
  ASSERT_TRUE(prepared.node_root);
  // The node root returned must match the one sandbox::resolve_node_root finds on its own.
  EXPECT_EQ(prepared.node_root, sandbox::resolve_node_root());
  // rfind with position 0 is a prefix test: PATH must begin with node_modules/.bin followed by a
  // colon.
  EXPECT_EQ(env_value(prepared.env, "PATH").rfind(bin.string() + ":", 0), 0u);
  // Only a JavaScript project here, so no Python virtual environment is announced.
  EXPECT_EQ(env_value(prepared.env, "VIRTUAL_ENV"), "<absent>");
  // npm's cache is kept under the runtime folder, not in the user's home.
  EXPECT_TRUE(fs::is_directory(project.preparation.runtime_dir / "npm-cache"));
}

TEST(PrepareWorkspace, AnOutOfStepLockfileCarriesNpmsError) {
  Installers installers;
  Project project;
  project.add_npm_fixture();
  // A local dependency the lockfile does not know: npm needs no registry to refuse it.
  write_file(project.preparation.workspace_dir / "vendor/extra/package.json", R"({"name":"extra","version":"1.0.0"})");
  // package.json now lists `extra`, which the copied lockfile lacks, so a clean install must
  // refuse.
  write_file(project.preparation.workspace_dir / "package.json",
             R"({"name":"npm-fixture","version":"1.0.0","dependencies":)"
             R"({"hello":"file:vendor/hello","extra":"file:vendor/extra"}})");
  const std::string error = expect_error<util::Error>([&] { prepare_workspace(project.preparation); });
  // A prefix check only, since npm's exact exit status is not fixed here.
  EXPECT_EQ(
      error.rfind("failed to prepare workspace JavaScript environment: command exited with status exit status: ", 0),
      0u)
      << error;
  // npm's own stderr must be carried in the error, not replaced.
  EXPECT_NE(error.find("\nstderr:\nnpm error"), std::string::npos) << error;
  EXPECT_NE(error.find("in sync"), std::string::npos) << error;
}

TEST(WorkspaceRuntimeEnv, PathWithoutAnInheritedPathHasNoEmptyEntry) {
  TempDir dir;
  fs::create_directories(dir / ".venv/bin");
  fs::create_directories(dir / "node_modules/.bin");
  // PATH is removed entirely, not just emptied.
  ScopedEnv env("PATH", std::nullopt);
  const EnvList listed = workspace_runtime_env(dir.path(), false);
  // With no inherited PATH the result is just the two bin folders, .venv first, with no trailing
  // colon.
  EXPECT_EQ(env_value(listed, "PATH"), (dir / ".venv/bin").string() + ":" + (dir / "node_modules/.bin").string());
  // With the flag true the list is empty, matching the empty variables that sandboxed preparation
  // returns.
  EXPECT_TRUE(workspace_runtime_env(dir.path(), true).empty());
}

// Builds the bubblewrap argument list without running it, so it needs no namespaces.
TEST(PrepareInSandbox, ArgumentsMapRuntimePathsInside) {
  WorkspacePreparation preparation{"/w/ws", "/w/rt", {}, true};
  DependencyCommand command;
  command.sandbox_program = "/workspace-tools/uv";
  command.sandbox_args = {"sync"};
  command.tool_binds = {{"/opt/uv", "/workspace-tools/uv"}};
  // Values equal to the runtime folder or below it are rewritten to /runtime. "/w/rtx/a" only
  // shares a text prefix and must stay as it is. FLAG shows that non-path values pass through
  // unchanged.
  command.env = {{"HOME", "/w/rt/npm-home"}, {"CACHE", "/w/rt"}, {"OTHER", "/w/rtx/a"}, {"FLAG", "false"}};
  command.unset_env = {"VIRTUAL_ENV"};
  const std::vector<std::string> args = dependency_bwrap_args(preparation, command);
  std::ostringstream joined;
  for (const auto& arg : args) joined << arg << ' ';
  const std::string text = joined.str();
  // The tools folder is created, workspace and runtime are bound writable at /workspace and
  // /runtime, and each tool binary is bound read-only at its sandbox path.
  EXPECT_NE(text.find("--dir /workspace-tools --bind /w/ws /workspace --bind /w/rt /runtime --ro-bind /opt/uv "
                      "/workspace-tools/uv "),
            std::string::npos)
      << text;
  // Expected order: PATH with the tools folder first, the working folder, the command's variables
  // (mapped), its unsets, then -- and the program with its arguments.
  EXPECT_NE(text.find("--setenv PATH /workspace-tools:/usr/local/bin:/usr/bin:/bin --chdir /workspace --setenv HOME "
                      "/runtime/npm-home --setenv CACHE /runtime --setenv OTHER /w/rtx/a --setenv FLAG false "
                      "--unsetenv VIRTUAL_ENV -- /workspace-tools/uv sync "),
            std::string::npos)
      << text;
  // With a deps root, /sandbox-deps/bin joins PATH right after the tools folder.
  preparation.sandbox.deps_root = "/deps";
  const std::vector<std::string> with_deps = dependency_bwrap_args(preparation, command);
  EXPECT_NE(
      std::find(with_deps.begin(), with_deps.end(), "/workspace-tools:/sandbox-deps/bin:/usr/local/bin:/usr/bin:/bin"),
      with_deps.end());
}

TEST(PrepareInSandbox, FailsClosedWithoutBubblewrap) {
  Installers installers;
  installers.env.set("PATH", (kTests / "stand-ins").string());
  Project project;
  project.preparation.sandboxed = true;
  fs::create_directories(project.preparation.workspace_dir);
  project.add_pyproject();
  EXPECT_EQ(expect_error<util::Error>([&] { prepare_workspace(project.preparation); }),
            "failed to prepare workspace Python environment: bubblewrap (bwrap) was not found in PATH");
  // An empty record and no .venv show the sandbox check happens before uv runs, not after.
  EXPECT_EQ(project.uv_call(), "");
  EXPECT_FALSE(fs::exists(project.preparation.workspace_dir / ".venv"));
}

TEST(PrepareInSandbox, UvAndNpmRunInsideBubblewrap) {
  // Skipped, not failed, where bubblewrap cannot create namespaces.
  if (!bwrap_works()) GTEST_SKIP() << "namespaces are not allowed here";
  Installers installers;
  Project project;
  project.preparation.sandboxed = true;
  project.add_npm_fixture();
  project.add_pyproject();
  const PreparedWorkspace prepared = prepare_workspace(project.preparation);
  // Inside the sandbox, uv sees the mapped paths /workspace and /runtime/python, not the host
  // ones.
  EXPECT_EQ(project.uv_call(),
            "args=sync --no-install-project --no-dev --link-mode copy\ncwd=/workspace\n"
            "UV_PYTHON_INSTALL_DIR=/runtime/python\nVIRTUAL_ENV=<unset>\nUV_NO_SYNC=<unset>\n");
  EXPECT_TRUE(fs::exists(project.preparation.workspace_dir / "node_modules/.bin/hello"));
  EXPECT_TRUE(fs::is_directory(project.preparation.workspace_dir / ".venv/bin"));
  // Sandboxed preparation returns no variables but still resolves a node root.
  EXPECT_TRUE(prepared.env.empty());
  EXPECT_TRUE(prepared.node_root);
}

}  // namespace
}  // namespace zorvane::workspace
