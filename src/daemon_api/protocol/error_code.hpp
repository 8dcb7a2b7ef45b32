#pragma once

// The one table of the codes written on the wire as an error answer's "code". Handlers, the
// dispatcher and clients name these constants; a code is spelled nowhere else. (A reader still
// accepts any code, known or not.)

#include <string_view>

namespace zorvane::daemon_api::protocol {

// The codes the daemon and the agent control proxy send.
namespace error_code {
inline constexpr std::string_view kHandshakeRequired = "handshake_required";
inline constexpr std::string_view kAlreadyConnected = "already_connected";
inline constexpr std::string_view kIncompatibleProtocol = "incompatible_protocol";
inline constexpr std::string_view kScopedCapabilityRequired = "scoped_capability_required";
inline constexpr std::string_view kUnsupportedRequest = "unsupported_request";
inline constexpr std::string_view kRunCatalogFailed = "run_catalog_failed";
inline constexpr std::string_view kInvalidRunRoot = "invalid_run_root";
inline constexpr std::string_view kInvalidRemoteRunRoot = "invalid_remote_run_root";
inline constexpr std::string_view kInvalidRunTarget = "invalid_run_target";
inline constexpr std::string_view kTerminalStartFailed = "terminal_start_failed";
inline constexpr std::string_view kInvalidOriginTerminal = "invalid_origin_terminal";
inline constexpr std::string_view kAgentStartFailed = "agent_start_failed";
inline constexpr std::string_view kAgentNotFound = "agent_not_found";
inline constexpr std::string_view kAgentCommandFailed = "agent_command_failed";
inline constexpr std::string_view kDaemonReplacementFailed = "daemon_replacement_failed";
inline constexpr std::string_view kTerminalNotAttached = "terminal_not_attached";
inline constexpr std::string_view kWrongRuntimeKind = "wrong_runtime_kind";
inline constexpr std::string_view kInvalidTerminalControl = "invalid_terminal_control";
inline constexpr std::string_view kTerminalEnded = "terminal_ended";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kEnvironmentConnectFailed = "environment_connect_failed";
inline constexpr std::string_view kTranscriptRefreshFailed = "transcript_refresh_failed";
inline constexpr std::string_view kAgentPrepareFailed = "agent_prepare_failed";
inline constexpr std::string_view kRunRegistrationFailed = "run_registration_failed";
inline constexpr std::string_view kRunUnregistrationFailed = "run_unregistration_failed";
}  // namespace error_code

}  // namespace zorvane::daemon_api::protocol
