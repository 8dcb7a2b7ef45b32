#pragma once

// Making a workspace usable before an agent starts on it: its folders exist, a Python project
// (pyproject.toml) has its environment installed with uv and a JavaScript project (package.json
// with package-lock.json) its packages with npm's clean install, on the host or, for a
// sandboxed agent, inside bubblewrap. Blocks the calling thread while installers run.

#include "world/config.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::workspace {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct WorkspacePreparation {
  std::filesystem::path workspace_dir;
  std::filesystem::path runtime_dir;
  // Used: deps_root, enable_weaker_nested_sandbox, add_deps_lib_to_library_path.
  world::SandboxConfig sandbox;
  bool sandboxed = false;
  // The zorvane executable, which gives a sandboxed step outbound networking with the host's
  // loopback cut off (sandbox/network.hpp); without it a sandboxed step has no network at all.
  std::filesystem::path relay_program;
};

struct PreparedWorkspace {
  // For an unsandboxed agent: the virtual environment and package binaries on PATH.
  EnvList env;
  // The Node.js installation the packages were installed with, when npm ran.
  std::optional<std::filesystem::path> node_root;
};

// One installation step, as run on the host and inside the sandbox.
struct DependencyCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::string sandbox_program;
  std::vector<std::string> sandbox_args;
  std::vector<std::pair<std::filesystem::path, std::string>> tool_binds;  // host path, guest path
  EnvList env;
  std::vector<std::string> unset_env;
  std::string context;  // prefix of the step's error texts
};

// Told when each installation step starts ("Installing Python dependencies with uv") and ends.
struct PreparationProgress {
  enum class Phase { Started, Finished };
  std::function<void(Phase, const std::string& step)> notify;
};

// Throws util::Error with the text of the first failure; nothing is undone.
PreparedWorkspace prepare_workspace(const WorkspacePreparation& preparation, const PreparationProgress& progress = {});

// Runs one step with empty input and captured output, waiting without a time limit. Sandboxed,
// it runs inside bwrap, in a network namespace of its own, and fails closed when bwrap (or, with
// a relay program, slirp4netns) is not on PATH. Throws util::Error:
// "{context}: failed to run command: {}", "{context}: command exited with status ...".
void run_dependency_command(const WorkspacePreparation& preparation, DependencyCommand command);

// The bwrap arguments of a sandboxed step: the shared blocks, a network namespace of its own, the workspace at
// /workspace, the runtime folder at /runtime, the tools read-only, PATH, the step's variables (paths under the runtime
// folder moved to /runtime) and "--" with the step's program and arguments.
std::vector<std::string> dependency_bwrap_args(const WorkspacePreparation& preparation,
                                               const DependencyCommand& command);

// What an unsandboxed agent adds to its environment: VIRTUAL_ENV and PYTHONNOUSERSITE for
// ".venv", then PATH with ".venv/bin" and "node_modules/.bin" ahead of the inherited PATH.
EnvList workspace_runtime_env(const std::filesystem::path& workspace_dir, bool sandboxed);

}  // namespace zorvane::workspace
