#pragma once

// Endpoints written as text, for the tests of socket lookups.

#include "util/tcp_endpoint.hpp"

#include <arpa/inet.h>

#include <stdexcept>
#include <string>

namespace zorvane::test {

// "127.0.0.1" or "::1" (a mapped IPv4 address folds to IPv4, as everywhere).
inline util::TcpEndpoint endpoint(const std::string& address, std::uint16_t port) {
  std::uint8_t bytes[16] = {};
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return util::ipv4_endpoint(bytes, port);
  if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) return util::ipv6_endpoint(bytes, port);
  throw std::invalid_argument("no address: " + address);
}

}  // namespace zorvane::test
