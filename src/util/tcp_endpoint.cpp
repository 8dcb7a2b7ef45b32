/*
 * Builds TcpEndpoint values from raw address bytes and from socket addresses, tells whether one is
 * loopback, and formats one as text. Every endpoint is made through ipv4_endpoint or
 * ipv6_endpoint, which keep mapped IPv4 as IPv4 and zero the unused bytes. This way endpoints from
 * different sources compare equal with the defaulted operator==.
 */
#include "util/tcp_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace zorvane::util {

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

TcpEndpoint ipv4_endpoint(const std::uint8_t* bytes, std::uint16_t port) {
  TcpEndpoint endpoint;
  endpoint.family = AF_INET;
  // The twelve bytes after the first four stay zero, so two IPv4 endpoints compare equal exactly
  // when their four bytes and ports do.
  std::copy_n(bytes, 4, endpoint.address.begin());
  endpoint.port = port;
  return endpoint;
}

TcpEndpoint ipv6_endpoint(const std::uint8_t* bytes, std::uint16_t port) {
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes)) return ipv4_endpoint(bytes + 12, port);
  TcpEndpoint endpoint;
  endpoint.family = AF_INET6;
  std::copy_n(bytes, 16, endpoint.address.begin());
  endpoint.port = port;
  return endpoint;
}

std::optional<TcpEndpoint> tcp_endpoint_of(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    // Copied into a real sockaddr_in rather than read in place, so the fields are read from a
    // properly typed, aligned object.
    std::memcpy(&v4, address, sizeof v4);
    return ipv4_endpoint(reinterpret_cast<const std::uint8_t*>(&v4.sin_addr), ntohs(v4.sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    return ipv6_endpoint(v6.sin6_addr.s6_addr, ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

bool is_loopback(const TcpEndpoint& endpoint) {
  if (endpoint.family == AF_INET) return endpoint.address[0] == 127;
  constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Only ::1 is checked, since a mapped 127.x address was already turned into IPv4 when the
  // endpoint was built.
  return endpoint.address == kLoopback;
}

std::string to_text(const TcpEndpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(endpoint.family, endpoint.address.data(), text, sizeof text);
  const std::string port = std::to_string(endpoint.port);
  // IPv6 text is bracketed so that the port's colon stays apart from the address's colons.
  if (endpoint.family == AF_INET6) return "[" + std::string(text) + "]:" + port;
  return std::string(text) + ":" + port;
}

}  // namespace zorvane::util
