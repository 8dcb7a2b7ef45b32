#pragma once

// Finding a TCP socket of this machine by its exact address pair in the kernel's tables
// /proc/net/tcp and /proc/net/tcp6, where socket diagnostics cannot be used. A line of a table:
//
//   0: 0100007F:A2B4 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000  0 4321 1 ...
//
// its number, the own end, the other end (each address in 32-bit words of hexadecimal as the
// machine stores them, then ":" and the port), the state, queues and timers, the owner's uid,
// the timeout and the inode (0 once no file holds the socket).

#include "util/socket_lookup.hpp"
#include "util/tcp_endpoint.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvane::util {

struct TcpTableRow {
  TcpConnection connection;
  unsigned state = 0;  // the kernel's TCP state number (1 established, 10 listening, ...)
  uid_t uid = 0;
  std::uint64_t inode = 0;
  bool operator==(const TcpTableRow&) const = default;
};

// One line of a table; nothing for the heading or a line that is not a row.
std::optional<TcpTableRow> read_tcp_table_line(std::string_view line);

// Searches `folder`/tcp and `folder`/tcp6 (the folder is /proc/net but for tests). Unavailable when
// neither can be read.
SocketLookup find_socket_in_tcp_tables(const TcpConnection& wanted, const std::filesystem::path& folder = "/proc/net");

}  // namespace zorvane::util
