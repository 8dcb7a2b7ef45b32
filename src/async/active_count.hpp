#pragma once

#include "async/condition.hpp"

#include <cstddef>
#include <memory>

namespace zorvane::async {

// How many tasks of one kind are running, so that a process about to end can let them finish
// first (connections writing their last frames, say). A task counts while it holds an Entry.
class ActiveCount {
 public:
  class Entry {
   public:
    explicit Entry(std::shared_ptr<ActiveCount> count) : count_(std::move(count)) {
      count_->condition_.update([&] { ++count_->active_; });
    }
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (count_) count_->condition_.update([&] { --count_->active_; });
    }

   private:
    std::shared_ptr<ActiveCount> count_;
  };

  // Completes once no task counts.
  Task<void> none_active() {
    co_await condition_.wait([&] { return active_ == 0; });
  }

 private:
  Condition condition_;
  std::size_t active_ = 0;
};

}  // namespace zorvane::async
