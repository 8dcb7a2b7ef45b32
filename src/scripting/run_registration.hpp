#pragma once

// A script's own run registered with the daemon as this process (inside a sandbox: with the agent
// control proxy, which registers it under the agent's run), and taken back.

#include <filesystem>

namespace zorvane::scripting {

// Throws util::Error: "run id must not be empty", "process {pid} is not running", the run file's,
// the daemon's or the proxy's failure.
void register_script_run(const std::filesystem::path& run_file);

// Nothing to take back for a run without an id. Throws util::Error.
void unregister_script_run(const std::filesystem::path& run_file);

}  // namespace zorvane::scripting
