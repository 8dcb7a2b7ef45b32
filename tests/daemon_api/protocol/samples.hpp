/*
 * Shared sample records: a running idle terminal descriptor with its compact JSON kept beside it,
 * and a launch request with only the required members filled. Tests can then build values and
 * compare them against the same text.
 */
#pragma once

// Sample records shared by several tests.

#include "daemon_api/protocol/agent.hpp"
#include "daemon_api/protocol/runtime.hpp"

namespace zorvane::daemon_api::protocol::test {

// A running idle terminal; kTerminalJson is its compact form.
inline RuntimeDescriptor terminal_descriptor() {
  return RuntimeDescriptor{"t-1",
                           vocabulary::RuntimeKind::Terminal,
                           vocabulary::RuntimeState::Running,
                           "Terminal",
                           std::nullopt,
                           "/home/u",
                           vocabulary::TerminalActivity::Idle,
                           std::nullopt};
}
// Must stay in step with terminal_descriptor(). Its unset terminal_title and agent are absent, and
// its members appear in the written order.
inline constexpr const char* kTerminalJson =
    R"({"runtime_id":"t-1","kind":"terminal","state":"running","title":"Terminal","cwd":"/home/u","terminal_activity":"idle"})";

// Only the required members set.
inline LaunchAgentRuntimeRequest minimal_runtime_request() {
  // Starts from a default-constructed request, so every member not assigned below keeps its
  // default.
  LaunchAgentRuntimeRequest r;
  r.title = "t";
  r.provider = "claude";
  r.name = "n";
  r.agent_dir = "/agents/n";
  r.model = "m";
  r.permission_mode = "default";
  r.initial_prompt = "go";
  r.system_prompt = "sys";
  r.auto_continue_prompt = "more";
  return r;
}

}  // namespace zorvane::daemon_api::protocol::test
