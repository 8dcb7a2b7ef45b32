#pragma once

// Who is at the other end of an accepted connection. Every listener of ours that acts, or relays
// to something that acts, serves a client on this machine only when the client's socket belongs
// to this process's own (effective) user: any user of the machine can reach a loopback port.
// Clients on other machines are the listener's own affair (they exist only where it binds more
// than loopback). A refused connection is closed before anything of it is read.

#include <sys/types.h>

#include <string>

namespace zorvane::util {

enum class PeerOwner {
  SameUser,   // a socket of this machine owned by this process's user
  OtherUser,  // a socket of this machine owned by someone else
  Remote,     // a client on another machine
  Unknown,    // a client on this machine whose socket could not be found
};

struct PeerCheck {
  PeerOwner owner = PeerOwner::Unknown;
  std::string peer;     // "127.0.0.1:40000", "[::1]:40000", "a Unix socket"
  uid_t uid = 0;        // the peer socket's owner, for SameUser and OtherUser
  std::string failure;  // why the owner is Unknown
};

// Checks the connected socket `fd`. A TCP client whose address is one of this machine's
// (loopback or another) is the socket with the exact address pair, found by one query of socket
// diagnostics, or in /proc/net/tcp{,6} where those cannot be used; a Unix client by its
// credentials. The first check sets one descriptor of the process aside, lent to a check whose
// query could not be made: a listener out of descriptors still tells its own user's clients.
PeerCheck check_peer(int fd);

// Whether the connection may be served: its peer is this process's user, or on another machine.
bool admitted(const PeerCheck& check);

// The one line logged for a refused connection, such as "refused a connection from
// 127.0.0.1:40000: its socket belongs to user 65534, not to this process's user 1000".
std::string refusal_text(const PeerCheck& check);

}  // namespace zorvane::util
