#pragma once

// What the agent sessions API uses of the app, fixed at start-up, and its registry. One object
// per app, held by the app state behind a shared pointer and by every task the API starts.

#include "agent_runtime/service/service.hpp"
#include "app/agent_sessions/registry.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

namespace zorvane::app::agent_sessions {

struct AgentSessions {
  AgentSessions(std::filesystem::path root, daemon_api::paths::DaemonPaths daemon_paths,
                boost::asio::any_io_executor blocking, std::function<void()> changed,
                std::shared_ptr<agent_runtime::service::AgentPreparation> preparation)
      : root(std::move(root)),
        daemon_paths(std::move(daemon_paths)),
        blocking(std::move(blocking)),
        changed(std::move(changed)),
        preparation(std::move(preparation)) {}

  // The app's root: the workspace of every session the app creates.
  std::filesystem::path root;
  daemon_api::paths::DaemonPaths daemon_paths;
  // The blocking pool.
  boost::asio::any_io_executor blocking;
  // Tells browsers that the list changed ("agent-sessions.changed"); never waits.
  std::function<void()> changed;
  // Prepares agents and copies their transcripts back (the agent launcher's).
  std::shared_ptr<agent_runtime::service::AgentPreparation> preparation;
  AgentSessionRegistry registry;
};

using SessionsRef = std::shared_ptr<AgentSessions>;

// With the agent launcher's preparation.
SessionsRef make_agent_sessions(std::filesystem::path root, daemon_api::paths::DaemonPaths daemon_paths,
                                boost::asio::any_io_executor blocking, std::function<void()> changed);

}  // namespace zorvane::app::agent_sessions
