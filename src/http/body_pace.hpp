#pragma once

// The pace a request body must keep: each read ends within `body` of its start, and once `grace`
// has passed since the body began, what arrived must average at least `min_rate` bytes a second.
// A peer that trickles a body therefore loses its connection instead of holding it for hours.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zorvane::http {

struct Deadlines;

class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts counting now.
  explicit BodyPace(const Deadlines& deadlines);

  // When the next read must have ended, given what arrived so far; notes whether it is the pace
  // (rather than the read's own deadline) that sets it.
  Clock::time_point next_deadline();
  void arrived(std::size_t bytes) { received_ += bytes; }
  // Whether the last deadline handed out was the pace's: a read that timed out then was too slow.
  bool paced() const { return paced_; }

 private:
  const Clock::time_point start_;
  const Clock::duration read_limit_;
  const Clock::duration grace_;
  const std::uint64_t min_rate_;  // bytes a second; 0: no pace
  std::uint64_t received_ = 0;
  bool paced_ = false;
};

}  // namespace zorvane::http
