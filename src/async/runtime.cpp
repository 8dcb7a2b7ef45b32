#include "async/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

namespace zorvane::async {

namespace {

// Blocking threads started before the constructor returns. Starting a thread costs a few
// milliseconds on a loaded machine; a daemon's pool of dozens would hold up its start by that
// many times over. More than one, so that the pool is built for several threads.
constexpr std::size_t kFirstBlockingThreads = 4;

}  // namespace

Runtime::Runtime(std::size_t loop_threads, std::size_t blocking_threads, std::size_t connection_loops)
    : io_(static_cast<int>(loop_threads)),
      work_(io_.get_executor()),
      blocking_(std::min(blocking_threads, kFirstBlockingThreads)) {
  try {
    for (std::size_t i = 0; i < loop_threads; ++i) threads_.emplace_back([this] { io_.run(); });
    for (std::size_t i = 0; i < connection_loops; ++i) {
      // One thread: the loop takes no lock for its queue and never wakes another thread.
      asio::io_context& loop = *connection_loops_.emplace_back(std::make_unique<asio::io_context>(1));
      connection_work_.emplace_back(loop.get_executor());
      threads_.emplace_back([&loop] { loop.run(); });
    }
    if (blocking_threads > kFirstBlockingThreads) {
      const std::size_t rest = blocking_threads - kFirstBlockingThreads;
      blocking_starter_ = std::thread([this, rest] {
        std::vector<std::thread> started;
        try {
          // The starter itself is the last of them.
          for (std::size_t i = 1; i < rest; ++i) started.emplace_back([this] { blocking_.attach(); });
        } catch (const std::system_error& error) {
          std::fprintf(stderr, "zorvane: started %zu of %zu further blocking threads: %s\n", started.size() + 1, rest,
                       error.what());
        }
        blocking_.attach();
        for (std::thread& thread : started) thread.join();
      });
    }
  } catch (...) {
    stop_loops();
    blocking_.stop();
    throw;
  }
}

void Runtime::stop_loops() {
  work_.reset();
  io_.stop();
  connection_work_.clear();
  for (auto& loop : connection_loops_) loop->stop();
  for (std::thread& thread : threads_) thread.join();
}

asio::any_io_executor Runtime::connection_strand() {
  if (connection_loops_.empty()) return asio::make_strand(io_);
  const std::size_t turn = next_connection_loop_.fetch_add(1, std::memory_order_relaxed);
  return asio::make_strand(*connection_loops_[turn % connection_loops_.size()]);
}

Runtime::~Runtime() {
  stop_loops();
  // A stopped pool ends its attached threads, and any attach() after the stop returns at once.
  blocking_.stop();
  if (blocking_starter_.joinable()) blocking_starter_.join();
  blocking_.join();
}

std::unique_ptr<Runtime> start_runtime(std::size_t loop_threads, std::size_t blocking_threads,
                                       std::string_view failure_prefix, std::size_t connection_loops) {
  try {
    return std::make_unique<Runtime>(loop_threads, blocking_threads, connection_loops);
  } catch (const std::exception& error) {
    // Asio and std::thread report with std::system_error.
    throw RuntimeStartError(std::string(failure_prefix) + error.what());
  }
}

}  // namespace zorvane::async
