#pragma once

#include "util/fd.hpp"

#include <filesystem>
#include <utility>

namespace zorvane::test {

// A listening Unix socket bound at the path (at most 107 bytes), as another daemon would hold it;
// fails the current test when it cannot bind.
util::UniqueFd listen_at(const std::filesystem::path& path, int backlog = 4);
// Both ends of a connected stream socket pair.
std::pair<util::UniqueFd, util::UniqueFd> socket_pair();

}  // namespace zorvane::test
