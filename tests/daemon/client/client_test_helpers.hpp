/*
 * Opens a Unix stream listener at a given path, for tests that need a socket to connect to.
 */
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/error_of.hpp"
#include "util/fd.hpp"

namespace zorvane::test {

// A listening Unix socket bound at the path (at most 107 bytes).
inline util::UniqueFd listen_at(const std::filesystem::path& path, int backlog = 4) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the path bytes without a terminator; the zeroed address supplies it, hence the 107-byte
  // limit.
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

}  // namespace zorvane::test
