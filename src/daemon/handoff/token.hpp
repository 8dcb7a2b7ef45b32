#pragma once

// Giving the replacement its one-time token without putting it on its command line, where every
// user of the machine could read it: the token waits in a pipe whose read end the replacement
// inherits, and the command line names only that descriptor ("fd:N").

#include "util/fd.hpp"

#include <string>
#include <string_view>

namespace zorvane::daemon::handoff {

class TokenPipe {
 public:
  // A pipe already holding the token, its write end closed. Throws util::IoError.
  static TokenPipe carrying(const std::string& token);

  // The descriptor the child keeps open at the same number.
  int child_fd() const { return read_end_.get(); }
  // The --token value naming that descriptor.
  std::string argument() const;

 private:
  explicit TokenPipe(util::UniqueFd read_end) : read_end_(std::move(read_end)) {}
  util::UniqueFd read_end_;
};

// The token a --token value stands for: "fd:N" reads it from descriptor N (and closes it); any
// other value is the token itself. Throws util::Error "failed to read daemon handoff token: {}".
std::string resolve_token(std::string_view value);

}  // namespace zorvane::daemon::handoff
