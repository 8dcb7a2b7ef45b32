#pragma once

// An asynchronous runtime for one process or one command: event-loop threads, and a pool for
// blocking work (see blocking.hpp). block_on runs a coroutine to its end from the calling thread.

#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zorvane::async {

class Runtime {
 public:
  // Throws std::system_error (from Asio or std::thread) when it cannot be built.
  Runtime(std::size_t loop_threads, std::size_t blocking_threads)
      : io_(static_cast<int>(loop_threads)), work_(io_.get_executor()), blocking_(blocking_threads) {
    for (std::size_t i = 0; i < loop_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops both and joins their threads; tasks still running are dropped.
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
    blocking_.stop();
    blocking_.join();
  }

  asio::any_io_executor blocking() { return blocking_.get_executor(); }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs main(blocking executor) on the loop and waits for its value; what it throws is rethrown.
  template <class F>
  auto block_on(F main) {
    return asio::co_spawn(io_, main(blocking()), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // After the loop, so it goes first: a blocking task's completion still queued here owns the
  // coroutine that awaits it, and that frame's objects (sockets, WebSocket streams) must be
  // destroyed while the loop and its services still exist.
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace zorvane::async
