#pragma once

// The agent manifest ("manifest.json" of an agent folder) and the provider session id kept in it.

#include "json/record.hpp"
#include "provider/common/context.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zorvane::provider {

struct AgentManifest {
  std::uint32_t schema_version = 1;
  std::string provider;
  std::string model;
  std::string session_id;
  std::string workspace = "workspace";
  std::string session = "session";

  bool operator==(const AgentManifest&) const = default;
  ZORVANE_RECORD(AgentManifest, ZORVANE_FIELD(schema_version), ZORVANE_FIELD(provider), ZORVANE_FIELD(model),
                 ZORVANE_FIELD(session_id), ZORVANE_FIELD(workspace), ZORVANE_FIELD(session))

  // schema 1, no provider, the settings' model, the given session id.
  static AgentManifest for_context(const AgentContext& context, const std::string& session_id);
};

// The recorded session id, trimmed; nothing when the manifest is missing or unreadable or the id
// blank. Throws ProviderError InvalidConfig "failed to parse agent manifest {}: {}".
std::optional<std::string> read_session_id(const AgentContext& context);
// Throws ProviderError InvalidConfig "agent manifest {} has no session_id" when there is none.
std::string read_required_session_id(const AgentContext& context);
// Records the id (exactly as given) for the provider; an unreadable manifest is replaced by a
// fresh one. Throws ProviderError ("session_id is required" for a blank id).
void write_session_id(const AgentContext& context, const std::string& provider_name, const std::string& session_id);
// The recorded id, or a new UUID v4 recorded for the provider.
std::string read_or_create_session_id(const AgentContext& context, const std::string& provider_name);

}  // namespace zorvane::provider
