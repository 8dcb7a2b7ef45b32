/*
 * Builds URLs for the hosted service's routes and converts its request and answer bodies to and
 * from JSON through the codec. The route builders only join text, so callers must pass a
 * normalised base URL and an already encoded segment.
 */
#include "control_plane/service.hpp"

namespace zorvane::control_plane {

std::string service_route(std::string_view service_url, std::string_view route) {
  while (!service_url.empty() && service_url.back() == '/') service_url.remove_suffix(1);
  return std::string(service_url) + std::string(route);
}

std::string instance_route(std::string_view service_url, std::string_view segment, std::string_view tail) {
  std::string route = service_route(service_url, kInstancesRoute);
  route += '/';
  route += segment;
  route += tail;
  return route;
}

std::string encode_connection(const Connection& connection) { return json::to_compact(connection); }
std::string encode_connections(const std::vector<Connection>& connections) { return json::to_compact(connections); }
std::string encode_enrollment_request(const InstanceEnrollmentRequest& request) { return json::to_compact(request); }

std::vector<Connection> decode_connections(std::string_view text) {
  return json::decode<std::vector<Connection>>(text);
}
InstanceEnrollment decode_enrollment(std::string_view text) { return json::decode<InstanceEnrollment>(text); }
AuthConfig decode_auth_config(std::string_view text) { return json::decode<AuthConfig>(text); }

}  // namespace zorvane::control_plane
