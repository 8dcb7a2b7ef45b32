/*
 * Writes each reported failure as one prefixed line on standard error.
 */
#include "daemon/server/diagnostics.hpp"

#include <cstdio>
#include <string>

namespace zorvane::daemon::server {

void report_failure(std::string_view text) {
  const std::string line = "zorvane daemon: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // The line goes out in one fwrite and is flushed immediately, so it reaches the log even if the
  // process ends soon after.
  std::fflush(stderr);
}

}  // namespace zorvane::daemon::server
