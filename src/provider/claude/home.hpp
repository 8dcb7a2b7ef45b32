#pragma once

// Files Claude Code reads besides its command line: the hook plugin, and for a sandboxed agent
// its prepared home and the settings of Claude's own sandbox.

#include "provider/common/context.hpp"
#include "sandbox/layout.hpp"

#include <filesystem>

namespace zorvane::provider::claude {

// The sandbox home: folders (0700 for the home and ".claude"), the program link, credentials
// (a token from the environment, else the user's file; 0600), the user's settings merged and
// ".claude.json" (0600) with trust for "/workspace".
void prepare_claude_sandbox_home(const AgentContext& context, const sandbox::SandboxLayout& layout);

// Merges trust for "/workspace" into ".claude.json" of `home`; `below` keeps links unfollowed.
// Throws ProviderError InvalidConfig "Claude projects config is not an object".
void write_claude_workspace_trust(const std::filesystem::path& home, const std::optional<std::filesystem::path>& below);

// "claude_sandbox_settings.json" in the runtime folder.
void write_claude_sandbox_settings(const AgentContext& context);

// What a sandboxed Claude's sandbox needs beside its plugin: the sandbox home, the sandbox
// settings and the hosts file. The context must have a sandbox.
void write_claude_sandbox_files(const AgentContext& context);

}  // namespace zorvane::provider::claude
