/*
 * Declares three scoped-only request kinds and their answers. Each request names its wire method,
 * its access class, its answer type and the text a client fails with when another answer comes
 * back. The answer structs are forward-declared first, so that each request's Answer alias can
 * name them before they are defined further down. Every ZORVANE_RECORD lists the members in the
 * order they are declared.
 */
#pragma once

// Connecting a sandboxed agent to an HTTP environment, releasing it, and refreshing transcripts.
// Every optional member of these records is written, as null when absent.

#include "daemon_api/protocol/agent.hpp"
#include "daemon_api/protocol/request_access.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::daemon_api::protocol {

// Only named here; an Answer alias needs just the name, and envelope.hpp checks each Answer
// against ResponseBody after this header has defined them.
struct AgentEnvironmentResponse;
struct ReleaseAgentEnvironmentResponse;
struct RefreshAgentTranscriptsResponse;

struct ConnectAgentEnvironmentRequest {
  static constexpr std::string_view kWireName = "connect_agent_environment";
  // All three requests here are ScopedOnly, while agent.hpp uses AnyConnection and
  // ScopedOnlyUnsupported; what each class permits is defined in request_access.hpp.
  static constexpr RequestAccess kAccess = RequestAccess::ScopedOnly;
  using Answer = AgentEnvironmentResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid agent environment response";
  std::filesystem::path agent_dir;
  std::string agent_name;
  std::string run_name;
  std::string provider;
  std::string model;
  std::string internal_base_url;
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> internal_socket;
  std::string base_path;
  // A vector of pairs, not a map, so order and repeated names are kept.
  StringPairs additional_routes;
  std::optional<std::filesystem::path> run_file;
  bool claude_native_sandbox = false;
  bool operator==(const ConnectAgentEnvironmentRequest&) const = default;
  ZORVANE_RECORD(ConnectAgentEnvironmentRequest, ZORVANE_FIELD(agent_dir), ZORVANE_FIELD(agent_name),
                 ZORVANE_FIELD(run_name), ZORVANE_FIELD(provider), ZORVANE_FIELD(model),
                 ZORVANE_FIELD(internal_base_url), ZORVANE_FIELD(port), ZORVANE_FIELD(internal_socket).write_null(),
                 ZORVANE_FIELD(base_path), ZORVANE_FIELD(additional_routes).defaulted(),
                 ZORVANE_FIELD(run_file).write_null(), ZORVANE_FIELD(claude_native_sandbox).defaulted())
};

// Its wire name, "agent_environment", differs from the method "connect_agent_environment", so the
// answer is recognised by this name and not by echoing the method.
struct AgentEnvironmentResponse {
  static constexpr std::string_view kWireName = "agent_environment";
  std::string connection_id;
  std::string session;
  std::string agent_id;
  std::string base_url;
  std::string internal_base_url;
  StringPairs env;
  std::uint16_t proxy_port = 0;
  bool operator==(const AgentEnvironmentResponse&) const = default;
  ZORVANE_RECORD(AgentEnvironmentResponse, ZORVANE_FIELD(connection_id), ZORVANE_FIELD(session),
                 ZORVANE_FIELD(agent_id), ZORVANE_FIELD(base_url), ZORVANE_FIELD(internal_base_url), ZORVANE_FIELD(env),
                 ZORVANE_FIELD(proxy_port))
};

// The request and its answer both use "release_agent_environment". They sit in different variants,
// RequestBody tagged by "method" and ResponseBody by "response", so the shared name does not
// clash.
struct ReleaseAgentEnvironmentRequest {
  static constexpr std::string_view kWireName = "release_agent_environment";
  static constexpr RequestAccess kAccess = RequestAccess::ScopedOnly;
  using Answer = ReleaseAgentEnvironmentResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid agent environment release response";
  std::string connection_id;
  bool operator==(const ReleaseAgentEnvironmentRequest&) const = default;
  ZORVANE_RECORD(ReleaseAgentEnvironmentRequest, ZORVANE_FIELD(connection_id))
};

struct ReleaseAgentEnvironmentResponse {
  static constexpr std::string_view kWireName = "release_agent_environment";
  bool released = false;
  bool operator==(const ReleaseAgentEnvironmentResponse&) const = default;
  ZORVANE_RECORD(ReleaseAgentEnvironmentResponse, ZORVANE_FIELD(released))
};

// Same pairing as the release method: "refresh_agent_transcripts" names both this request and its
// answer.
struct RefreshAgentTranscriptsRequest {
  static constexpr std::string_view kWireName = "refresh_agent_transcripts";
  static constexpr RequestAccess kAccess = RequestAccess::ScopedOnly;
  using Answer = RefreshAgentTranscriptsResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid transcript refresh response";
  std::filesystem::path agent_dir;
  std::string provider;
  std::optional<std::filesystem::path> binary;
  bool bare = false;
  bool operator==(const RefreshAgentTranscriptsRequest&) const = default;
  ZORVANE_RECORD(RefreshAgentTranscriptsRequest, ZORVANE_FIELD(agent_dir), ZORVANE_FIELD(provider),
                 ZORVANE_FIELD(binary).write_null(), ZORVANE_FIELD(bare).defaulted())
};

struct RefreshAgentTranscriptsResponse {
  static constexpr std::string_view kWireName = "refresh_agent_transcripts";
  bool changed = false;
  bool operator==(const RefreshAgentTranscriptsResponse&) const = default;
  ZORVANE_RECORD(RefreshAgentTranscriptsResponse, ZORVANE_FIELD(changed))
};

}  // namespace zorvane::daemon_api::protocol
