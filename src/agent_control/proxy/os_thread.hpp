#pragma once

// OS threads with a chosen stack size and a name (cut to the 15 bytes Linux keeps), for the
// proxy's accept, client and cleanup threads, which run blocking I/O and no event loop.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace zorvane::agent_control::proxy {

inline constexpr std::size_t kProxyThreadStack = 256 * 1024;

class OsThread {
 public:
  // Starts `body`; a stack size of 0 keeps the default. An exception escaping `body` ends the
  // thread and is remembered (faulted). Throws util::IoError when the thread cannot be started.
  static OsThread start(std::string name, std::size_t stack_size, std::function<void()> body);

  OsThread(OsThread&& other) noexcept;
  OsThread& operator=(OsThread&& other) noexcept;
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;
  // A thread neither joined nor detached is detached.
  ~OsThread();

  // Waits for the end; true when the body ended by an exception.
  bool join();
  void detach();

  // The body and its outcome, owned by the thread and its handle together.
  struct Shared;

 private:
  OsThread(pthread_t handle, Shared* shared) : handle_(handle), shared_(shared) {}

  pthread_t handle_{};
  Shared* shared_ = nullptr;
};

}  // namespace zorvane::agent_control::proxy
