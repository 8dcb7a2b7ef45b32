#pragma once

#include <string_view>

namespace zorvane::daemon::server {

// A failure the daemon lives through, on its standard error (the daemon log): "zorvane daemon: "
// and the text.
void report_failure(std::string_view text);

}  // namespace zorvane::daemon::server
