#pragma once

#include "util/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace zorvane::test {

// A listening Unix socket bound at the path (at most 107 bytes), as another daemon would hold it;
// fails the current test when it cannot bind.
util::UniqueFd listen_at(const std::filesystem::path& path, int backlog = 4);
// A loopback TCP port free now, for a program that is told which port to listen on. It lies below
// the kernel's range for ephemeral ports, so the outgoing connections of tests running alongside
// cannot take it before the program binds it.
std::uint16_t free_loopback_port();
// Sends all of `data` on a socket, never raising SIGPIPE; stops quietly once the peer is gone.
void send_all(int fd, std::string_view data);
// Both ends of a connected stream socket pair.
std::pair<util::UniqueFd, util::UniqueFd> socket_pair();

}  // namespace zorvane::test
