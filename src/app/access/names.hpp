#pragma once

// Naming rules the app's access checks share: which host names are the local machine, how a Host
// header and an Origin split into host and port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::app::access {

// The local machine: "::1", "localhost" in any case, or an IPv4 literal 127.x.x.x. IPv6 names
// compare without brackets ("[::1]" is not a name; strip it first).
bool is_loopback_name(std::string_view name);

// Whether the name reads as an IPv4 or IPv6 address (IPv6 without brackets).
bool is_ip_literal(std::string_view name);

struct Authority {
  std::string host;                   // brackets of an IPv6 literal removed
  std::optional<std::uint16_t> port;  // none when the text has no port
};

// "host", "host:port", "[v6]" or "[v6]:port". Nothing for an empty host, a bad port or characters
// outside visible ASCII.
std::optional<Authority> parse_authority(std::string_view text);

struct Origin {
  std::string scheme;  // lower case
  Authority authority;
};

// "scheme://authority" with no path, as browsers send it. Nothing for "null" or anything else.
std::optional<Origin> parse_origin(std::string_view text);

}  // namespace zorvane::app::access
