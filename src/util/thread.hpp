#pragma once

// OS threads for blocking work that runs no event loop (a listener's accept loop, a connection
// served with blocking reads, a child's cleanup): a chosen stack size and a name for people looking
// at the process. The one way this tree starts such a thread.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zorvane::util {

// Enough for a connection served with blocking calls; the default (8 MiB) reserves far more.
inline constexpr std::size_t kSocketThreadStack = 256 * 1024;

// Names the calling thread; the system keeps 15 bytes of a name, so it is cut there.
void name_this_thread(std::string_view name);

// How many CPUs this process may run on (its affinity, which taskset or a container narrows);
// at least 1.
std::size_t usable_cpus();

class Thread {
 public:
  // Starts `body` (which may hold what only moves, such as a descriptor) on a thread named `name`;
  // a stack size of 0 keeps the default. An exception escaping `body` ends the thread and is
  // remembered (`join` tells it). Throws util::IoError (with the error number) when the thread
  // cannot be started; `body` is then dropped.
  template <class Body>
  static Thread start(std::string name, std::size_t stack_size, Body&& body) {
    if constexpr (std::is_copy_constructible_v<std::decay_t<Body>>) {
      return start_function(std::move(name), stack_size, std::function<void()>(std::forward<Body>(body)));
    } else {
      auto owned = std::make_shared<std::decay_t<Body>>(std::forward<Body>(body));
      return start_function(std::move(name), stack_size, [owned] { (*owned)(); });
    }
  }

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A thread neither joined nor detached is detached.
  ~Thread();

  // Waits for the end; true when the body ended by an exception.
  bool join();
  void detach();

  // The body and its outcome, owned by the thread and its handle together.
  struct Shared;

 private:
  static Thread start_function(std::string name, std::size_t stack_size, std::function<void()> body);
  Thread(pthread_t handle, Shared* shared) : handle_(handle), shared_(shared) {}

  pthread_t handle_{};
  Shared* shared_ = nullptr;
};

}  // namespace zorvane::util
