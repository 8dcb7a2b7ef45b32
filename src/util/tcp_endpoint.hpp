#pragma once

// One end of a TCP connection as the kernel names it, so a socket can be looked up by its exact
// address pair. An IPv4 address mapped into IPv6 ("::ffff:127.0.0.1") is kept as IPv4: a
// dual-stack socket and a plain IPv4 socket name the same end alike.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zorvane::util {

struct TcpEndpoint {
  int family = AF_INET;  // AF_INET or AF_INET6
  // Network order; an IPv4 address fills the first four bytes, the rest stay zero.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// Both ends of a connection as one of its sockets sees them.
struct TcpConnection {
  TcpEndpoint local;
  TcpEndpoint remote;
  bool operator==(const TcpConnection&) const = default;
};

// The endpoint of an IPv4 address (four bytes, network order).
TcpEndpoint ipv4_endpoint(const std::uint8_t* bytes, std::uint16_t port);
// The endpoint of an IPv6 address (sixteen bytes, network order); a mapped IPv4 address as IPv4.
TcpEndpoint ipv6_endpoint(const std::uint8_t* bytes, std::uint16_t port);

// From a socket address of AF_INET or AF_INET6; nothing for another family or a short length.
std::optional<TcpEndpoint> tcp_endpoint_of(const sockaddr* address, socklen_t length);

// 127.0.0.0/8 and ::1.
bool is_loopback(const TcpEndpoint& endpoint);

// "127.0.0.1:8080", "[::1]:8080".
std::string to_text(const TcpEndpoint& endpoint);

}  // namespace zorvane::util
