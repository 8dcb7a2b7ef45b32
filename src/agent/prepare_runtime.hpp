#pragma once

// The structured side of agent preparation: the launch parts of a session worker's spec, and the
// transcripts copied back once a session has ended.

#include "agent/options.hpp"
#include "agent_runtime/service/service.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::agent {

// Prepares the agent as every start does, then builds the provider's structured command: the launch
// spec of its session, all but the session's identity (`session_id`, `provider`). Throws
// util::Error: the preparation's texts, "failed to build structured {} command: {}", "{} does not
// support structured sessions", "failed to build structured {} sandbox command: {}".
// The command is wrapped for the sandbox when the agent is sandboxed.
agent_runtime::AgentRuntimeSpec prepare_agent_runtime(const AgentStartOptions& options);

// Has the provider copy the agent's transcripts into its directory. True when a terminal agent is
// still recorded as active there (runtime/active.json is a file). Throws util::Error: "unknown
// agent kind '{}'" or the provider's failure text.
bool refresh_agent_transcripts(const std::string& provider, const std::optional<std::string>& binary,
                               const std::filesystem::path& agent_dir, bool sandboxed, bool bare);

// The preparation the session service is given: the agent launcher's own.
class SessionPreparation : public agent_runtime::service::AgentPreparation {
 public:
  agent_runtime::AgentRuntimeSpec prepare(const agent_runtime::service::PrepareRequest& request) override;
  void refresh_transcripts(const std::string& provider, const std::filesystem::path& agent_dir) override;
};

}  // namespace zorvane::agent
