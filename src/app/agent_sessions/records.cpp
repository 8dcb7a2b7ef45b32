#include "app/agent_sessions/records.hpp"

#include "ascii/ascii.hpp"

#include <utility>

namespace zorvane::app::agent_sessions {

Capabilities capabilities_for(std::string_view provider) {
  Capabilities capabilities;
  if (provider == "claude") {
    using agent_runtime::RewindMode;
    capabilities.can_rewind = true;
    capabilities.rewind_modes = {RewindMode::ConversationAndFiles, RewindMode::Conversation, RewindMode::Files};
  }
  return capabilities;
}

AgentSessionInfo ready_info(std::string id, std::string name, std::string provider, double created_at_ms) {
  AgentSessionInfo info;
  info.capabilities = capabilities_for(provider);
  info.id = std::move(id);
  info.name = std::move(name);
  info.provider = std::move(provider);
  info.lifecycle = SessionLifecycle::Ready;
  info.created_at_ms = created_at_ms;
  return info;
}

std::string url_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string live_artifact_url(std::string_view session_id, std::string_view artifact_id) {
  return "/api/agent-sessions/" + url_component(session_id) + "/artifacts/" + url_component(artifact_id);
}

}  // namespace zorvane::app::agent_sessions
