#pragma once

// Acting as another user of this machine (nobody), for tests of listeners that must serve no one
// but their own user. Needs root; the caller skips otherwise.

#include "test_support/foreign_listener.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zorvane::test {

// Whether this process may act as another user.
bool can_act_as_other_user();

// Runs `body` in a child process of user `uid` (its group, no other groups) and returns the text
// the body returned. `uid` equal to this process's user runs it unchanged. The body must bound its
// waits; the child is killed after 60 s all the same.
std::string as_user(uid_t uid, const std::function<std::string()>& body);

// Sends `request` to 127.0.0.1:`port` from a process of user `uid` and returns what came back
// until the answer's header was whole, or the server closed or reset the connection (20 s at
// most). Empty when the server closed without a byte.
std::string exchange_as(uid_t uid, std::uint16_t port, const std::string& request);

}  // namespace zorvane::test
