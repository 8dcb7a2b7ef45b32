#pragma once

#include "async/condition.hpp"

namespace zorvane::async {

// A notification with one stored permit: a notify with nobody waiting is kept until the next
// wait, which then returns at once.
class Notify {
 public:
  void notify() {
    cond_.update([&] { permit_ = true; });
  }
  Task<void> notified() {
    return cond_.wait([&] {
      if (!permit_) return false;
      permit_ = false;
      return true;
    });
  }

 private:
  Condition cond_;
  bool permit_ = false;
};

// A counting semaphore; acquire() returns a permit that is given back when destroyed.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    void release() {
      if (owner_) owner_->cond_.update([o = owner_] { ++o->permits_; });
      owner_ = nullptr;
    }
    Semaphore* owner_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : permits_(permits) {}

  Task<Permit> acquire() {
    co_await cond_.wait([&] {
      if (permits_ == 0) return false;
      --permits_;
      return true;
    });
    co_return Permit(this);
  }

  // A permit if one is free now, else an empty one.
  Permit try_acquire() {
    const bool got = cond_.locked([&] {
      if (permits_ == 0) return false;
      --permits_;
      return true;
    });
    return got ? Permit(this) : Permit();
  }

 private:
  Condition cond_;
  std::size_t permits_;
};

}  // namespace zorvane::async
