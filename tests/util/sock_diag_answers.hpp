#pragma once

// Netlink messages as the kernel's socket diagnostics send them, for the tests of their reading.

#include "util/tcp_endpoint.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace zorvane::test {

inline std::string netlink_message(std::uint16_t type, std::uint32_t sequence, const std::string& payload) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(sizeof header + payload.size());
  header.nlmsg_type = type;
  header.nlmsg_seq = sequence;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += payload;
  bytes.resize(NLMSG_ALIGN(bytes.size()), '\0');
  return bytes;
}

// The kernel's description of a socket of `family` whose own end is `local`, the other `remote`.
inline std::string socket_message(std::uint32_t sequence, int family, const util::TcpEndpoint& local,
                                  const util::TcpEndpoint& remote, std::uint32_t uid, std::uint32_t inode) {
  inet_diag_msg message{};
  message.idiag_family = static_cast<std::uint8_t>(family);
  message.idiag_state = 1;
  message.id.idiag_sport = htons(local.port);
  message.id.idiag_dport = htons(remote.port);
  // A dual-stack socket names an IPv4 peer by its mapped address.
  auto put = [family](const util::TcpEndpoint& end, __be32(&words)[4]) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(words);
    if (family == AF_INET6 && end.family == AF_INET) {
      bytes[10] = bytes[11] = 0xff;
      std::memcpy(bytes + 12, end.address.data(), 4);
    } else {
      std::memcpy(bytes, end.address.data(), end.family == AF_INET ? 4 : 16);
    }
  };
  put(local, message.id.idiag_src);
  put(remote, message.id.idiag_dst);
  message.idiag_uid = uid;
  message.idiag_inode = inode;
  // An attribute follows the record, as the kernel adds some.
  const std::string attribute("\x08\x00\x08\x00\x00\x00\x00\x00", 8);
  return netlink_message(SOCK_DIAG_BY_FAMILY, sequence,
                         std::string(reinterpret_cast<const char*>(&message), sizeof message) + attribute);
}

inline std::string error_message(std::uint32_t sequence, int error) {
  nlmsgerr body{};
  body.error = error;
  return netlink_message(NLMSG_ERROR, sequence, std::string(reinterpret_cast<const char*>(&body), sizeof body));
}

}  // namespace zorvane::test
