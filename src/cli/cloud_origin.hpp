#pragma once

// The hidden --origin option of the commands that talk to the hosted service.

#include "cli/args/matches.hpp"
#include "cli/args/spec.hpp"

#include <string>

namespace zorvane::cli {

// The hosted service's origin when neither --origin nor ZORVANE_CONTROL_URL says otherwise.
inline constexpr const char* kDefaultControlOrigin = "https://app.zorvane.dev";

struct CloudArgs {
  std::string origin;
  bool operator==(const CloudArgs&) const = default;
};

// --origin, hidden from help; its default is read from ZORVANE_CONTROL_URL when this is called.
args::Arg origin_arg();
CloudArgs read_cloud(args::Matches& matches);

}  // namespace zorvane::cli
