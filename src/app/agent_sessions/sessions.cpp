/*
 * Builds the app's AgentSessions from the given root, daemon paths, blocking executor and change
 * callback, with a newly made agent::SessionPreparation as its preparation.
 */
#include "app/agent_sessions/sessions.hpp"

#include "agent/prepare_runtime.hpp"

#include <utility>

namespace zorvane::app::agent_sessions {

SessionsRef make_agent_sessions(std::filesystem::path root, daemon_api::paths::DaemonPaths daemon_paths,
                                boost::asio::any_io_executor blocking, std::function<void()> changed) {
  return std::make_shared<AgentSessions>(std::move(root), std::move(daemon_paths), std::move(blocking),
                                         std::move(changed), std::make_shared<agent::SessionPreparation>());
}

}  // namespace zorvane::app::agent_sessions
