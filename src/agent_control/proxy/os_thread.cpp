/*
 * Starts pthreads that run a body, remember whether it threw, and free their shared record
 * whichever side finishes last. start allocates a Shared with two owners, the thread and the
 * handle; run_thread releases one when the body ends, and join or detach (also called by the
 * destructor and move assignment) releases the other.
 */
#include "agent_control/proxy/os_thread.hpp"

#include "util/error.hpp"

#include <atomic>
#include <memory>

namespace zorvane::agent_control::proxy {

// Owned by the thread and its handle together; the last of the two frees it.
struct OsThread::Shared {
  std::string name;
  std::function<void()> body;
  std::atomic<bool> faulted{false};
  std::atomic<int> owners{2};

  void release() {
    // fetch_sub returns the value before the decrement, so 1 means this was the last owner.
    if (owners.fetch_sub(1) == 1) delete this;
  }
};

namespace {

void* run_thread(void* argument) {
  auto* shared = static_cast<OsThread::Shared*>(argument);
  ::pthread_setname_np(::pthread_self(), shared->name.substr(0, 15).c_str());
  try {
    shared->body();
  } catch (...) {
    // Whatever the body threw (ours or foreign code's) only marks the thread as faulted.
    shared->faulted = true;
  }
  // Drops the body, and whatever it captured, on this thread as it ends, not when the handle is
  // released.
  shared->body = nullptr;
  shared->release();
  return nullptr;
}

}  // namespace

OsThread OsThread::start(std::string name, std::size_t stack_size, std::function<void()> body) {
  auto* shared = new Shared{std::move(name), std::move(body)};
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  if (stack_size > 0) ::pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t handle{};
  const int error = ::pthread_create(&handle, &attributes, &run_thread, shared);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    // The thread never started, so it holds no share and the record is deleted outright rather
    // than released.
    delete shared;
    throw util::IoError::from_errno(error);
  }
  return OsThread(handle, shared);
}

OsThread::OsThread(OsThread&& other) noexcept : handle_(other.handle_), shared_(other.shared_) {
  other.shared_ = nullptr;
}

OsThread& OsThread::operator=(OsThread&& other) noexcept {
  if (this != &other) {
    detach();
    handle_ = other.handle_;
    shared_ = other.shared_;
    other.shared_ = nullptr;
  }
  return *this;
}

OsThread::~OsThread() { detach(); }

bool OsThread::join() {
  if (shared_ == nullptr) return false;
  ::pthread_join(handle_, nullptr);
  const bool faulted = shared_->faulted;
  shared_->release();
  shared_ = nullptr;
  return faulted;
}

void OsThread::detach() {
  if (shared_ == nullptr) return;
  ::pthread_detach(handle_);
  shared_->release();
  shared_ = nullptr;
}

}  // namespace zorvane::agent_control::proxy
