#pragma once

#include "sandbox/layout.hpp"
#include "vocabulary/agent_paths.hpp"
#include "vocabulary/provider_command.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::sandbox {

// Checks what running `layout` needs: bwrap and slirp4netns on PATH (a sandbox never shares the
// host's network, so a missing slirp4netns fails the start), socat too when `needs_socat`, and a
// `bin` directory in the layout's dependency root. Throws util::Error with the first failure.
void validate_runtime(const SandboxLayout& layout, bool needs_socat);

// The block every sandboxed command starts with: with `enable_weaker_nested_sandbox` its own user
// namespace as uid and gid 1000; read-only /usr, /bin, /sbin, /lib and /etc; fresh /run, /proc,
// /dev and /tmp; a PID namespace of its own (a sandboxed program can neither see nor signal the
// user's other processes, such as the one holding its control token, or the daemon); a new session
// (a sandboxed program cannot push keystrokes into the caller's terminal) and no capabilities (bwrap started by root
// would otherwise keep them all inside).
void append_base_bwrap_args(std::vector<std::string>& args, bool enable_weaker_nested_sandbox);

// The dependency root at /sandbox-deps (and, when absolute, at its own path), LD_LIBRARY_PATH set
// to its lib directory or removed, then /lib64 and the WSL resolver file when the host has them.
void append_dependency_root_args(std::vector<std::string>& args, const std::optional<std::filesystem::path>& root,
                                 bool add_deps_lib_to_library_path);

// The agent's command run under bwrap as `layout` describes: workspace, home, children, logs and
// runtime mounted at their guest paths, the program (or its package root) under /sandbox-bin,
// HOME, USER, LOGNAME, SHELL and PATH set for the guest, then "--" and the command. The result
// names the absolute bwrap found on PATH (never a relative entry's), keeps the command's env
// pairs and runs in the workspace. The sandbox has a network namespace of its own
// (with_private_network gives it outbound networking). Creates the children directory (ignoring failure); checks
// nothing else: callers run validate_runtime first with the same layout.
vocabulary::ProviderCommand wrap_command_unchecked(const vocabulary::AgentPaths& paths, const SandboxLayout& layout,
                                                   vocabulary::ProviderCommand command);

// `program` run with `args` under bwrap with the base block and nothing else of the host: the
// program alone read-only at /sandbox-bin/{guest_name}, a fresh /tmp as home and working directory,
// and no variable of the caller (PATH is the system folders). For asking a program someone else
// supplied what it is without running it on the host; it gets no network.
vocabulary::ProviderCommand wrap_program_alone(const std::filesystem::path& program, const std::string& guest_name,
                                               std::vector<std::string> args, bool enable_weaker_nested_sandbox);

// The bwrap on PATH (an absolute entry's), else /usr/bin/bwrap.
std::filesystem::path bwrap_program();

// The slirp4netns on PATH. Throws util::Error "{kSlirpLabel} was not found in PATH".
std::filesystem::path slirp4netns_program();

}  // namespace zorvane::sandbox
