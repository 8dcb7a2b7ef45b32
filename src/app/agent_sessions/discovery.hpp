#pragma once

// Sessions started elsewhere: the daemon's registered and formerly registered runs are read, and
// every agent whose worker.json names the socket of its directory, and whose worker takes a
// connection as this user, becomes a target. Recomputed on every call; nothing is cached.

#include "app/agent_sessions/registry.hpp"
#include "app/agent_sessions/sessions.hpp"
#include "async/asio.hpp"
#include "daemon_api/protocol/run.hpp"
#include "http/message.hpp"

#include <string>
#include <variant>
#include <vector>

namespace zorvane::app::agent_sessions {

// A refusal for the API's caller: its status and the message of its {"error": …} body.
struct ApiFailure {
  http::Status status;
  std::string message;
};

// The targets of the daemon's runs: 503 with the client's message when the daemon cannot be
// reached or its run list fails, 500 when the scan fails.
async::Task<std::variant<std::vector<SessionTarget>, ApiFailure>> load_session_targets(SessionsRef sessions);

// The scan, in the entries' order, then stably sorted by name (bytes) with neighbours of the
// same id collapsed to the first. Never fails: what cannot be read is skipped. Blocks.
std::vector<SessionTarget> discover_session_targets(const std::vector<daemon_api::protocol::RunHistoryEntry>& entries);

// The list: pending sessions, then registered ones (with their current status), then targets,
// the first record of each id kept; newest first, then by name and id.
std::vector<AgentSessionInfo> list_infos(const AgentSessionRegistry::Infos& registry,
                                         const std::vector<SessionTarget>& targets);

}  // namespace zorvane::app::agent_sessions
