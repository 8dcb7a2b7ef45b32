#pragma once

// What a search for a TCP socket of this machine by its exact address pair found. Only a socket
// an open file still holds is found: one already closed (time-wait, or orphaned while its last
// bytes go out) has no owner the kernel still reports, and a listener has no pair.

#include "util/tcp_endpoint.hpp"

#include <sys/types.h>

#include <string>
#include <utility>

namespace zorvane::util {

struct SocketLookup {
  enum class Outcome { Found, NotFound, Unavailable };
  Outcome outcome = Outcome::Unavailable;
  uid_t uid = 0;        // the socket's owner, when found
  std::string failure;  // why the search could not be made, when unavailable

  static SocketLookup found(uid_t owner) { return {Outcome::Found, owner, {}}; }
  static SocketLookup not_found() { return {Outcome::NotFound, 0, {}}; }
  static SocketLookup unavailable(std::string why) { return {Outcome::Unavailable, 0, std::move(why)}; }
};

}  // namespace zorvane::util
