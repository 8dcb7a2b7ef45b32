/*
 * Looks up a TCP socket of this machine by its exact address pair through a netlink
 * socket-diagnostics request. find_socket_by_sock_diag opens a netlink socket and sends the bytes
 * that sock_diag_request builds under sequence 1. It then reads one datagram without waiting and
 * passes it to read_sock_diag_answer. That function walks the netlink messages, skips those of
 * other sequences, and turns the first done, error or socket message into a SocketLookup. For a
 * socket message, read_socket_message rebuilds the pair the kernel named and reports its owner
 * only when it equals the wanted pair and the socket still has an inode.
 */
#include "util/sock_diag.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace zorvane::util {

namespace {

// The netlink header followed by the diagnostics request; it is sent as its raw bytes, with
// nlmsg_len set to the size of the whole struct.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// An answer holds one message and a few attributes; what is larger is not ours.
constexpr std::size_t kDiagAnswerLimit = 16384;

// The endpoint's address is already in network order, so its bytes go into the __be32 words
// unchanged. IPv4 fills only the first word; the other three keep what they held, which is zero in
// sock_diag_request.
void put_address(const TcpEndpoint& endpoint, __be32 (&words)[4]) {
  std::memcpy(words, endpoint.address.data(), endpoint.family == AF_INET ? 4 : 16);
}

// The kernel's words are read back as network-order bytes and its port converted to host order.
// For AF_INET6, ipv6_endpoint turns a mapped IPv4 address into IPv4, so a dual-stack answer can
// equal a wanted IPv4 pair.
TcpEndpoint endpoint_in(const inet_diag_msg& message, const __be32 (&words)[4], __be16 port) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(words);
  return message.idiag_family == AF_INET ? ipv4_endpoint(bytes, ntohs(port)) : ipv6_endpoint(bytes, ntohs(port));
}

SocketLookup read_socket_message(std::string_view payload, const TcpConnection& wanted) {
  inet_diag_msg message;
  // A payload too short for inet_diag_msg is refused rather than read past its end.
  if (payload.size() < sizeof message) return SocketLookup::unavailable("socket diagnostics sent a short answer");
  // The payload is copied out because its bytes need not be aligned for inet_diag_msg.
  std::memcpy(&message, payload.data(), sizeof message);
  if (message.idiag_family != AF_INET && message.idiag_family != AF_INET6) {
    return SocketLookup::unavailable("socket diagnostics answered for another family");
  }
  // The pair is rebuilt from the kernel's own answer, so a message about any other socket fails
  // the comparison below.
  const TcpConnection named{endpoint_in(message, message.id.idiag_src, message.id.idiag_sport),
                            endpoint_in(message, message.id.idiag_dst, message.id.idiag_dport)};
  // A listener on the port, or a socket no file holds any more (its owner reads as root), is not
  // the client's socket.
  if (named != wanted || message.idiag_inode == 0) return SocketLookup::not_found();
  return SocketLookup::found(message.idiag_uid);
}

}  // namespace

// Builds an exact lookup for one socket (no NLM_F_DUMP flag), so the kernel answers with that
// socket or an error.
std::string sock_diag_request(const TcpConnection& wanted, std::uint32_t sequence) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = static_cast<std::uint8_t>(wanted.local.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the socket matches whatever TCP state it is in.
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(wanted.local.port);
  request.body.id.idiag_dport = htons(wanted.remote.port);
  put_address(wanted.local, request.body.id.idiag_src);
  put_address(wanted.remote, request.body.id.idiag_dst);
  // INET_DIAG_NOCOOKIE in both halves means the lookup is made by addresses and ports alone.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return std::string(reinterpret_cast<const char*>(&request), sizeof request);
}

SocketLookup read_sock_diag_answer(std::string_view answer, const TcpConnection& wanted, std::uint32_t sequence) {
  while (answer.size() >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, answer.data(), sizeof header);
    // A length shorter than a header or running past the buffer ends the walk, which then reports
    // that no answer came.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > answer.size()) break;
    const std::string_view payload = answer.substr(sizeof header, header.nlmsg_len - sizeof header);
    // Steps to the next message by the aligned length, clamped to what is left. For example,
    // nlmsg_len 18 aligns to 20, but if only 18 bytes remain, 18 are removed.
    answer.remove_prefix(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), answer.size()));
    // Messages of another sequence belong to no request of ours and are skipped.
    if (header.nlmsg_seq != sequence) continue;
    if (header.nlmsg_type == NLMSG_DONE) return SocketLookup::not_found();
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error;
      // The payload must hold at least the error number; otherwise the walk stops.
      if (payload.size() < sizeof error.error) break;
      std::memcpy(&error.error, payload.data(), sizeof error.error);
      if (error.error == 0) continue;  // an acknowledgement
      // ENOENT is the kernel's answer that no socket has this pair.
      if (error.error == -ENOENT) return SocketLookup::not_found();
      // The kernel sends an errno negated; any other value is not one, and INT_MIN has no negation.
      const int code = error.error < 0 && error.error != std::numeric_limits<int>::min() ? -error.error : EPROTO;
      return SocketLookup::unavailable("socket diagnostics failed: " + os_error_text(code));
    }
    // The first socket message decides the result; messages of other types are passed over.
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) return read_socket_message(payload, wanted);
  }
  return SocketLookup::unavailable("socket diagnostics sent no answer");
}

SocketLookup find_socket_by_sock_diag(const TcpConnection& wanted) {
  // UniqueFd closes the netlink socket on every return path below.
  const UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket) return SocketLookup::unavailable("socket diagnostics are unavailable: " + os_error_text(errno));
  // Only one request is ever sent on this socket, so a fixed sequence number is enough to match
  // its answer.
  constexpr std::uint32_t kSequence = 1;
  const std::string request = sock_diag_request(wanted, kSequence);
  // A zeroed sockaddr_nl, apart from its family, addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A send shorter than the request counts as a failure.
  if (::sendto(socket.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(request.size())) {
    return SocketLookup::unavailable("socket diagnostics are unavailable: " + os_error_text(errno));
  }
  // The kernel has answered by the time the request is sent, so nothing is waited for.
  std::array<char, kDiagAnswerLimit> answer;
  ssize_t got = 0;
  do {
    // MSG_DONTWAIT returns EAGAIN instead of blocking if nothing is queued. MSG_TRUNC makes recv
    // report the datagram's full length even when it is larger than the buffer.
    got = ::recv(socket.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return SocketLookup::unavailable("socket diagnostics did not answer: " + os_error_text(errno));
  // A length beyond the buffer means the datagram was cut off, so it is not parsed.
  if (static_cast<std::size_t>(got) > answer.size())
    return SocketLookup::unavailable("socket diagnostics answered too much");
  return read_sock_diag_answer(std::string_view(answer.data(), static_cast<std::size_t>(got)), wanted, kSequence);
}

}  // namespace zorvane::util
