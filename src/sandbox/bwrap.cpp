/*
 * Builds bubblewrap command lines that run a provider command, or one lone program, with no
 * network, a private PID namespace and read-only system folders. wrap_command_unchecked binds the
 * workspace, home, logs and runtime writable and the other roots read-only, sets a guest PATH and
 * removes chosen variables. It then appends '--' and the original program with its arguments. Both
 * wrappers resolve bwrap last, falling back to a fixed absolute path.
 */
#include "sandbox/bwrap.hpp"

#include "sandbox/find_program.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"

#include <sys/stat.h>

#include <system_error>

namespace zorvane::sandbox {

namespace fs = std::filesystem;

namespace {

// Where bwrap is looked for when PATH has none; validate_runtime has refused such a PATH
// already, and an absolute name can never pick up a file planted in the workspace.
constexpr std::string_view kFallbackBwrap = "/usr/bin/bwrap";

// File-system questions that cannot be answered count as "no".
bool directory_at(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool regular_file_at(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void add(std::vector<std::string>& args, std::initializer_list<std::string> values) {
  args.insert(args.end(), values.begin(), values.end());
}

// Builds the guest PATH, where earlier entries win: the workspace's own tools, then optional node,
// the agent's local bin, /sandbox-bin, dependencies, and the system folders last. With none of the
// optional parts it is /home/agent/.local/bin:/sandbox-bin:/usr/bin:/bin.
std::string guest_path(const vocabulary::AgentPaths& paths, const SandboxLayout& layout) {
  std::vector<std::string> entries;
  if (directory_at(paths.workspace_dir / ".venv" / "bin")) entries.push_back("/workspace/.venv/bin");
  if (directory_at(paths.workspace_dir / "node_modules" / ".bin")) entries.push_back("/workspace/node_modules/.bin");
  if (layout.node_guest_root) entries.push_back("/sandbox-node/bin");
  entries.push_back("/home/agent/.local/bin");
  entries.push_back("/sandbox-bin");
  if (layout.deps_root) entries.push_back("/sandbox-deps/bin");
  entries.push_back("/usr/bin");
  entries.push_back("/bin");
  std::string out;
  for (const std::string& entry : entries) {
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out;
}

}  // namespace

// The bwrap on PATH, else the fallback.
fs::path bwrap_program() {
  // Any util::Error from the lookup selects the fallback instead of failing.
  try {
    return find_program("bwrap", kBwrapLabel);
  } catch (const util::Error&) {
    return kFallbackBwrap;
  }
}

fs::path slirp4netns_program() { return find_program("slirp4netns", kSlirpLabel); }

// The lookups are made only so that they can throw, and their results are discarded. bwrap_program
// repeats the bwrap lookup when a command is wrapped.
void validate_runtime(const SandboxLayout& layout, bool needs_socat) {
  find_program("bwrap", kBwrapLabel);
  find_program("slirp4netns", kSlirpLabel);
  if (needs_socat) find_program("socat", kSocatLabel);
  if (layout.deps_root && !directory_at(*layout.deps_root / "bin")) {
    throw util::Error("sandbox.deps_root must contain a bin directory: " + utf8::lossy_path(*layout.deps_root));
  }
}

void append_base_bwrap_args(std::vector<std::string>& args, bool enable_weaker_nested_sandbox) {
  // In the weaker nested mode, bwrap also creates a user namespace and maps the sandbox user to
  // fixed ids.
  if (enable_weaker_nested_sandbox) add(args, {"--unshare-user", "--uid", "1000", "--gid", "1000"});
  for (const char* dir : {"/usr", "/bin", "/sbin", "/lib", "/etc"}) add(args, {"--ro-bind", dir, dir});
  add(args, {"--tmpfs", "/run", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  add(args, {"--unshare-pid", "--new-session", "--cap-drop", "ALL"});
}

void append_dependency_root_args(std::vector<std::string>& args, const std::optional<fs::path>& root,
                                 bool add_deps_lib_to_library_path) {
  if (root) {
    add(args, {"--ro-bind", utf8::lossy_path(*root), "/sandbox-deps"});
    // The root is also mounted at its own host path unless that path is /sandbox-deps already, so
    // the folder is reachable under both names inside.
    if (root->is_absolute() && !same_components(*root, "/sandbox-deps")) {
      add(args, {"--ro-bind", utf8::lossy_path(*root), utf8::lossy_path(*root)});
    }
    if (add_deps_lib_to_library_path && directory_at(*root / "lib")) {
      add(args, {"--setenv", "LD_LIBRARY_PATH", "/sandbox-deps/lib"});
    } else {
      // LD_LIBRARY_PATH is changed only when a dependency root is given. It is then either pointed
      // at /sandbox-deps/lib or removed.
      add(args, {"--unsetenv", "LD_LIBRARY_PATH"});
    }
  }
  // These binds are added only where the host has the source, because binding a missing source
  // makes bwrap fail.
  if (directory_at("/lib64")) add(args, {"--ro-bind", "/lib64", "/lib64"});
  if (regular_file_at("/mnt/wsl/resolv.conf")) add(args, {"--ro-bind", "/mnt/wsl/resolv.conf", "/mnt/wsl/resolv.conf"});
}

vocabulary::ProviderCommand wrap_command_unchecked(const vocabulary::AgentPaths& paths, const SandboxLayout& layout,
                                                   vocabulary::ProviderCommand command) {
  std::error_code ignored;
  // host_children must exist before it can be bound. Creation errors are ignored, so bwrap itself
  // fails on the bind if the folder is still missing.
  fs::create_directories(layout.host_children, ignored);

  std::vector<std::string> args;
  append_base_bwrap_args(args, layout.enable_weaker_nested_sandbox);
  add(args, {"--dir", "/sandbox-bin"});
  if (layout.shm_dir) add(args, {"--bind", utf8::lossy_path(*layout.shm_dir), "/dev/shm"});
  if (layout.claude_plugin) add(args, {"--dir", "/plugin"});
  add(args, {"--dir", "/logs", "--dir", "/runtime", "--dir", "/home", "--dir", "/agents"});
  add(args, {"--bind", utf8::lossy_path(paths.workspace_dir), layout.guest_workspace});
  add(args, {"--bind", utf8::lossy_path(layout.host_home), layout.guest_home});
  add(args, {"--ro-bind", utf8::lossy_path(layout.host_children), layout.guest_agents});
  add(args, {"--bind", utf8::lossy_path(parent_dir(paths.log_file)), layout.guest_logs});
  add(args, {"--bind", utf8::lossy_path(paths.runtime_dir), layout.guest_runtime});
  if (layout.claude_plugin) {
    add(args, {"--ro-bind", utf8::lossy_path(paths.prompt_file), layout.guest_system_prompt});
    add(args, {"--ro-bind", utf8::lossy_path(paths.runtime_dir / "claude-plugin"), *layout.claude_plugin});
  }
  // A whole binary root is bound when both of its halves are set; otherwise only the single binary
  // file is bound.
  if (layout.binary_host_root && layout.binary_guest_root) {
    add(args, {"--ro-bind", utf8::lossy_path(*layout.binary_host_root), *layout.binary_guest_root});
  } else {
    add(args, {"--ro-bind", utf8::lossy_path(layout.host_binary), layout.guest_binary});
  }
  if (layout.node_host_root && layout.node_guest_root) {
    add(args, {"--ro-bind", utf8::lossy_path(*layout.node_host_root), *layout.node_guest_root});
  }
  add(args, {"--setenv", "HOME", layout.guest_home, "--setenv", "USER", "agent", "--setenv", "LOGNAME", "agent",
             "--setenv", "SHELL", "/bin/bash", "--setenv", "PATH", guest_path(paths, layout)});
  add(args, {"--chdir", layout.guest_workspace, "--die-with-parent", "--unshare-net"});
  // The host workspace is checked, but VIRTUAL_ENV is set to the guest path, and PYTHONNOUSERSITE
  // keeps user site-packages out of Python's path.
  if (directory_at(paths.workspace_dir / ".venv")) {
    add(args, {"--setenv", "VIRTUAL_ENV", utf8::lossy_path(fs::path(layout.guest_workspace) / ".venv"), "--setenv",
               "PYTHONNOUSERSITE", "1"});
  }
  // They name the host's tmux server and runtime folder, which the sandbox cannot see: a tmux
  // inside would try the outer server, or fail to make its socket there.
  for (const char* name : {"TMUX", "TMUX_PANE", "TMUX_TMPDIR", "XDG_RUNTIME_DIR"}) add(args, {"--unsetenv", name});
  if (layout.claude_plugin) {
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_EXECPATH",
                             "CLAUDE_CODE_ENTRYPOINT", "CLAUDECODE"}) {
      add(args, {"--unsetenv", name});
    }
  }
  for (const std::string& name : layout.unset_env) add(args, {"--unsetenv", name});
  append_dependency_root_args(args, layout.deps_root, layout.add_deps_lib_to_library_path);
  // The hosts file replaces /etc/hosts only if it is a regular file at wrap time. Coming after the
  // read-only /etc bind, this bind covers that one entry.
  if (layout.hosts_file && regular_file_at(*layout.hosts_file)) {
    add(args, {"--ro-bind", utf8::lossy_path(*layout.hosts_file), "/etc/hosts"});
  }
  args.push_back("--");
  args.push_back(utf8::lossy_path(command.program));
  args.insert(args.end(), std::make_move_iterator(command.args.begin()), std::make_move_iterator(command.args.end()));

  // The command's env travels separately in the returned ProviderCommand, and the host workspace
  // becomes its working folder.
  return vocabulary::ProviderCommand{bwrap_program(), std::move(args), std::move(command.env), paths.workspace_dir};
}

// Runs one program in a minimal sandbox: base system mounts, the program read-only under
// /sandbox-bin, an environment cleared down to PATH and HOME, /tmp as home and working folder, and
// no network. The empty dependency root still adds the /lib64 and resolv.conf binds where the host
// has them.
vocabulary::ProviderCommand wrap_program_alone(const fs::path& program, const std::string& guest_name,
                                               std::vector<std::string> args, bool enable_weaker_nested_sandbox) {
  const std::string guest = "/sandbox-bin/" + guest_name;
  std::vector<std::string> wrapped;
  append_base_bwrap_args(wrapped, enable_weaker_nested_sandbox);
  append_dependency_root_args(wrapped, std::nullopt, false);
  add(wrapped, {"--ro-bind", utf8::lossy_path(program), guest, "--clearenv", "--setenv", "PATH", "/usr/bin:/bin",
                "--setenv", "HOME", "/tmp", "--chdir", "/tmp", "--die-with-parent", "--unshare-net", "--", guest});
  wrapped.insert(wrapped.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return vocabulary::ProviderCommand{bwrap_program(), std::move(wrapped), {}, fs::path()};
}

}  // namespace zorvane::sandbox
