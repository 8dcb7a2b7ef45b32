/*
 * Remembers, for each label, the run file and its last-read port under one lock and a generation
 * counter, the same way RunPorts does, but driven by the daemon_link::RunsSeen news that seen()
 * receives instead of by a task of its own. Every seen() bumps the generation and empties the map;
 * only Began and Ended change whether remembering is allowed.
 */
#include "app/run_routes.hpp"

#include <utility>

namespace zorvane::app {

RunRoutes::Found RunRoutes::find(const std::string& label) const {
  std::lock_guard lock(mutex_);
  Found found{.run = std::nullopt, .generation = generation_};
  if (auto known = runs_.find(label); watching_ && known != runs_.end()) found.run = known->second;
  return found;
}

std::optional<std::uint16_t> RunRoutes::remember(const std::string& label, Run run, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!watching_ || generation != generation_) return std::nullopt;
  std::optional<std::uint16_t> before;
  if (auto known = runs_.find(label); known != runs_.end()) before = known->second.port;
  // Example: remembered 8080, new 8081, so 8080 is returned. New port empty with 8080 before also
  // returns 8080. Nothing remembered before returns nothing.
  const bool moved = before && before != run.port;
  runs_[label] = std::move(run);
  return moved ? before : std::nullopt;
}

std::vector<std::uint16_t> RunRoutes::seen(daemon_link::RunsSeen news) {
  std::lock_guard lock(mutex_);
  ++generation_;
  if (news == daemon_link::RunsSeen::Began) watching_ = true;
  if (news == daemon_link::RunsSeen::Ended) watching_ = false;
  std::vector<std::uint16_t> ports;
  for (const auto& [label, run] : runs_) {
    if (run.port) ports.push_back(*run.port);
  }
  runs_.clear();
  return ports;
}

}  // namespace zorvane::app
