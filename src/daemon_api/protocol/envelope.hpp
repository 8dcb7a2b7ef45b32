/*
 * Defines the wire envelopes. RequestBody and ResponseBody are variants of every request and
 * answer kind, each alternative tagged by its own kWireName, and Request and Response pair a body
 * with an id by flattening the body's tag and content keys into one object. Two macros stamp out
 * the parameterless requests and resultless answers. A static_assert over every RequestBody
 * alternative enforces RequestKind, so each request carries its constants and names an answer that
 * is a ResponseBody alternative.
 */
#pragma once

// The request and response envelopes carried by Json frames:
//   {"request_id":..,"method":..,"params":{..}}   {"request_id":..,"response":..,"result":{..}}
// The content key is left out for bodies without a record and read as absent when null.

#include "daemon_api/protocol/agent.hpp"
#include "daemon_api/protocol/agent_environment.hpp"
#include "daemon_api/protocol/handshake.hpp"
#include "daemon_api/protocol/request_access.hpp"
#include "daemon_api/protocol/run_requests.hpp"
#include "daemon_api/protocol/status.hpp"
#include "daemon_api/protocol/terminal.hpp"
#include "json/codec.hpp"

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zorvane::daemon_api::protocol {

// Any string is accepted as an identifier; fresh ones are lower-case hyphenated UUID v4 texts.
using RequestId = std::string;
// A Response is built with the id of the request it answers, as Response::error takes it; the
// fixed ids below stand for messages no request asked for.
RequestId new_request_id();

// The identifiers of the messages the daemon sends on its own on an attached terminal stream.
inline constexpr std::string_view kTerminalReadyId = "terminal-ready";
inline constexpr std::string_view kTerminalOutputId = "terminal-output";
inline constexpr std::string_view kTerminalResizedId = "terminal-resized";
inline constexpr std::string_view kTerminalEndedId = "terminal-ended";
inline constexpr std::string_view kTerminalEndedMessage = "the terminal process has exited";

// Answers without a result.
#define ZORVANE_PROTOCOL_ANSWER(Name, wire_name)             \
  struct Name {                                              \
    static constexpr std::string_view kWireName = wire_name; \
    bool operator==(const Name&) const = default;            \
    ZORVANE_UNIT()                                           \
  };

namespace answer {
// answer::Heartbeat and method::Heartbeat share a C++ name and the wire name "heartbeat" without
// clashing: the namespaces keep the types apart, and one sits in ResponseBody, the other in
// RequestBody.
ZORVANE_PROTOCOL_ANSWER(TerminalReady, "terminal_ready")
ZORVANE_PROTOCOL_ANSWER(Heartbeat, "heartbeat")
ZORVANE_PROTOCOL_ANSWER(DetachTerminal, "detach_terminal")
}  // namespace answer

#undef ZORVANE_PROTOCOL_ANSWER

// Requests without parameters.
#define ZORVANE_PROTOCOL_METHOD(Name, wire_name, access, AnswerType, invalid_answer) \
  struct Name {                                                                      \
    static constexpr std::string_view kWireName = wire_name;                         \
    static constexpr RequestAccess kAccess = RequestAccess::access;                  \
    using Answer = AnswerType;                                                       \
    static constexpr std::string_view kInvalidAnswer = invalid_answer;               \
    bool operator==(const Name&) const = default;                                    \
    ZORVANE_UNIT()                                                                   \
  };

namespace method {
// Each line gives the type, its wire name, its access class, its answer type and the text a client
// fails with on any other answer. For example, method::Status goes out as "status" from any
// connection and expects a StatusResponse. Of these, only DetachTerminal is StreamOnly.
ZORVANE_PROTOCOL_METHOD(Status, "status", AnyConnection, StatusResponse, "daemon returned an invalid status response")
ZORVANE_PROTOCOL_METHOD(ListRuntimes, "list_runtimes", AnyConnection, ListRuntimesResponse,
                        "daemon returned an invalid catalog response")
ZORVANE_PROTOCOL_METHOD(ListRuns, "list_runs", AnyConnection, ListRunsResponse,
                        "daemon returned an invalid run catalog response")
ZORVANE_PROTOCOL_METHOD(GetRunCatalog, "get_run_catalog", AnyConnection, CatalogSnapshotJson,
                        "daemon returned an invalid run catalog response")
ZORVANE_PROTOCOL_METHOD(ListRunRoots, "list_run_roots", AnyConnection, ListRunRootsResponse,
                        "daemon returned an invalid run roots response")
ZORVANE_PROTOCOL_METHOD(Heartbeat, "heartbeat", AnyConnection, answer::Heartbeat,
                        "daemon returned an invalid heartbeat response")
ZORVANE_PROTOCOL_METHOD(DetachTerminal, "detach_terminal", StreamOnly, answer::DetachTerminal,
                        "daemon returned an invalid detach response")
}  // namespace method

#undef ZORVANE_PROTOCOL_METHOD

// Two methods share `RunRootRequest`; each has a type of its own so the body says which.
struct AddRunRoot : RunRootRequest {
  // Inherits every member and the record of RunRootRequest and adds only the constants RequestKind
  // asks for; the answer is the whole catalog snapshot, the same type get_run_catalog returns.
  static constexpr std::string_view kWireName = "add_run_root";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = CatalogSnapshotJson;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid run root response";
};
struct RemoveRunRoot : RunRootRequest {
  static constexpr std::string_view kWireName = "remove_run_root";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = CatalogSnapshotJson;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid run root response";
};

// Every request kind, in protocol order; each names itself (see request_access.hpp).
struct RequestBody
    : std::variant<Hello, method::Status, method::ListRuntimes, method::ListRuns, method::GetRunCatalog,
                   WatchRunCatalogRequest, AddRunRoot, RemoveRunRoot, RemoteRunRootRequest, method::ListRunRoots,
                   RegisterRunRequest, UnregisterRunRequest, RegisterAgentRunRequest, UnregisterAgentRunRequest,
                   CreateTerminalRequest, ConnectAgentEnvironmentRequest, ReleaseAgentEnvironmentRequest,
                   RefreshAgentTranscriptsRequest, LaunchAgentRuntimeRequest, LaunchAgentRequest,
                   AgentRuntimeCommandRequest, AgentCommandRequest, AttachTerminalRequest, ResizeTerminalRequest,
                   method::Heartbeat, method::DetachTerminal, ReplaceDaemonRequest, StopRequest> {
  using variant::variant;
  // adjacent puts the alternative's kWireName under "method" and its record under "params";
  // Request then flattens this pair into the envelope.
  ZORVANE_SELF_NAMED_UNION(RequestBody, ::zorvane::json::adjacent("method", "params"))
};

// Every answer kind, in protocol order; each names itself with its `kWireName`.
struct ResponseBody
    : std::variant<Welcome, StatusResponse, ListRuntimesResponse, ListRunsResponse, CatalogSnapshotJson,
                   ListRunRootsResponse, RunResponse, UnregisterRunResponse, AgentEnvironmentResponse,
                   ReleaseAgentEnvironmentResponse, RefreshAgentTranscriptsResponse, CreateTerminalResponse,
                   LaunchAgentResponse, answer::AgentCommand, AttachTerminalResponse, answer::TerminalReady,
                   TerminalOutput, answer::ResizeTerminal, answer::Heartbeat, TerminalResized, answer::DetachTerminal,
                   ReplaceDaemonResponse, StopResponse, ErrorResponse> {
  using variant::variant;
  // The tag goes under "response" and the record under "result". LaunchAgentResponse holds
  // CreateTerminalResponse's members under its own name "launch_agent", so the two stand as
  // separate alternatives.
  ZORVANE_SELF_NAMED_UNION(ResponseBody, ::zorvane::json::adjacent("response", "result"))
};

namespace detail {
// kIsAlternative is false for any second argument that is not a std::variant. For a variant it
// folds std::is_same over the alternatives, so only exact types count: AddRunRoot is an
// alternative of RequestBody, but its base RunRootRequest is not.
template <class T, class Variant>
inline constexpr bool kIsAlternative = false;
template <class T, class... Alternatives>
inline constexpr bool kIsAlternative<T, std::variant<Alternatives...>> = (std::is_same_v<T, Alternatives> || ...);
}  // namespace detail

// A request kind: one of RequestBody's alternatives, with its name, access class, answer and the
// text a client fails with when another kind of answer comes back.
template <class R>
concept RequestKind = detail::kIsAlternative<R, RequestBody::variant> && requires {
  { R::kWireName } -> std::convertible_to<std::string_view>;
  { R::kAccess } -> std::convertible_to<RequestAccess>;
  typename R::Answer;
  { R::kInvalidAnswer } -> std::convertible_to<std::string_view>;
} && detail::kIsAlternative<typename R::Answer, ResponseBody::variant>;

namespace detail {
// Uses here and in RequestKind match against RequestBody::variant, the std::variant base, since
// RequestBody itself is a different type and would fall to the false primary template.
template <class Variant>
inline constexpr bool kAllRequestKinds = false;
template <class... Alternatives>
inline constexpr bool kAllRequestKinds<std::variant<Alternatives...>> = (RequestKind<Alternatives> && ...);
}  // namespace detail
// Fails the build when a request type is added to RequestBody without one of the four constants,
// or with an Answer that is not in ResponseBody.
static_assert(detail::kAllRequestKinds<RequestBody::variant>,
              "each request declares its name, access class, answer and invalid-answer text");

// flatten() merges the body's "method" and "params" keys into the object beside request_id instead
// of nesting them.
struct Request {
  RequestId request_id;
  RequestBody body;
  bool operator==(const Request&) const = default;
  ZORVANE_RECORD(Request, ZORVANE_FIELD(request_id), ZORVANE_FIELD(body).flatten())
  ZORVANE_RECORD_OPTIONS(.positional = false)

  // "create_terminal", ...
  std::string_view method() const { return json::variant_name(body); }
};

// Same shape as Request, with the "response" and "result" keys of ResponseBody beside request_id.
struct Response {
  RequestId request_id;
  ResponseBody body;
  bool operator==(const Response&) const = default;
  ZORVANE_RECORD(Response, ZORVANE_FIELD(request_id), ZORVANE_FIELD(body).flatten())
  ZORVANE_RECORD_OPTIONS(.positional = false)

  // "welcome", "error", ...
  std::string_view kind() const { return json::variant_name(body); }

  // Keeps the caller's id so the error answers that request; code is copied into an owned string
  // because a string_view does not own its characters.
  static Response error(RequestId id, std::string_view code, std::string message) {
    return Response{std::move(id), ErrorResponse{std::string(code), std::move(message)}};
  }
};

}  // namespace zorvane::daemon_api::protocol
