/*
 * Defines the daemon protocol's message envelopes as JSON-mapped types. RequestBody and
 * ResponseBody are variants whose alternatives are named, by position, by the string lists given
 * to ZORVANE_NAMED_UNION. The name goes under method or response, and the record under params or
 * result. Request and Response flatten these bodies next to request_id. Parameterless methods and
 * result-less responses are empty unit types, so every name still has an alternative of its own.
 */
#pragma once

// The request and response envelopes carried by Json frames:
//   {"request_id":..,"method":..,"params":{..}}   {"request_id":..,"response":..,"result":{..}}
// The content key is left out for bodies without a record and read as absent when null.

#include "daemon/protocol/agent.hpp"
#include "daemon/protocol/agent_environment.hpp"
#include "daemon/protocol/handshake.hpp"
#include "daemon/protocol/run_requests.hpp"
#include "daemon/protocol/status.hpp"
#include "daemon/protocol/terminal.hpp"
#include "json/codec.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace zorvane::daemon::protocol {

// Any string is accepted as an identifier; fresh ones are lower-case hyphenated UUID v4 texts.
using RequestId = std::string;
RequestId new_request_id();

// The identifiers of the messages the daemon sends on its own on an attached terminal stream.
inline constexpr std::string_view kTerminalReadyId = "terminal-ready";
inline constexpr std::string_view kTerminalOutputId = "terminal-output";
inline constexpr std::string_view kTerminalResizedId = "terminal-resized";
inline constexpr std::string_view kTerminalEndedId = "terminal-ended";
inline constexpr std::string_view kTerminalEndedMessage = "the terminal process has exited";

// Each use defines an empty, equality-comparable struct that the codec treats as a unit, giving a
// name without a record its own variant alternative; the macro is undefined below so it stays
// local to this header.
#define ZORVANE_PROTOCOL_UNIT(Name)               \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
    ZORVANE_UNIT()                                \
  };

// Request methods without parameters.
namespace method {
// Heartbeat and DetachTerminal appear both here and in answer, keeping the request tag and the
// response tag as separate types.
ZORVANE_PROTOCOL_UNIT(Status)
ZORVANE_PROTOCOL_UNIT(ListRuntimes)
ZORVANE_PROTOCOL_UNIT(ListRuns)
ZORVANE_PROTOCOL_UNIT(GetRunCatalog)
ZORVANE_PROTOCOL_UNIT(ListRunRoots)
ZORVANE_PROTOCOL_UNIT(Heartbeat)
ZORVANE_PROTOCOL_UNIT(DetachTerminal)
}  // namespace method

// Response kinds without a result.
namespace answer {
ZORVANE_PROTOCOL_UNIT(AgentCommand)
ZORVANE_PROTOCOL_UNIT(TerminalReady)
ZORVANE_PROTOCOL_UNIT(ResizeTerminal)
ZORVANE_PROTOCOL_UNIT(Heartbeat)
ZORVANE_PROTOCOL_UNIT(DetachTerminal)
}  // namespace answer

#undef ZORVANE_PROTOCOL_UNIT

// Two methods share `RunRootRequest`; each has a type of its own so the body says which.
struct AddRunRoot : RunRootRequest {};
// If RunRootRequest were listed twice, the variant could not be built or matched by type for
// either name; LaunchAgentResponse does the same for CreateTerminalResponse.
struct RemoveRunRoot : RunRootRequest {};
// `launch_agent` is answered with the record of `create_terminal`.
struct LaunchAgentResponse : CreateTerminalResponse {};

// The 28 alternatives pair with the 28 names below by position, so inserting a type means
// inserting its name at the same place, or every later name shifts; e.g. index 8,
// RemoteRunRootRequest, encodes as add_remote_run_root.
struct RequestBody
    : std::variant<Hello, method::Status, method::ListRuntimes, method::ListRuns, method::GetRunCatalog,
                   WatchRunCatalogRequest, AddRunRoot, RemoveRunRoot, RemoteRunRootRequest, method::ListRunRoots,
                   RegisterRunRequest, UnregisterRunRequest, RegisterAgentRunRequest, UnregisterAgentRunRequest,
                   CreateTerminalRequest, ConnectAgentEnvironmentRequest, ReleaseAgentEnvironmentRequest,
                   RefreshAgentTranscriptsRequest, LaunchAgentRuntimeRequest, LaunchAgentRequest,
                   AgentRuntimeCommandRequest, AgentCommandRequest, AttachTerminalRequest, ResizeTerminalRequest,
                   method::Heartbeat, method::DetachTerminal, ReplaceDaemonRequest, StopRequest> {
  using variant::variant;
  // adjacent places the alternative's name under method and its record under params.
  ZORVANE_NAMED_UNION(RequestBody, ::zorvane::json::adjacent("method", "params"), "hello", "status", "list_runtimes",
                      "list_runs", "get_run_catalog", "watch_run_catalog", "add_run_root", "remove_run_root",
                      "add_remote_run_root", "list_run_roots", "register_run", "unregister_run",
                      "register_agent_run", "unregister_agent_run", "create_terminal", "connect_agent_environment",
                      "release_agent_environment", "refresh_agent_transcripts", "launch_agent_runtime",
                      "launch_agent", "agent_runtime_command", "agent_command", "attach_terminal",
                      "resize_terminal", "heartbeat", "detach_terminal", "replace_daemon", "stop")
};

// The 24 alternatives pair with the names below by position; ResizeTerminalRequest at index 19 is
// the record sent as terminal_resized, distinct from answer::ResizeTerminal at index 17, which is
// resize_terminal.
struct ResponseBody
    : std::variant<Welcome, StatusResponse, ListRuntimesResponse, ListRunsResponse, CatalogSnapshotJson,
                   ListRunRootsResponse, RunResponse, UnregisterRunResponse, AgentEnvironmentResponse,
                   ReleaseAgentEnvironmentResponse, RefreshAgentTranscriptsResponse, CreateTerminalResponse,
                   LaunchAgentResponse, answer::AgentCommand, AttachTerminalResponse, answer::TerminalReady,
                   TerminalOutput, answer::ResizeTerminal, answer::Heartbeat, ResizeTerminalRequest,
                   answer::DetachTerminal, ReplaceDaemonResponse, StopResponse, ErrorResponse> {
  using variant::variant;
  // adjacent places the kind under response and the record under result.
  ZORVANE_NAMED_UNION(ResponseBody, ::zorvane::json::adjacent("response", "result"), "welcome", "status",
                      "list_runtimes", "list_runs", "run_catalog", "run_roots", "register_run", "unregister_run",
                      "agent_environment", "release_agent_environment", "refresh_agent_transcripts",
                      "create_terminal", "launch_agent", "agent_command", "attach_terminal", "terminal_ready",
                      "terminal_output", "resize_terminal", "heartbeat", "terminal_resized", "detach_terminal",
                      "replace_daemon", "stop", "error")
};

struct Request {
  RequestId request_id;
  RequestBody body;
  bool operator==(const Request&) const = default;
  // flatten writes the body's method and params keys beside request_id instead of nesting them,
  // giving the layout shown at the top.
  ZORVANE_RECORD(Request, ZORVANE_FIELD(request_id), ZORVANE_FIELD(body).flatten())
  ZORVANE_RECORD_OPTIONS(.positional = false)

  // "create_terminal", ...
  std::string_view method() const { return json::variant_name(body); }
};

struct Response {
  RequestId request_id;
  ResponseBody body;
  bool operator==(const Response&) const = default;
  // As with Request, flatten puts response and result at the same level as request_id.
  ZORVANE_RECORD(Response, ZORVANE_FIELD(request_id), ZORVANE_FIELD(body).flatten())
  ZORVANE_RECORD_OPTIONS(.positional = false)

  // "welcome", "error", ...
  std::string_view kind() const { return json::variant_name(body); }

  // Wraps the code and message in ErrorResponse, so kind() of the result is error; the given
  // request id is moved in unchanged.
  static Response error(RequestId id, std::string_view code, std::string message) {
    return Response{std::move(id), ErrorResponse{std::string(code), std::move(message)}};
  }
};

}  // namespace zorvane::daemon::protocol
