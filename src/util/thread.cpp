/*
 * Runs a body on a POSIX thread whose name, body and outcome live in a heap-allocated Shared block
 * owned jointly by the thread and its Thread handle. start_function allocates the block with two
 * owners and starts run_thread on it. The thread gives up its share when the body ends; the handle
 * gives up its share in join or detach, which the destructor and move assignment call. Whichever
 * release comes second deletes the block.
 */
#include "util/thread.hpp"

#include "util/error.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace zorvane::util {

// Owned by the thread and its handle together; the last of the two frees it.
struct Thread::Shared {
  std::string name;
  std::function<void()> body;
  // Written by the thread and read by join only after pthread_join has returned.
  std::atomic<bool> faulted{false};
  std::atomic<int> owners{2};

  void release() {
    // fetch_sub returns the count before the decrement, so 1 means this caller held the last
    // share.
    if (owners.fetch_sub(1) == 1) delete this;
  }
};

namespace {

void* run_thread(void* argument) {
  auto* shared = static_cast<Thread::Shared*>(argument);
  name_this_thread(shared->name);
  try {
    shared->body();
  } catch (...) {
    // Whatever the body threw (ours or foreign code's) only marks the thread as faulted.
    shared->faulted = true;
  }
  // The body, and anything it captured such as a descriptor, is destroyed on the thread as it
  // ends, even if the handle outlives it.
  shared->body = nullptr;
  shared->release();
  return nullptr;
}

}  // namespace

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity cannot be read, one CPU is reported.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

void name_this_thread(std::string_view name) {
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, 15)).c_str());
}

Thread Thread::start_function(std::string name, std::size_t stack_size, std::function<void()> body) {
  auto* shared = new Shared{std::move(name), std::move(body)};
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) {
    // No thread has seen the block yet, so it is deleted outright instead of released.
    delete shared;
    throw IoError::from_errno(error);
  }
  if (stack_size > 0) ::pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t handle{};
  const int error = ::pthread_create(&handle, &attributes, &run_thread, shared);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete shared;
    throw IoError::from_errno(error);
  }
  return Thread(handle, shared);
}

// The moved-from handle's shared_ is null, so its join, detach and destructor do nothing.
Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), shared_(other.shared_) { other.shared_ = nullptr; }

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Whatever thread this handle held before is detached before it takes over the other's.
    detach();
    handle_ = other.handle_;
    shared_ = other.shared_;
    other.shared_ = nullptr;
  }
  return *this;
}

Thread::~Thread() { detach(); }

bool Thread::join() {
  if (shared_ == nullptr) return false;
  ::pthread_join(handle_, nullptr);
  // Read after pthread_join, so the thread's write to faulted is complete.
  const bool faulted = shared_->faulted;
  shared_->release();
  shared_ = nullptr;
  return faulted;
}

void Thread::detach() {
  if (shared_ == nullptr) return;
  ::pthread_detach(handle_);
  shared_->release();
  shared_ = nullptr;
}

}  // namespace zorvane::util
