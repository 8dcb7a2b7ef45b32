/*
 * Builds the hidden --origin option and reads it back into a CloudArgs record.
 */
#include "cli/cloud_origin.hpp"

#include "cli/command.hpp"
#include "cli/values.hpp"

#include <cstdlib>

namespace zorvane::cli {

args::Arg origin_arg() {
  // Read each time the spec is built. An unset variable falls back to kDefaultControlOrigin.
  const char* env = std::getenv("ZORVANE_CONTROL_URL");
  return text(args::Arg::option("origin", "ORIGIN"))
      .with_default(env ? env : kDefaultControlOrigin)
      .with_help("Override the hosted Zorvane origin (development only)")
      .as_hidden();
}

CloudArgs read_cloud(args::Matches& m) { return CloudArgs{required(m, "origin")}; }

}  // namespace zorvane::cli
