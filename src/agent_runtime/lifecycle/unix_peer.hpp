#pragma once

#include "util/fd.hpp"

#include <chrono>
#include <filesystem>

namespace zorvane::agent_runtime::lifecycle {

// Whether a connection to the socket succeeds now (closed again at once, nothing sent). A full
// backlog counts as not yet.
bool can_connect(const std::filesystem::path& socket);

// Whether nothing listens on the socket any more: a connection is refused, or the socket is gone.
// A connection that succeeds is closed again at once, nothing sent.
bool refuses_connections(const std::filesystem::path& socket);

// A connected stream to the socket, the connect bounded by `limit`. Throws util::IoError.
util::UniqueFd connect_within(const std::filesystem::path& socket, std::chrono::milliseconds limit);

}  // namespace zorvane::agent_runtime::lifecycle
