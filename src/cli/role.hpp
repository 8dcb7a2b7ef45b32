#pragma once

// Processes that run one long asynchronous job (the daemon, a session worker) as their whole life.

#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

namespace zorvane::cli {

// The body of a role, given the pool for blocking work.
using Role = std::function<async::Task<void>(boost::asio::any_io_executor blocking)>;

struct RoleRuntime {
  std::size_t loop_threads;
  std::size_t blocking_threads;
  // Before the error when the runtime cannot be built: "failed to start daemon runtime: ".
  std::string_view start_failure;
};

// Builds the role's asynchronous runtime (event-loop threads and a pool for blocking work), runs
// the role on it and ends the process at once: status 0 when the role returns, "Error: {}" and
// status 1 when it throws or the runtime cannot be built. Tasks still running are not waited for.
[[noreturn]] void run_role(const RoleRuntime& runtime, Role role);

// The daemon's runtime ("failed to start daemon runtime: {}").
[[noreturn]] void run_daemon_role(Role role);

}  // namespace zorvane::cli
