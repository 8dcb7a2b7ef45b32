#pragma once

// The hello/welcome exchange that opens every connection.

#include "daemon_api/protocol/request_access.hpp"
#include "json/codec.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::daemon_api::protocol {

inline constexpr std::uint16_t kProtocolVersion = 7;
inline constexpr std::uint16_t kMinimumProtocolVersion = 7;
// What this daemon's welcome offers, in this order. Nothing reads the list.
inline constexpr std::array<std::string_view, 3> kDaemonCapabilities{"run_catalog", "run_source_catalog_id",
                                                                     "unix_terminals"};

struct Welcome;

struct Hello {
  static constexpr std::string_view kWireName = "hello";
  static constexpr RequestAccess kAccess = RequestAccess::Handshake;
  using Answer = Welcome;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid handshake response";
  std::uint16_t protocol_version = 0;
  std::uint16_t minimum_protocol_version = 0;
  std::string client_name;
  std::string client_version;
  // Only connections to an agent control socket carry a token.
  std::optional<std::string> auth_token;
  bool operator==(const Hello&) const = default;
  ZORVANE_RECORD(Hello, ZORVANE_FIELD(protocol_version), ZORVANE_FIELD(minimum_protocol_version),
                 ZORVANE_FIELD(client_name), ZORVANE_FIELD(client_version), ZORVANE_FIELD(auth_token))

  // This build's range, with the given name and version and no token.
  static Hello current(std::string client_name, std::string client_version) {
    return Hello{kProtocolVersion, kMinimumProtocolVersion, std::move(client_name), std::move(client_version),
                 std::nullopt};
  }
};

struct Welcome {
  static constexpr std::string_view kWireName = "welcome";
  std::uint16_t protocol_version = 0;
  std::string daemon_id;
  std::string daemon_version;
  std::vector<std::string> capabilities;
  bool operator==(const Welcome&) const = default;
  ZORVANE_RECORD(Welcome, ZORVANE_FIELD(protocol_version), ZORVANE_FIELD(daemon_id), ZORVANE_FIELD(daemon_version),
                 ZORVANE_FIELD(capabilities).defaulted())
};

// The version both sides speak, or nothing when the client's range misses ours.
constexpr std::optional<std::uint16_t> negotiate_version(std::uint16_t client_minimum, std::uint16_t client_maximum) {
  const std::uint16_t lower = client_minimum > kMinimumProtocolVersion ? client_minimum : kMinimumProtocolVersion;
  const std::uint16_t upper = client_maximum < kProtocolVersion ? client_maximum : kProtocolVersion;
  if (lower > upper) return std::nullopt;
  return upper;
}

}  // namespace zorvane::daemon_api::protocol
