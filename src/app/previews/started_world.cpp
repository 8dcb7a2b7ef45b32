#include "app/previews/started_world.hpp"

#include "world_lifecycle/lifecycle.hpp"

#include <utility>

namespace zorvane::app::previews {

StartedWorld::StartedWorld(std::string run_id, std::filesystem::path run_file, std::filesystem::path log_file,
                           util::Child child)
    : run_id_(std::move(run_id)),
      run_file_(std::move(run_file)),
      log_file_(std::move(log_file)),
      child_(std::move(child)) {}

bool StartedWorld::ended() {
  std::lock_guard lock(mutex_);
  return !child_ || child_->has_ended();
}

std::optional<util::ExitStatus> StartedWorld::stop(std::chrono::milliseconds grace, const std::string& outcome,
                                                   daemon_api::client::RunRegistrar& registrar) {
  std::optional<util::Child> child;
  {
    std::lock_guard lock(mutex_);
    if (!child_) return std::nullopt;
    child = std::move(child_);
    child_.reset();
  }
  // The handle is released only once reaped: end_with_group reaps, and a failure of it kills and
  // reaps the group when the handle drops.
  std::optional<util::ExitStatus> status;
  try {
    status = child->end_with_group(grace);
  } catch (const util::Error& e) {
    throw util::Error(std::string("failed to kill world process: ") + e.what());
  }
  world_lifecycle::stop_world({.run_file = run_file_, .run_id = run_id_, .outcome = outcome, .child = &*child},
                              registrar);
  return status;
}

bool StartedWorld::finish_if_ended(std::chrono::milliseconds grace, daemon_api::client::RunRegistrar& registrar) {
  std::optional<util::Child> child;
  {
    std::lock_guard lock(mutex_);
    if (!child_ || !child_->has_ended()) return false;
    child = std::move(child_);
    child_.reset();
  }
  // Reaped last, so what the world left in its group is ended before the group's id is free.
  util::ExitStatus status(0);
  try {
    status = child->end_with_group(grace);
  } catch (const util::Error& e) {
    throw util::Error(std::string("failed to kill world process: ") + e.what());
  }
  WorldEnd end{.outcome = world_lifecycle::world_outcome(status), .status = status.to_string()};
  {
    std::lock_guard lock(mutex_);
    end_ = end;
  }
  world_lifecycle::finish_world_run(run_file_, run_id_, end.outcome, registrar);
  return true;
}

std::optional<WorldEnd> StartedWorld::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

}  // namespace zorvane::app::previews
