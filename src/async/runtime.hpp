#pragma once

// An asynchronous runtime for one process or one command: event-loop threads, and a pool for
// blocking work (see blocking.hpp). block_on runs a coroutine to its end from the calling thread.
//
// A server may also ask for connection loops: loops of one thread each, over which its
// connections are spread, so that all of one connection's waits (its socket, and the sockets it
// opens) wake the one thread that goes on with them. On the loop of several threads, each wake-up
// of the reactor hands the next wait to another thread, a thread switch or two per completion.

#include "async/asio.hpp"
#include "error/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvane::async {

class Runtime {
 public:
  // Starts the loop threads and the first few blocking threads; a thread of the pool starts the
  // rest, so that a process with a large pool serves before all of them exist. Throws
  // std::system_error (from Asio or std::thread) when it cannot be built.
  Runtime(std::size_t loop_threads, std::size_t blocking_threads, std::size_t connection_loops = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops both and joins their threads; tasks still running are dropped.
  ~Runtime();

  asio::any_io_executor blocking() { return blocking_.get_executor(); }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // A strand on the next connection loop in turn, or on the loop when there are none. Any thread.
  asio::any_io_executor connection_strand();

  // Runs main(blocking executor) on a strand of the loop and waits for its value; what it throws
  // is rethrown. Work that may run beside it takes a strand of its own (async::new_strand).
  template <class F>
  auto block_on(F main) {
    return asio::co_spawn(asio::make_strand(io_), main(blocking()), asio::use_future).get();
  }

 private:
  // Stops every loop and joins their threads.
  void stop_loops();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Before the blocking pool, so they go after it, as the loop does.
  std::vector<std::unique_ptr<asio::io_context>> connection_loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> connection_work_;
  std::atomic<std::size_t> next_connection_loop_ = 0;
  // After the loop, so it goes first: a blocking task's completion still queued here owns the
  // coroutine that awaits it, and that frame's objects (sockets, WebSocket streams) must be
  // destroyed while the loop and its services still exist.
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  // Starts the blocking threads beyond the first few, then serves in the pool with them.
  std::thread blocking_starter_;
};

// A runtime that could not be built; what() is the caller's prefix and the system's text.
class RuntimeStartError : public error::Error {
 public:
  using error::Error::Error;
};

// Builds a runtime. Throws RuntimeStartError "{prefix}{system's text}" when it cannot be built.
std::unique_ptr<Runtime> start_runtime(std::size_t loop_threads, std::size_t blocking_threads,
                                       std::string_view failure_prefix, std::size_t connection_loops = 0);

}  // namespace zorvane::async
