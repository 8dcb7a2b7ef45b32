// The request to the kernel's socket diagnostics and the reading of its answer.

#include "sock_diag_answers.hpp"
#include "tcp_endpoints.hpp"
#include "util/sock_diag.hpp"

#include <gtest/gtest.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstring>
#include <limits>
#include <string>

namespace zorvane::util {
namespace {

using test::endpoint;
using Outcome = SocketLookup::Outcome;

// Both families are checked because the address width copied into idiag_src and idiag_dst differs,
// 4 bytes for IPv4 and 16 for IPv6. Sequence 7 must come back unchanged in the header.
TEST(SockDiagRequest, AsksForTheOneSocketWithTheExactPair) {
  for (const TcpConnection& wanted : {TcpConnection{endpoint("127.0.0.1", 40000), endpoint("127.0.0.2", 8080)},
                                      TcpConnection{endpoint("::1", 40000), endpoint("::1", 8080)}}) {
    const std::string bytes = sock_diag_request(wanted, 7);
    struct {
      nlmsghdr header;
      inet_diag_req_v2 body;
    } request;
    // The request is exactly a netlink header followed by one inet_diag_req_v2, with nothing
    // appended, so both its size and nlmsg_len equal that pair's size.
    ASSERT_EQ(bytes.size(), sizeof request);
    std::memcpy(&request, bytes.data(), sizeof request);
    EXPECT_EQ(request.header.nlmsg_len, sizeof request);
    EXPECT_EQ(request.header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    // Not a dump: the kernel looks the one socket up.
    EXPECT_EQ(request.header.nlmsg_flags, NLM_F_REQUEST);
    EXPECT_EQ(request.header.nlmsg_seq, 7U);
    EXPECT_EQ(request.body.sdiag_family, wanted.local.family);
    EXPECT_EQ(request.body.sdiag_protocol, IPPROTO_TCP);
    // Ports travel in network byte order, hence ntohs before comparing with host values.
    EXPECT_EQ(ntohs(request.body.id.idiag_sport), 40000);
    EXPECT_EQ(ntohs(request.body.id.idiag_dport), 8080);
    const std::size_t width = wanted.local.family == AF_INET ? 4 : 16;
    EXPECT_EQ(std::memcmp(request.body.id.idiag_src, wanted.local.address.data(), width), 0);
    EXPECT_EQ(std::memcmp(request.body.id.idiag_dst, wanted.remote.address.data(), width), 0);
    // Both cookie words are set to INET_DIAG_NOCOOKIE, so the socket is matched by its addresses
    // and ports rather than by a kernel cookie.
    EXPECT_EQ(request.body.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
    EXPECT_EQ(request.body.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
  }
}

// Messages carrying another sequence number are skipped rather than failing the read, and an error
// message with error 0 counts as an acknowledgement, not an answer.
TEST(SockDiagAnswer, FindsOnlyAnOpenSocketWithTheExactPair) {
  const TcpEndpoint client = endpoint("127.0.0.1", 40000);
  const TcpEndpoint server = endpoint("127.0.0.1", 8080);
  const TcpConnection wanted{client, server};
  // failure holds the exact text the reader reports. Errno cases expect the system's wording with
  // the code appended. An error value that is not a negated errno is reported as a protocol error,
  // code 71.
  struct Case {
    const char* name;
    std::string answer;
    Outcome outcome;
    uid_t uid;
    std::string failure;
  };
  // Found needs a nonzero inode and the exact local then remote pair. A record sent for a
  // dual-stack socket still matches an IPv4 pair through its mapped address. uid stays 0 unless
  // the socket is found, and failure text is empty except when the outcome is Unavailable.
  const Case cases[] = {
      {"found", test::socket_message(1, AF_INET, client, server, 1000, 55), Outcome::Found, 1000, ""},
      {"dual-stack socket", test::socket_message(1, AF_INET6, client, server, 1001, 55), Outcome::Found, 1001, ""},
      {"acknowledged first", test::error_message(1, 0) + test::socket_message(1, AF_INET, client, server, 3, 1),
       Outcome::Found, 3, ""},
      {"another request's answer first",
       test::socket_message(2, AF_INET, client, server, 0, 9) + test::socket_message(1, AF_INET, client, server, 4, 9),
       Outcome::Found, 4, ""},
      // Closed: the kernel keeps it without a file, and says root owns it.
      {"no file holds it", test::socket_message(1, AF_INET, client, server, 0, 0), Outcome::NotFound, 0, ""},
      // The kernel falls back to a listener on the client's port when no connection matches.
      {"a listener", test::socket_message(1, AF_INET, client, endpoint("0.0.0.0", 0), 1000, 55), Outcome::NotFound, 0,
       ""},
      {"the other side", test::socket_message(1, AF_INET, server, client, 1000, 55), Outcome::NotFound, 0, ""},
      {"no such socket", test::error_message(1, -ENOENT), Outcome::NotFound, 0, ""},
      {"done", test::netlink_message(NLMSG_DONE, 1, std::string(4, '\0')), Outcome::NotFound, 0, ""},
      {"refused", test::error_message(1, -EACCES), Outcome::Unavailable, 0,
       "socket diagnostics failed: Permission denied (os error 13)"},
      // Neither is an errno negated, as the kernel sends one.
      {"the least int as error", test::error_message(1, std::numeric_limits<int>::min()), Outcome::Unavailable, 0,
       "socket diagnostics failed: Protocol error (os error 71)"},
      {"a positive error", test::error_message(1, EACCES), Outcome::Unavailable, 0,
       "socket diagnostics failed: Protocol error (os error 71)"},
      {"nothing", "", Outcome::Unavailable, 0, "socket diagnostics sent no answer"},
      {"only another request's answer", test::socket_message(2, AF_INET, client, server, 1000, 55),
       Outcome::Unavailable, 0, "socket diagnostics sent no answer"},
      {"cut short", test::socket_message(1, AF_INET, client, server, 1000, 55).substr(0, 40), Outcome::Unavailable, 0,
       "socket diagnostics sent no answer"},
      {"a short record", test::netlink_message(SOCK_DIAG_BY_FAMILY, 1, std::string(20, '\0')), Outcome::Unavailable, 0,
       "socket diagnostics sent a short answer"},
      {"another family", test::socket_message(1, AF_UNIX, client, server, 1000, 55), Outcome::Unavailable, 0,
       "socket diagnostics answered for another family"},
  };
  for (const Case& c : cases) {
    // The wanted sequence is 1, so the cases built with sequence 2 check that answers to other
    // requests are passed over.
    const SocketLookup found = read_sock_diag_answer(c.answer, wanted, 1);
    EXPECT_EQ(found.outcome, c.outcome) << c.name;
    EXPECT_EQ(found.uid, c.uid) << c.name;
    EXPECT_EQ(found.failure, c.failure) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::util
