#include "daemon/server/daemon_role.hpp"

#include "util/exit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace zorvane::daemon::server {

namespace {

namespace asio = boost::asio;

// Blocking work includes agent starts that wait up to 35 s; enough threads that a few of those
// cannot hold up terminal stops or catalogue queries.
constexpr std::size_t kBlockingThreads = 64;

// The event loop only moves frames and wakes tasks; blocking work has its own pool. More loop
// threads mostly cost cross-thread wake-ups (a request on one connection was answered about three
// times slower with eight than with two); two keep one slow handler from stalling the rest.
constexpr std::size_t kEventLoopThreads = 2;

}  // namespace

void run_daemon_role(DaemonRole role) {
  std::unique_ptr<asio::thread_pool> blocking;
  std::unique_ptr<asio::io_context> io;
  std::vector<std::thread> threads;
  std::future<void> served;
  try {
    const std::size_t count = kEventLoopThreads;
    blocking = std::make_unique<asio::thread_pool>(kBlockingThreads);
    io = std::make_unique<asio::io_context>(static_cast<int>(count));
    served = asio::co_spawn(*io, role(blocking->get_executor()), asio::use_future);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back([context = io.get()] { context->run(); });
  } catch (const std::exception& error) {
    // Asio and std::thread report with std::system_error.
    util::exit_error(std::string("failed to start daemon runtime: ") + error.what());
  }
  try {
    served.get();
  } catch (const std::exception& error) {
    // The role's end, whatever ended it: the last place anything can be reported.
    util::exit_error(error);
  }
  // Connection tasks and terminal threads may still be running: the end is immediate.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace zorvane::daemon::server
