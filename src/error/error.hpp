#pragma once

#include <stdexcept>
#include <string>

namespace zorvane::error {

// The base of every error this project throws. what() is the display text, the one a user or a
// peer sees. Catch this for "any of our failures"; catch std::exception only where foreign code
// (the standard library, Boost, nlohmann, toml++) can throw and the site must turn that into
// one of ours.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zorvane::error
