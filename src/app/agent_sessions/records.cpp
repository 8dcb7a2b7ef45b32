/*
 * Builds the browser-facing session summaries: capabilities depend only on the provider string,
 * and ready_info fills a Ready record without detail or status.
 */
#include "app/agent_sessions/records.hpp"

#include "util/percent_encode.hpp"

#include <utility>

namespace zorvane::app::agent_sessions {

Capabilities capabilities_for(std::string_view provider) {
  Capabilities capabilities;
  // Any provider other than exactly "claude" keeps the defaults, with can_rewind false.
  if (provider == "claude") {
    using agent_runtime::RewindMode;
    capabilities.can_rewind = true;
    capabilities.rewind_modes = {RewindMode::ConversationAndFiles, RewindMode::Conversation, RewindMode::Files};
  }
  return capabilities;
}

AgentSessionInfo ready_info(std::string id, std::string name, std::string provider, double created_at_ms) {
  AgentSessionInfo info;
  // Computed before provider is moved from below, which would leave it unspecified.
  info.capabilities = capabilities_for(provider);
  info.id = std::move(id);
  info.name = std::move(name);
  info.provider = std::move(provider);
  info.lifecycle = SessionLifecycle::Ready;
  info.created_at_ms = created_at_ms;
  return info;
}

std::string live_artifact_url(std::string_view session_id, std::string_view artifact_id) {
  return "/api/agent-sessions/" + util::url_component(session_id) + "/artifacts/" + util::url_component(artifact_id);
}

}  // namespace zorvane::app::agent_sessions
