#pragma once

// An Agent whose runtime is "zorvane" runs as a structured session: the daemon launches its
// worker, prompts go to the worker's socket (or, inside a sandbox, through the agent control
// socket), and a stop asks the daemon and then the worker. Every function here blocks and touches
// no script object: a binding runs them with its interpreter lock released.

#include "agent_runtime/launch_records.hpp"
#include "scripting/agent_handle.hpp"
#include "scripting/agent_results.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::scripting {

struct ActiveWorker {
  agent_runtime::WorkerMetadata metadata;
  std::filesystem::path agent_dir;
};

struct StartedSession {
  std::string session_id;
  std::filesystem::path agent_dir;
  std::filesystem::path events_file;
};

// runtime/worker.json of the agent directory; nothing without one, or (on the direct route) when
// its socket takes no connection. Throws util::Error "failed to read active worker metadata: {}",
// "invalid active worker metadata: {}".
std::optional<ActiveWorker> read_active_worker(const std::filesystem::path& agent_dir);

// Launches a session for the agent (refused while one is active: "an Zorvane session is already
// active for {}"). On the direct route `session_id` (a fresh UUID) is the session's id and the
// daemon's runtime id; through agent control the proxy chooses it. Throws util::Error.
StartedSession start_structured_session(const Agent& agent, const std::string& initial_prompt,
                                        const std::string& system_prompt, const Pairs& env,
                                        const world::SandboxConfig& sandbox, const std::string& session_id);

// Asks the daemon (inside a sandbox: the agent control proxy, which stops only runtimes it
// launched) to stop a runtime, a launching one included; whether it answered that it did. Never
// fails.
bool request_runtime_stop(const std::string& runtime_id) noexcept;

// Sends `send_message` with the text and a fresh id. Throws util::Error.
void send_structured_prompt(const std::filesystem::path& agent_dir, const std::string& text);

// The result of a started or active session.
AgentStartResult structured_start_result(const StartedSession& session, const Agent& agent);

// Stops the session of the agent directory: the `stop` of `launched`, the session this agent
// launched, when given; else of the session that worker.json names, only when the worker socket's
// peer is that file's process and that process is the recorded worker (worker.json is writable
// from inside a sandbox), or inside a sandbox, where the socket is out of reach and the proxy
// stops only its own children; then, or otherwise, the worker directly. True when a session was
// found and stopped. Throws util::Error.
bool structured_stop(const std::filesystem::path& agent_dir, std::chrono::milliseconds grace,
                     const std::optional<std::string>& launched = std::nullopt);

}  // namespace zorvane::scripting
