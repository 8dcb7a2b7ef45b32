#pragma once

// The caller's description of an agent to start, terminal or structured.

#include "vocabulary/install_policy.hpp"
#include "world/config.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::agent {

struct AgentStartOptions {
  std::string provider;  // "claude", "codex" or "kimi"
  // As the caller gave it; terminal names come from its sanitised form.
  std::string name;
  std::filesystem::path dir;
  std::string model;
  std::string permission_mode;
  std::string initial_prompt;
  std::string system_prompt;
  std::string auto_continue_prompt;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> extra_args;
  std::optional<std::string> binary;
  std::optional<std::filesystem::path> workspace_dir;
  std::optional<std::string> multiplexer;
  std::optional<std::string> terminal_session;
  std::optional<std::string> terminal_name;
  std::optional<std::string> run_name;
  std::optional<std::filesystem::path> run_file;
  world::SandboxConfig sandbox_settings;
  std::optional<std::string> version;
  // No prompt file, no auto-continue hooks, no workspace recording; Claude runs with "--bare".
  bool bare = false;
  // A structured session: no prompt file and no auto-continue hooks either, and the provider
  // builds its reduced structured command.
  bool structured = false;
  bool sandbox = false;
  bool claude_native_sandbox = false;
  vocabulary::InstallPolicy install = vocabulary::InstallPolicy::Prompt;
  // Whether an installation may be confirmed on this process's terminal. A launch asked for by
  // a sandboxed agent never asks there: it gets the non-interactive refusal.
  bool interactive = true;
  // The program was supplied by a sandboxed agent (it lies in that agent's own places): its version
  // is asked inside the sandbox, so it never runs on the host.
  bool agent_supplied_binary = false;
};

}  // namespace zorvane::agent
