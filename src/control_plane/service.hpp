#pragma once

// Records of the hosted control service's HTTP API: its list of connected machines, the
// enrollment of a machine and the sign-in configuration.

#include "control_plane/messages.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::control_plane {

// One daemon connection as the service lists it. Written again for the browser with every
// key: "capabilities" as an array and "snapshot" as null where the service left them out.
struct Connection {
  std::string connection_id;
  std::string label;
  std::string daemon_version;
  std::vector<std::string> capabilities;
  bool connected = false;
  std::uint64_t last_seen_ms = 0;
  std::optional<DaemonSnapshot> snapshot;
  bool operator==(const Connection&) const = default;
  ZORVANE_RECORD(Connection, ZORVANE_FIELD(connection_id), ZORVANE_FIELD(label), ZORVANE_FIELD(daemon_version),
                 ZORVANE_FIELD(capabilities).defaulted(), ZORVANE_FIELD(connected), ZORVANE_FIELD(last_seen_ms),
                 ZORVANE_FIELD(snapshot).write_null().defaulted())
};

// Body of POST /v1/instances.
struct InstanceEnrollmentRequest {
  std::string label;
  bool operator==(const InstanceEnrollmentRequest&) const = default;
  ZORVANE_RECORD(InstanceEnrollmentRequest, ZORVANE_FIELD(label))
};

// Answer of POST /v1/instances: `instance_id` becomes the connection id, `access_token` the
// control token; `token_type` must be present but is not used.
struct InstanceEnrollment {
  std::string instance_id;
  std::string access_token;
  std::string token_type;
  bool operator==(const InstanceEnrollment&) const = default;
  ZORVANE_RECORD(InstanceEnrollment, ZORVANE_FIELD(instance_id), ZORVANE_FIELD(access_token), ZORVANE_FIELD(token_type))
};

// Answer of GET /v1/auth/config.
struct AuthConfig {
  std::string workos_client_id;
  bool operator==(const AuthConfig&) const = default;
  ZORVANE_RECORD(AuthConfig, ZORVANE_FIELD(workos_client_id))
};

// Routes of the hosted service, appended to its URL (trailing "/" removed).
inline constexpr std::string_view kAuthConfigRoute = "/v1/auth/config";
inline constexpr std::string_view kInstancesRoute = "/v1/instances";
// "/v1/instances/{id}", "/v1/instances/{id}/commands", "/v1/instances/{id}/connect";
// `segment` must already be percent-encoded as one path segment.
std::string instance_route(std::string_view service_url, std::string_view segment, std::string_view tail = {});
std::string service_route(std::string_view service_url, std::string_view route);

std::string encode_connection(const Connection& connection);
std::string encode_connections(const std::vector<Connection>& connections);
std::string encode_enrollment_request(const InstanceEnrollmentRequest& request);

// Each reads one whole body: only white space may follow. Throws json::DecodeError.
std::vector<Connection> decode_connections(std::string_view text);
InstanceEnrollment decode_enrollment(std::string_view text);
AuthConfig decode_auth_config(std::string_view text);

}  // namespace zorvane::control_plane
