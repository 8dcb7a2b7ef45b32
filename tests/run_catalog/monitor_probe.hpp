#pragma once

#include "run_catalog/monitor.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvane::run_catalog::test {

// Watches a monitor from the outside: its passes, what it published, and its end (the thread
// releases the callback when it ends).
class MonitorProbe : public std::enable_shared_from_this<MonitorProbe> {
 public:
  static std::shared_ptr<MonitorProbe> make() { return std::shared_ptr<MonitorProbe>(new MonitorProbe); }

  // A callback that records the snapshot; `fail` makes it throw after recording.
  CatalogMonitor::Callback callback(bool fail = false) {
    auto end = std::make_shared<EndNotice>(shared_from_this());
    return [self = shared_from_this(), end, fail](const CatalogSnapshot& snapshot) {
      {
        std::lock_guard lock(self->mutex_);
        self->published_.push_back(snapshot);
        self->changed_.notify_all();
      }
      if (fail) throw std::runtime_error("callback failed");
    };
  }

  std::function<void()> after_pass() {
    return [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      ++self->passes_;
      self->changed_.notify_all();
    };
  }

  int passes() {
    std::lock_guard lock(mutex_);
    return passes_;
  }
  std::vector<CatalogSnapshot> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Waits, up to a generous deadline, until the condition over (passes, published) holds.
  template <typename Condition>
  bool wait(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return condition(passes_, published_); });
  }
  bool wait_passes(int n) {
    return wait([n](int passes, const auto&) { return passes >= n; });
  }
  bool wait_published(std::size_t n) {
    return wait([n](int, const auto& published) { return published.size() >= n; });
  }
  bool wait_ended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return ended_; });
  }

 private:
  MonitorProbe() = default;

  struct EndNotice {
    explicit EndNotice(std::shared_ptr<MonitorProbe> probe) : probe(std::move(probe)) {}
    ~EndNotice() {
      std::lock_guard lock(probe->mutex_);
      probe->ended_ = true;
      probe->changed_.notify_all();
    }
    std::shared_ptr<MonitorProbe> probe;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  int passes_ = 0;
  std::vector<CatalogSnapshot> published_;
  bool ended_ = false;
};

}  // namespace zorvane::run_catalog::test
