#include "cli/role.hpp"

#include "async/runtime.hpp"
#include "util/descriptor_limit.hpp"
#include "util/exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace zorvane::cli {

namespace {

// Blocking work includes agent starts that wait up to 35 s; enough threads that a few of those
// cannot hold up terminal stops or catalogue queries.
constexpr std::size_t kDaemonBlockingThreads = 64;

// The event loop only moves frames, reads terminals and wakes tasks; blocking work has its own
// pool, and a terminal write that would wait for room goes there. A second loop thread served
// nothing of its own, and each thing that became ready woke it to take over the wait for the next
// (a keystroke's echo cost the daemon 13 thread switches with two, 5 with one).
constexpr std::size_t kDaemonLoopThreads = 1;

}  // namespace

void run_role(const RoleRuntime& settings, Role role) {
  const std::unique_ptr<async::Runtime> runtime = util::or_exit(
      [&] { return async::start_runtime(settings.loop_threads, settings.blocking_threads, settings.start_failure); });
  try {
    runtime->block_on(role);
  } catch (const std::exception& error) {
    // The role's end, whatever ended it: the last place anything can be reported.
    util::exit_error(error);
  }
  // Connection tasks and other threads may still be running: the end is immediate, the runtime
  // is never torn down.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void run_daemon_role(Role role) {
  // One descriptor per client connection, terminal and worker link.
  util::raise_descriptor_limit();
  run_role(RoleRuntime{kDaemonLoopThreads, kDaemonBlockingThreads, "failed to start daemon runtime: "},
           std::move(role));
}

}  // namespace zorvane::cli
