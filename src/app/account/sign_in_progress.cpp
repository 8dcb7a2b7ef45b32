/*
 * Keeps the browser sign-in state and a generation counter under one mutex; a poll task gets its
 * generation from start, and sign_out's increment turns that task's later finish calls into
 * no-ops.
 */
#include "app/account/sign_in_progress.hpp"

#include <utility>

namespace zorvane::app::account {

LoginState SignInProgress::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint64_t SignInProgress::start(cloud_auth::AuthorizationPrompt prompt) {
  std::lock_guard lock(mutex_);
  state_ = LoginState{LoginState::Kind::Pending, std::move(prompt), {}};
  return generation_;
}

void SignInProgress::sign_out() {
  std::lock_guard lock(mutex_);
  state_ = LoginState{};
  // Example: start returns 0, sign_out moves the counter to 1, so finish(0, …) is then dropped.
  ++generation_;
}

bool SignInProgress::current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return generation == generation_;
}

void SignInProgress::finish(std::uint64_t generation, LoginState outcome) {
  std::lock_guard lock(mutex_);
  if (generation == generation_) state_ = std::move(outcome);
}

}  // namespace zorvane::app::account
