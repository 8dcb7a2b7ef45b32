#pragma once

// The progress of a sign-in started from the browser (LoginState): idle, pending with the prompt
// shown, or failed with a message. Never saved; read and replaced whole under its own lock, which
// is never held across a wait.
//
// A sign-out ends every sign-in poll task started before it: each task holds the generation it
// started in, and once a sign-out has moved the generation on, the task writes neither the
// session file nor this state.

#include "cloud_auth/identity.hpp"

#include <cstdint>
#include <mutex>
#include <string>

namespace zorvane::app::account {

struct LoginState {
  enum class Kind { Idle, Pending, Failed };
  Kind kind = Kind::Idle;
  cloud_auth::AuthorizationPrompt prompt;  // Pending
  std::string message;                     // Failed
};

class SignInProgress {
 public:
  LoginState get() const;
  // Pending with `prompt`; gives the generation the new poll task belongs to.
  std::uint64_t start(cloud_auth::AuthorizationPrompt prompt);
  // Idle, and every running poll task cancelled.
  void sign_out();
  // Whether a task of `generation` may still act (no sign-out since it started).
  bool current(std::uint64_t generation) const;
  // A task's outcome; dropped when a sign-out came since the task started.
  void finish(std::uint64_t generation, LoginState outcome);

 private:
  mutable std::mutex mutex_;
  LoginState state_;              // guarded by mutex_
  std::uint64_t generation_ = 0;  // guarded by mutex_
};

}  // namespace zorvane::app::account
