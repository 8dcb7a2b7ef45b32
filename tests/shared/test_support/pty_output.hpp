#pragma once

// The master side of a pseudo-terminal, read on a thread of its own: everything written to the
// slave side is collected for the test, which types into the master.

#include "util/fd.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zorvane::test {

class PtyOutput {
 public:
  explicit PtyOutput(util::UniqueFd master);
  ~PtyOutput();
  PtyOutput(const PtyOutput&) = delete;
  PtyOutput& operator=(const PtyOutput&) = delete;

  int master() const { return master_.get(); }
  void type(std::string_view bytes) const;

  // Everything collected so far, and from byte `from` on.
  std::string output() const;
  std::string output_since(std::size_t from) const;
  // True once no slave side was open any more (every holder of the terminal is gone).
  bool drained() const { return drained_; }
  // Waits until the predicate holds for the output; false at the deadline.
  bool wait_for(const std::function<bool(const std::string&)>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  util::UniqueFd master_;
  mutable std::mutex mutex_;
  std::string output_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drained_{false};
  std::thread reader_;
};

}  // namespace zorvane::test
