#include "http/body_pace.hpp"

#include "http/server.hpp"

namespace zorvane::http {

BodyPace::BodyPace(const Deadlines& deadlines)
    : start_(Clock::now()),
      read_limit_(deadlines.body),
      grace_(deadlines.body_grace),
      min_rate_(deadlines.min_body_rate) {}

BodyPace::Clock::time_point BodyPace::next_deadline() {
  const Clock::time_point read_deadline = Clock::now() + read_limit_;
  paced_ = false;
  if (min_rate_ == 0) return read_deadline;
  // The next byte is due when the average, counting it, would fall below the rate.
  const auto due = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(received_ + 1) / static_cast<double>(min_rate_)));
  const Clock::time_point paced = start_ + grace_ + due;
  if (paced >= read_deadline) return read_deadline;
  paced_ = true;
  return paced;
}

}  // namespace zorvane::http
