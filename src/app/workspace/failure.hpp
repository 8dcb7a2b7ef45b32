#pragma once

#include "util/error.hpp"

#include <string>

namespace zorvane::app::workspace {

// A refused save or mutation, with the kind that decides its status (400, 404, 409).
class RequestFailure : public util::Error {
 public:
  enum class Kind { BadRequest, NotFound, Conflict };
  RequestFailure(Kind kind, const std::string& message) : util::Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace zorvane::app::workspace
