// Who is at the other end of an accepted connection, over real loopback sockets: the own user, a
// client of another user (nobody), one that has gone, a Unix peer; and the kernel's TCP tables
// agree with socket diagnostics.

#include "test_support/other_user.hpp"
#include "test_support/sockets.hpp"
#include "util/fd.hpp"
#include "util/peer_owner.hpp"
#include "util/sock_diag.hpp"
#include "util/tcp_endpoint.hpp"
#include "util/tcp_table.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::util {
namespace {

// A listener on `address` (AF_INET or AF_INET6 text) and a port the system picks.
struct Listener {
  Listener(int family, const char* address) : family(family), fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &v4->sin_addr);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &v6->sin6_addr);
      length = sizeof *v6;
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length), 0);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  UniqueFd accept() const { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

  int family;
  UniqueFd fd;
  std::uint16_t port = 0;
};

UniqueFd connect_to(int family, const char* address, std::uint16_t port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &v4->sin_addr);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &v6->sin6_addr);
    length = sizeof *v6;
  }
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << std::strerror(errno);
  return fd;
}

// The accepted connection as the client's socket names it.
TcpConnection client_side(int accepted) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_length = sizeof local;
  socklen_t remote_length = sizeof remote;
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &local_length);
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&remote), &remote_length);
  return {*tcp_endpoint_of(reinterpret_cast<sockaddr*>(&remote), remote_length),
          *tcp_endpoint_of(reinterpret_cast<sockaddr*>(&local), local_length)};
}

TEST(PeerOwner, IsTheOwnUserOverEachFamily) {
  struct Case {
    int listen_family;
    const char* listen_address;
    int client_family;
    const char* client_address;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1", AF_INET6, "::1"},
                        // A dual-stack listener sees the IPv4 client by its mapped address.
                        Case{AF_INET6, "::", AF_INET, "127.0.0.1"},
                        // A dual-stack client of an IPv4 listener.
                        Case{AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"}}) {
    const Listener listener(c.listen_family, c.listen_address);
    const UniqueFd client = connect_to(c.client_family, c.client_address, listener.port);
    const UniqueFd accepted = listener.accept();
    const PeerCheck check = check_peer(accepted.get());
    EXPECT_EQ(check.owner, PeerOwner::SameUser) << c.client_address << " " << check.failure;
    EXPECT_EQ(check.uid, ::geteuid());
    EXPECT_TRUE(admitted(check));
    const TcpConnection pair = client_side(accepted.get());
    EXPECT_EQ(check.peer, to_text(pair.local));
    // Where socket diagnostics cannot be used, the tables give the same owner.
    const SocketLookup from_tables = find_socket_in_tcp_tables(pair);
    EXPECT_EQ(from_tables.outcome, SocketLookup::Outcome::Found) << c.client_address;
    EXPECT_EQ(from_tables.uid, ::geteuid());
    EXPECT_EQ(find_socket_by_sock_diag(pair).outcome, SocketLookup::Outcome::Found);
  }
}

TEST(PeerOwner, IsAnotherUserForNobodysClient) {
  if (!test::can_act_as_other_user()) GTEST_SKIP() << "acting as another user needs root";
  const Listener listener(AF_INET, "127.0.0.1");
  // Nobody's client holds its socket open until this side closes.
  std::thread client([&] {
    test::as_user(test::kNobody, [&] {
      const UniqueFd fd = connect_to(AF_INET, "127.0.0.1", listener.port);
      char byte = 0;
      (void)::read(fd.get(), &byte, 1);
      return std::string();
    });
  });
  UniqueFd accepted = listener.accept();
  const PeerCheck check = check_peer(accepted.get());
  const TcpConnection pair = client_side(accepted.get());
  const SocketLookup from_tables = find_socket_in_tcp_tables(pair);
  accepted.reset();
  client.join();
  EXPECT_EQ(check.owner, PeerOwner::OtherUser) << check.failure;
  EXPECT_EQ(check.uid, test::kNobody);
  EXPECT_FALSE(admitted(check));
  EXPECT_EQ(refusal_text(check), "refused a connection from " + to_text(pair.local) +
                                     ": its socket belongs to user 65534, not to this process's user " +
                                     std::to_string(::geteuid()));
  EXPECT_EQ(from_tables.outcome, SocketLookup::Outcome::Found);
  EXPECT_EQ(from_tables.uid, test::kNobody);
}

// Once the client has closed its socket, no file holds it: its owner is not known, and the
// connection is refused rather than taken as root's.
TEST(PeerOwner, IsUnknownOnceTheClientClosed) {
  const Listener listener(AF_INET, "127.0.0.1");
  UniqueFd client = connect_to(AF_INET, "127.0.0.1", listener.port);
  const UniqueFd accepted = listener.accept();
  client.reset();
  const PeerCheck check = check_peer(accepted.get());
  EXPECT_EQ(check.owner, PeerOwner::Unknown);
  EXPECT_FALSE(admitted(check));
  EXPECT_EQ(refusal_text(check), "refused a connection from " + to_text(client_side(accepted.get()).local) +
                                     ": its owner is unknown (no open socket of this machine has its address)");
}

// A server at its descriptor limit has just taken the last one for the connection, and the query
// needs one more: the owner is still found, so a client of this very user is not refused when the
// server is busiest. Twice, for the descriptor set aside is there again after a check.
TEST(PeerOwner, IsFoundWhenNoDescriptorIsLeft) {
  const Listener listener(AF_INET, "127.0.0.1");
  const UniqueFd client = connect_to(AF_INET, "127.0.0.1", listener.port);
  const UniqueFd accepted = listener.accept();
  ASSERT_EQ(check_peer(accepted.get()).owner, PeerOwner::SameUser);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit limit = saved;
  limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Every number below the limit taken: no descriptor can be made.
  std::vector<UniqueFd> fillers;
  for (UniqueFd next(::dup(0)); next; next = UniqueFd(::dup(0))) fillers.push_back(std::move(next));
  const int exhausted = errno;
  const PeerCheck first = check_peer(accepted.get());
  const PeerCheck second = check_peer(accepted.get());
  fillers.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(exhausted, EMFILE);
  EXPECT_EQ(first.owner, PeerOwner::SameUser) << first.failure;
  EXPECT_EQ(second.owner, PeerOwner::SameUser) << second.failure;
}

TEST(PeerOwner, IsTheOwnUserForAUnixPeer) {
  auto [one, other] = test::socket_pair();
  const PeerCheck check = check_peer(one.get());
  EXPECT_EQ(check.owner, PeerOwner::SameUser);
  EXPECT_EQ(check.peer, "a Unix socket");
  EXPECT_TRUE(admitted(check));
}

}  // namespace
}  // namespace zorvane::util
