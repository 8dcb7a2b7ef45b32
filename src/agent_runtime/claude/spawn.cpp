/*
 * Starts Claude before opening the transcript store, so a start failure throws before any resolver
 * exists. It then returns run's task together with the same resolver the session holds.
 */
#include "agent_runtime/claude/spawn.hpp"

#include "agent_runtime/claude/session.hpp"

namespace zorvane::agent_runtime::claude {

worker::StartedRuntime spawn(const AgentRuntimeSpec& spec, EventPublisher publisher,
                             worker::CommandQueue::Receiver commands, boost::asio::any_io_executor blocking) {
  StartedChild child = start_child(spec.command, spec.unset_env);
  auto resolver = std::make_shared<ClaudeArtifactResolver>(claude_session::ClaudeSessionStore::from_spec(spec));
  return worker::StartedRuntime{
      run(std::move(child), spec, std::move(publisher), resolver, std::move(commands), std::move(blocking)), resolver};
}

}  // namespace zorvane::agent_runtime::claude
