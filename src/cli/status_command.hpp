#pragma once

namespace zorvane::cli {

// The `status` command: reads the session and the link configuration, asks a running daemon
// (never starting one), prints the summary on standard output and returns. Its own failures end
// the process through exit_error; whatever goes wrong on the daemon side shows as offline.
void run_status(bool verbose, bool json);

}  // namespace zorvane::cli
