#include "util/peer_owner.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/sock_diag.hpp"
#include "util/tcp_endpoint.hpp"
#include "util/tcp_table.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

namespace zorvane::util {

namespace {

PeerCheck owned_by(std::string peer, uid_t uid) {
  return {uid == ::geteuid() ? PeerOwner::SameUser : PeerOwner::OtherUser, std::move(peer), uid, {}};
}

PeerCheck unknown(std::string peer, std::string failure) {
  return {PeerOwner::Unknown, std::move(peer), 0, std::move(failure)};
}

PeerCheck check_unix_peer(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return unknown("a Unix socket", "its credentials cannot be read: " + os_error_text(errno));
  }
  return owned_by("a Unix socket", credentials.uid);
}

// Whether an address of this machine's interfaces is the address; nothing when they cannot be
// listed.
std::optional<bool> is_interface_address(const TcpEndpoint& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  bool found = false;
  for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    const socklen_t length = entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const std::optional<TcpEndpoint> own = tcp_endpoint_of(entry->ifa_addr, length);
    found = own && own->family == address.family && own->address == address.address;
  }
  ::freeifaddrs(list);
  return found;
}

// One check. `unqueried` is set when the query itself could not be made: the same check may
// succeed with a descriptor to spare.
PeerCheck check_peer_once(int fd, bool& unqueried) {
  sockaddr_storage local_address{};
  sockaddr_storage remote_address{};
  socklen_t local_length = sizeof local_address;
  socklen_t remote_length = sizeof remote_address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local_address), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote_address), &remote_length) != 0) {
    return unknown("a client", "its address cannot be read: " + os_error_text(errno));
  }
  if (local_address.ss_family == AF_UNIX) return check_unix_peer(fd);
  const std::optional<TcpEndpoint> local = tcp_endpoint_of(reinterpret_cast<sockaddr*>(&local_address), local_length);
  const std::optional<TcpEndpoint> peer = tcp_endpoint_of(reinterpret_cast<sockaddr*>(&remote_address), remote_length);
  if (!local || !peer) return unknown("a client", "it is no TCP or Unix client");
  const std::string text = to_text(*peer);
  // A client of this machine connects from loopback or, to one of the machine's other addresses,
  // most often from that same address; only the rest needs the list of interfaces.
  if (!is_loopback(*peer) && !(peer->family == local->family && peer->address == local->address)) {
    const std::optional<bool> on_machine = is_interface_address(*peer);
    if (!on_machine) {
      unqueried = true;
      return unknown(text, "this machine's addresses cannot be listed: " + os_error_text(errno));
    }
    if (!*on_machine) return {PeerOwner::Remote, text, 0, {}};
  }
  // The client's socket has the same pair seen from its side.
  const TcpConnection client_side{*peer, *local};
  SocketLookup found = find_socket_by_sock_diag(client_side);
  if (found.outcome == SocketLookup::Outcome::Unavailable) {
    SocketLookup from_tables = find_socket_in_tcp_tables(client_side);
    if (from_tables.outcome == SocketLookup::Outcome::Unavailable) {
      unqueried = true;
      return unknown(text, found.failure + "; " + from_tables.failure);
    }
    found = std::move(from_tables);
  }
  if (found.outcome == SocketLookup::Outcome::NotFound)
    return unknown(text, "no open socket of this machine has its address");
  return owned_by(text, found.uid);
}

// A descriptor held back for the check. A listener at its descriptor limit has just taken the
// last one for the connection, and the query needs one more: without a spare, clients of this
// very user would be refused exactly when a server is busiest. Lent to one check at a time.
class SpareDescriptor {
 public:
  template <class Check>
  PeerCheck lend(Check check) {
    const std::lock_guard held(lock_);
    fd_.reset();
    PeerCheck result = check();
    fd_ = open_spare();
    return result;
  }

 private:
  static UniqueFd open_spare() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }
  std::mutex lock_;
  UniqueFd fd_ = open_spare();
};

}  // namespace

PeerCheck check_peer(int fd) {
  // Set aside at the first check, while descriptors are plenty.
  static SpareDescriptor spare;
  bool unqueried = false;
  PeerCheck check = check_peer_once(fd, unqueried);
  if (!unqueried) return check;
  return spare.lend([fd] {
    bool again = false;
    return check_peer_once(fd, again);
  });
}

bool admitted(const PeerCheck& check) { return check.owner == PeerOwner::SameUser || check.owner == PeerOwner::Remote; }

std::string refusal_text(const PeerCheck& check) {
  const std::string head = "refused a connection from " + check.peer + ": ";
  if (check.owner == PeerOwner::OtherUser) {
    return head + "its socket belongs to user " + std::to_string(check.uid) + ", not to this process's user " +
           std::to_string(::geteuid());
  }
  return head + "its owner is unknown (" + check.failure + ")";
}

}  // namespace zorvane::util
