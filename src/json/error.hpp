#pragma once

#include <stdexcept>
#include <string>

namespace zorvane::json {

// A record could not be read. The message is the system's text for the failure, with
// " at line L column C" appended when the input was text.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value cannot be written (a path that is not valid UTF-8).
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zorvane::json
