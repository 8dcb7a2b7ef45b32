#pragma once

#include "provider/common/agent_provider.hpp"

#include <memory>
#include <optional>
#include <string>

namespace zorvane::provider {

// The provider of `kind` ("claude", "codex" or "kimi", exactly) running the explicit program, or
// the kind's default program; `bare` matters to Claude only. Throws util::Error "unknown agent
// kind '{}'".
std::unique_ptr<AgentProvider> build_provider(const std::string& kind, const std::optional<std::string>& program,
                                              bool bare);

}  // namespace zorvane::provider
