#pragma once

#include "provider/common/context.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::provider {

// "sandbox-home" beside the runtime folder: the host folder a sandboxed agent sees as /home/agent.
std::filesystem::path sandbox_home_dir(const AgentContext& context);
// The sandbox home for a sandboxed agent, else the paths' agent home.
std::filesystem::path agent_home_dir(const AgentContext& context);
// The log folder: the parent of the log file (empty when it has none).
std::filesystem::path log_dir(const AgentContext& context);
// The path as the agent sees it: its guest form with a sandbox layout, else unchanged.
std::filesystem::path guest_path(const AgentContext& context, const std::filesystem::path& host);

// The host path of a sandboxed agent's guest path ("/home/agent/", "/workspace/", "/runtime/",
// "/logs/" prefixes); other text, and every text of an agent that is not sandboxed, unchanged.
std::filesystem::path map_sandbox_path(const AgentContext& context, std::string_view text);

// The last pair of the name in the extra environment, else the process environment (unset or not
// valid UTF-8 gives nothing).
std::optional<std::string> effective_env_value(const AgentContext& context, const std::string& name);
// The last pair of the name in the extra environment only.
std::optional<std::string> extra_env_value(const AgentContext& context, const std::string& name);

// ZORVANE_WORLD_HTTP_PROXY_PORT of the extra environment (its last pair) as a port.
std::optional<std::uint16_t> world_proxy_port(const AgentContext& context);

// Writes "sandbox_hosts" in the runtime folder: the loopback names, and the world's host (from
// WORLD_BASE_URL) mapped to 127.0.0.1 unless it is a loopback name or already in the text.
void write_sandbox_hosts_file(const AgentContext& context);

// The program must exist: at its path when it has a folder part or is absolute, else on PATH.
// Throws ProviderError InvalidConfig "{} was not found at {}" or "{} was not found in PATH".
void require_program(const std::filesystem::path& program, const std::string& label);

}  // namespace zorvane::provider
