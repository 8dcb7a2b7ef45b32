#pragma once

// Launching structured agent sessions and sending them commands.
//
// Every optional member of these records is written, as null when absent.
// The session launch record and the session command belong to the structured-session subsystem,
// which reads them by its own rules; here they travel as the JSON values they are, members in
// the order they came.

#include "daemon_api/protocol/request_access.hpp"
#include "daemon_api/protocol/terminal.hpp"
#include "json/codec.hpp"
#include "vocabulary/install_policy.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::daemon_api::protocol {

// Ordered (name, value) pairs, written as two-element arrays.
using StringPairs = std::vector<std::pair<std::string, std::string>>;

// `launch_agent` is answered with the record of `create_terminal`.
struct LaunchAgentResponse : CreateTerminalResponse {
  static constexpr std::string_view kWireName = "launch_agent";
};

namespace answer {
// The answer to `agent_command`.
struct AgentCommand {
  static constexpr std::string_view kWireName = "agent_command";
  bool operator==(const AgentCommand&) const = default;
  ZORVANE_UNIT()
};
}  // namespace answer

struct LaunchAgentRequest {
  static constexpr std::string_view kWireName = "launch_agent";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = LaunchAgentResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid agent response";
  std::string title;
  nlohmann::ordered_json spec;  // an AgentRuntimeSpec
  std::optional<std::string> origin_terminal_id;
  std::optional<std::uint32_t> origin_process_id;
  bool operator==(const LaunchAgentRequest&) const = default;
  ZORVANE_RECORD(LaunchAgentRequest, ZORVANE_FIELD(title), ZORVANE_FIELD(spec),
                 ZORVANE_FIELD(origin_terminal_id).write_null(), ZORVANE_FIELD(origin_process_id).write_null())
};

// The proxy prepares the nested agent and sends the daemon a `launch_agent` in its place.
struct LaunchAgentRuntimeRequest {
  static constexpr std::string_view kWireName = "launch_agent_runtime";
  static constexpr RequestAccess kAccess = RequestAccess::ScopedOnlyUnsupported;
  using Answer = LaunchAgentResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid agent runtime launch response";
  std::string title;
  std::string provider;
  std::string name;
  std::optional<std::filesystem::path> binary;
  std::optional<std::string> version;
  vocabulary::InstallPolicy install_policy = vocabulary::InstallPolicy::Prompt;
  std::filesystem::path agent_dir;
  std::optional<std::filesystem::path> workspace_dir;
  std::optional<std::string> environment_connection_id;
  std::string model;
  std::string permission_mode;
  std::string initial_prompt;
  std::string system_prompt;
  std::string auto_continue_prompt;
  // In order; a name may repeat.
  StringPairs env;
  std::optional<std::filesystem::path> run_file;
  std::vector<std::string> extra_args;
  bool bare = false;
  bool operator==(const LaunchAgentRuntimeRequest&) const = default;
  ZORVANE_RECORD(LaunchAgentRuntimeRequest, ZORVANE_FIELD(title), ZORVANE_FIELD(provider), ZORVANE_FIELD(name),
                 ZORVANE_FIELD(binary).write_null(), ZORVANE_FIELD(version).write_null(),
                 ZORVANE_FIELD(install_policy).defaulted(), ZORVANE_FIELD(agent_dir),
                 ZORVANE_FIELD(workspace_dir).write_null(), ZORVANE_FIELD(environment_connection_id).write_null(),
                 ZORVANE_FIELD(model), ZORVANE_FIELD(permission_mode), ZORVANE_FIELD(initial_prompt),
                 ZORVANE_FIELD(system_prompt), ZORVANE_FIELD(auto_continue_prompt), ZORVANE_FIELD(env).defaulted(),
                 ZORVANE_FIELD(run_file).write_null(), ZORVANE_FIELD(extra_args).defaulted(),
                 ZORVANE_FIELD(bare).defaulted())
};

struct AgentCommandRequest {
  static constexpr std::string_view kWireName = "agent_command";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = answer::AgentCommand;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid agent command response";
  std::string runtime_id;
  nlohmann::ordered_json command;  // a RuntimeCommand
  bool operator==(const AgentCommandRequest&) const = default;
  ZORVANE_RECORD(AgentCommandRequest, ZORVANE_FIELD(runtime_id), ZORVANE_FIELD(command))
};

// The proxy finds the agent's runtime and sends the daemon an `agent_command` in its place.
struct AgentRuntimeCommandRequest {
  static constexpr std::string_view kWireName = "agent_runtime_command";
  static constexpr RequestAccess kAccess = RequestAccess::ScopedOnlyUnsupported;
  using Answer = answer::AgentCommand;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid agent runtime command response";
  std::filesystem::path agent_dir;
  nlohmann::ordered_json command;  // a RuntimeCommand
  bool operator==(const AgentRuntimeCommandRequest&) const = default;
  ZORVANE_RECORD(AgentRuntimeCommandRequest, ZORVANE_FIELD(agent_dir), ZORVANE_FIELD(command))
};

}  // namespace zorvane::daemon_api::protocol
