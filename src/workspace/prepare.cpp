/*
 * Readies a workspace before an agent runs. It makes the workspace and runtime folders and refuses
 * a half-present or non-npm JavaScript project before any installer starts. It then runs uv sync
 * for pyproject.toml and npm ci for package.json, in that order. Each installer is a
 * DependencyCommand carrying a host form and a sandbox form; run_dependency_command runs the host
 * form in the workspace, or the sandbox form under bwrap. Last, workspace_runtime_env builds the
 * unsandboxed agent's environment from the folders the installers left.
 */
#include "workspace/prepare.hpp"

#include "json/codec.hpp"
#include "sandbox/bwrap.hpp"
#include "sandbox/find_program.hpp"
#include "sandbox/network.hpp"
#include "sandbox/node_root.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdlib>

namespace zorvane::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPythonContext = "failed to prepare workspace Python environment";
constexpr std::string_view kJavaScriptContext = "failed to prepare workspace JavaScript environment";

using util::names_regular_file;

// stat follows symbolic links, so a link to a folder counts; any stat failure, a missing path
// included, counts as no folder.
bool names_directory(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> strings(std::initializer_list<const char*> literals) {
  return std::vector<std::string>(literals.begin(), literals.end());
}

// An IoError from util::create_dir_all becomes a util::Error naming which folder failed and its
// path.
void create_dir(const fs::path& dir, std::string_view what) {
  try {
    util::create_dir_all(dir);
  } catch (const util::IoError& e) {
    throw util::Error(fmt::format("failed to create workspace {} '{}': {}", what, utf8::lossy_path(dir), e.what()));
  }
}

// Both project files of a JavaScript workspace, or neither; a declared package manager must be npm.
bool check_javascript_project(const fs::path& workspace) {
  const fs::path manifest = workspace / "package.json";
  const fs::path lock = workspace / "package-lock.json";
  const bool has_manifest = names_regular_file(manifest);
  const bool has_lock = names_regular_file(lock);
  if (has_manifest && !has_lock) {
    throw util::Error("workspace has package.json, but package-lock.json is missing: " + utf8::lossy_path(lock));
  }
  if (has_lock && !has_manifest) {
    throw util::Error("workspace has package-lock.json, but package.json is missing: " + utf8::lossy_path(manifest));
  }
  // With neither file this is not a JavaScript project, and no npm step runs.
  if (!has_manifest) return false;
  std::string content;
  try {
    content = util::read_file(manifest);
  } catch (const util::IoError& e) {
    throw util::Error(fmt::format("failed to read '{}': {}", utf8::lossy_path(manifest), e.what()));
  }
  nlohmann::json value;
  try {
    value = json::decode<nlohmann::json>(content);
  } catch (const json::DecodeError& e) {
    throw util::Error(fmt::format("failed to parse '{}': {}", utf8::lossy_path(manifest), e.what()));
  }
  // A manifest that is not an object, or has no packageManager, is accepted as an npm project.
  if (!value.is_object() || !value.contains("packageManager")) return true;
  const nlohmann::json& manager = value["packageManager"];
  if (!manager.is_string()) {
    throw util::Error(fmt::format("packageManager in '{}' must be a string", utf8::lossy_path(manifest)));
  }
  const std::string& name = manager.get_ref<const std::string&>();
  // Accepts "npm", or "npm@" followed by anything; "pnpm@8" and "npmx" are refused.
  if (name != "npm" && !name.starts_with("npm@")) {
    throw util::Error(
        fmt::format("workspace packageManager '{}' is unsupported; Zorvane currently supports npm", name));
  }
  return true;
}

// The host form runs the resolved uv; the sandbox form runs the same arguments through uv bound at
// /workspace-tools/uv. Dependencies are installed without the project itself or dev groups, and
// files are copied rather than linked. Inside the sandbox, guest_value rewrites the runtime-folder
// Python path to /runtime/python.
DependencyCommand python_step(const fs::path& uv, const fs::path& runtime_dir) {
  DependencyCommand step;
  step.program = uv;
  step.args = strings({"sync", "--no-install-project", "--no-dev", "--link-mode", "copy"});
  step.sandbox_program = "/workspace-tools/uv";
  step.sandbox_args = step.args;
  step.tool_binds = {{uv, "/workspace-tools/uv"}};
  step.env = {{"UV_PYTHON_INSTALL_DIR", utf8::lossy_path(runtime_dir / "python")}};
  step.unset_env = strings({"UV_NO_SYNC", "VIRTUAL_ENV"});
  step.context = kPythonContext;
  return step;
}

// The host form runs node on the npm CLI script's host path. In the sandbox, node's root is bound
// at /workspace-node and npm's package root at /workspace-npm, so the script is named by its guest
// path. HOME and the cache lie in the runtime folder, whose subfolders prepare_workspace creates
// first.
DependencyCommand javascript_step(const fs::path& node_root, const sandbox::NpmCli& npm, const fs::path& runtime_dir) {
  DependencyCommand step;
  step.program = node_root / "bin" / "node";
  step.args = {utf8::lossy_path(npm.script), "ci", "--omit=dev", "--no-audit", "--no-fund"};
  step.sandbox_program = "/workspace-node/bin/node";
  step.sandbox_args = strings({"/workspace-npm/bin/npm-cli.js", "ci", "--omit=dev", "--no-audit", "--no-fund"});
  step.tool_binds = {{node_root, "/workspace-node"}, {npm.package_root, "/workspace-npm"}};
  step.env = {{"HOME", utf8::lossy_path(runtime_dir / "npm-home")},
              {"npm_config_cache", utf8::lossy_path(runtime_dir / "npm-cache")},
              {"npm_config_update_notifier", "false"}};
  step.context = kJavaScriptContext;
  return step;
}

// A value that names a path under the runtime folder (whole components) as seen inside.
std::string guest_value(const std::string& value, const fs::path& runtime_dir) {
  // With runtime_dir "/home/u/rt", "/home/u/rt/npm-cache" becomes "/runtime/npm-cache" and
  // "/home/u/rt" itself becomes "/runtime". "/home/u/rtx/c" (the component "rtx" differs) and
  // "false" come back unchanged.
  const fs::path path(value);
  auto at = path.begin();
  for (auto part = runtime_dir.begin(); part != runtime_dir.end(); ++part, ++at) {
    if (part->empty()) continue;  // a trailing separator
    if (at == path.end() || *at != *part) return value;
  }
  fs::path guest = "/runtime";
  for (; at != path.end(); ++at) {
    if (!at->empty()) guest /= *at;
  }
  return guest.string();
}

void run_step(const WorkspacePreparation& preparation, const PreparationProgress& progress, const std::string& name,
              DependencyCommand step) {
  // Finished is reported only when the step succeeds; a thrown error skips it.
  if (progress.notify) progress.notify(PreparationProgress::Phase::Started, name);
  run_dependency_command(preparation, std::move(step));
  if (progress.notify) progress.notify(PreparationProgress::Phase::Finished, name);
}

}  // namespace

std::vector<std::string> dependency_bwrap_args(const WorkspacePreparation& preparation,
                                               const DependencyCommand& command) {
  std::vector<std::string> args;
  sandbox::append_base_bwrap_args(args, preparation.sandbox.enable_weaker_nested_sandbox);
  // Package scripts are the workspace's code: they never reach the host's loopback either.
  args.push_back("--unshare-net");
  // /workspace-tools is made as an empty folder in the sandbox so tool binds such as
  // /workspace-tools/uv have a place, and PATH lists it first so the bound uv is found by name.
  for (const std::string& arg :
       {std::string("--dir"), std::string("/workspace-tools"), std::string("--bind"),
        utf8::lossy_path(preparation.workspace_dir), std::string("/workspace"), std::string("--bind"),
        utf8::lossy_path(preparation.runtime_dir), std::string("/runtime")}) {
    args.push_back(arg);
  }
  for (const auto& [host, guest] : command.tool_binds) {
    args.insert(args.end(), {"--ro-bind", utf8::lossy_path(host), guest});
  }
  std::string search_path;
  // With a dependency root, /sandbox-deps/bin goes on PATH after the tools; without one the call
  // still runs, passed no root.
  if (preparation.sandbox.deps_root) {
    sandbox::append_dependency_root_args(args, preparation.sandbox.deps_root,
                                         preparation.sandbox.add_deps_lib_to_library_path);
    search_path = "/workspace-tools:/sandbox-deps/bin:/usr/local/bin:/usr/bin:/bin";
  } else {
    sandbox::append_dependency_root_args(args, std::nullopt, preparation.sandbox.add_deps_lib_to_library_path);
    search_path = "/workspace-tools:/usr/local/bin:/usr/bin:/bin";
  }
  args.insert(args.end(), {"--setenv", "PATH", search_path, "--chdir", "/workspace"});
  for (const auto& [name, value] : command.env) {
    // Values under the runtime folder are rewritten to their /runtime form, since that folder is
    // bound there; other values pass unchanged.
    args.insert(args.end(), {"--setenv", name, guest_value(value, preparation.runtime_dir)});
  }
  for (const std::string& name : command.unset_env) {
    args.insert(args.end(), {"--unsetenv", name});
  }
  // "--" ends bwrap's own options, so the program's arguments are not read as bwrap's.
  args.push_back("--");
  args.push_back(command.sandbox_program);
  args.insert(args.end(), command.sandbox_args.begin(), command.sandbox_args.end());
  return args;
}

// Sandboxed, the process is bwrap itself, or the relay program given slirp4netns and bwrap
// followed by the bwrap arguments. Unsandboxed, the host program runs in the workspace with the
// step's variables set.
void run_dependency_command(const WorkspacePreparation& preparation, DependencyCommand command) {
  std::optional<util::Command> process;
  if (preparation.sandboxed) {
    // Fails closed: without bwrap nothing is installed on the host instead.
    const auto located = [&](std::string_view name, std::string_view label) {
      try {
        return sandbox::find_program(name, label);
      } catch (const util::Error& e) {
        throw util::Error(command.context + ": " + e.what());
      }
    };
    const fs::path bwrap = located("bwrap", sandbox::kBwrapLabel);
    if (preparation.relay_program.empty()) {
      process.emplace(bwrap);
    } else {
      process.emplace(preparation.relay_program);
      process->args(sandbox::private_network_args(located("slirp4netns", sandbox::kSlirpLabel), bwrap));
    }
    process->args(dependency_bwrap_args(preparation, command));
  } else {
    process.emplace(command.program);
    process->args(command.args).current_dir(preparation.workspace_dir);
    for (const auto& [name, value] : command.env) process->env(name, value);
  }
  for (const std::string& name : command.unset_env) process->env_remove(name);
  // Null input leaves nothing for an installer to wait on; both outputs are captured for the error
  // text.
  process->set_stdin(util::Stdio::null()).set_stdout(util::Stdio::piped()).set_stderr(util::Stdio::piped());
  util::Output output{util::ExitStatus(0), {}, {}};
  try {
    output = process->output();
  } catch (const util::IoError& e) {
    throw util::Error(fmt::format("{}: failed to run command: {}", command.context, e.what()));
  }
  // A non-zero status becomes an error carrying the status and both streams, decoded lossily.
  if (!output.status.success()) {
    throw util::Error(fmt::format("{}: command exited with status {}\nstdout:\n{}\nstderr:\n{}", command.context,
                                  output.status.to_string(), utf8::lossy(output.stdout_data),
                                  utf8::lossy(output.stderr_data)));
  }
}

// Example: with both folders and an inherited PATH of "/usr/bin", PATH becomes
// "<ws>/.venv/bin:<ws>/node_modules/.bin:/usr/bin". With neither folder the list is empty and PATH
// is left alone. PYTHONNOUSERSITE keeps the user's site-packages off Python's path.
EnvList workspace_runtime_env(const fs::path& workspace_dir, bool sandboxed) {
  if (sandboxed) return {};
  const fs::path venv = workspace_dir / ".venv";
  const fs::path node_bin = workspace_dir / "node_modules" / ".bin";
  const bool has_venv = names_directory(venv);
  const bool has_node_bin = names_directory(node_bin);
  if (!has_venv && !has_node_bin) return {};
  EnvList env;
  std::vector<std::string> entries;
  if (has_venv) {
    entries.push_back(utf8::lossy_path(venv / "bin"));
    env.emplace_back("VIRTUAL_ENV", utf8::lossy_path(venv));
    env.emplace_back("PYTHONNOUSERSITE", "1");
  }
  if (has_node_bin) entries.push_back(utf8::lossy_path(node_bin));
  // With PATH unset nothing is appended: an empty entry would search the current folder.
  if (const char* inherited = std::getenv("PATH")) entries.push_back(utf8::lossy(inherited));
  std::string path;
  for (const std::string& entry : entries) {
    // Joins with colons, with no leading or trailing separator.
    if (!path.empty()) path.push_back(':');
    path += entry;
  }
  env.emplace_back("PATH", path);
  return env;
}

// The JavaScript files are checked before uv runs, so a broken JavaScript project fails before any
// installer starts.
PreparedWorkspace prepare_workspace(const WorkspacePreparation& preparation, const PreparationProgress& progress) {
  create_dir(preparation.workspace_dir, "directory");
  create_dir(preparation.runtime_dir, "runtime directory");
  const bool javascript = check_javascript_project(preparation.workspace_dir);

  const fs::path pyproject = preparation.workspace_dir / "pyproject.toml";
  if (names_regular_file(pyproject)) {
    const std::optional<fs::path> uv = sandbox::resolve_program("uv");
    if (!uv)
      throw util::Error("workspace has pyproject.toml, but uv was not found in PATH: " + utf8::lossy_path(pyproject));
    run_step(preparation, progress, "Installing Python dependencies with uv",
             python_step(*uv, preparation.runtime_dir));
  }

  PreparedWorkspace prepared;
  if (javascript) {
    const std::optional<fs::path> node_root = sandbox::resolve_node_root();
    if (!node_root) throw util::Error("workspace has package-lock.json, but Node.js was not found in PATH");
    const sandbox::NpmCli npm = sandbox::resolve_npm_cli();
    // The JavaScript step's HOME and npm cache point at these, so they must exist first; a failure
    // keeps only the IoError's text.
    for (const char* dir : {"npm-home", "npm-cache"}) {
      try {
        util::create_dir_all(preparation.runtime_dir / dir);
      } catch (const util::IoError& e) {
        throw util::Error(e.what());
      }
    }
    run_step(preparation, progress, "Installing JavaScript dependencies with npm ci",
             javascript_step(*node_root, npm, preparation.runtime_dir));
    // Set only when npm ran.
    prepared.node_root = node_root;
  }
  // Read after the installers, so the .venv and node_modules/.bin they made are found.
  prepared.env = workspace_runtime_env(preparation.workspace_dir, preparation.sandboxed);
  return prepared;
}

}  // namespace zorvane::workspace
