#pragma once

// Finding a TCP socket of this machine by its exact address pair through the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG): one request, answered by the kernel while it is sent. The
// request's bytes and the reading of the answer are apart from the query, so what the kernel
// sends can be tested alone.

#include "util/socket_lookup.hpp"
#include "util/tcp_endpoint.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane::util {

// The request for the socket whose own end is `wanted.local` and whose other end is
// `wanted.remote` (both of one family), numbered `sequence`.
std::string sock_diag_request(const TcpConnection& wanted, std::uint32_t sequence);

// Reads the kernel's answer (netlink messages) to that request. Found only for a message that
// names exactly the wanted pair and a socket an open file holds; the kernel's "no such socket" is
// NotFound; any other error, or bytes that are no answer, Unavailable.
SocketLookup read_sock_diag_answer(std::string_view answer, const TcpConnection& wanted, std::uint32_t sequence);

// Asks the kernel. Unavailable when socket diagnostics cannot be used here.
SocketLookup find_socket_by_sock_diag(const TcpConnection& wanted);

}  // namespace zorvane::util
