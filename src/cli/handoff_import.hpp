#pragma once

#include "cli/command_line.hpp"

namespace zorvane::cli {

// `daemon-handoff-import --socket PATH --token TOKEN`: the process a replaced daemon starts;
// it receives the old daemon's terminals and becomes the daemon. TOKEN is the token itself or
// "fd:N", an inherited descriptor to read it from. Ends the process: status 0 after the daemon
// stops, "Error: {}" and status 1 on any failure (directories, runtime, handoff, daemon).
[[noreturn]] void run_daemon_handoff_import(const DaemonHandoffImportArgs& args);

}  // namespace zorvane::cli
