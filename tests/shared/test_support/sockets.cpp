/*
 * Socket helpers for tests: Unix listeners, a loopback port picked below the ephemeral range,
 * connected pairs, and a send that writes everything.
 */
#include "test_support/sockets.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace zorvane::test {

util::UniqueFd listen_at(const std::filesystem::path& path, int backlog) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address supplies the terminating NUL after the copied path bytes.
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  // EXPECT_EQ marks the test failed without stopping it, and the socket is returned either way.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

std::uint16_t free_loopback_port() {
  int ephemeral_low = 32768;
  // Reads the low end of the ephemeral range; 32768 stays if the file cannot be read.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int low = 10000;
  // With 32768 the picks span 10000 to 32767. A low end under 11000 still leaves 10000 to 10999.
  const int high = std::max(low + 1000, ephemeral_low) - 1;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(low, high);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(pick));
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The probe socket closes on return, so the port stays free only until someone else binds it.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
  }
  throw std::runtime_error("no free loopback port");
}

std::pair<util::UniqueFd, util::UniqueFd> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace zorvane::test
