#pragma once

// A stand-in worker process (python3) that does exactly what a test asks of a worker that
// misbehaves: binds the socket or not (or later), writes a given worker.json, ignores SIGTERM.
// Its command line can carry the worker's markers, so stops judge it as they would a worker.

#include "agent_runtime/lifecycle/lifecycle.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace zorvane::agent_runtime::test {

// What the stand-in does, as JSON in its environment:
//   socket, metadata_path   where to bind and write
//   bind (default true), bind_after (seconds)
//   metadata                worker.json's text; "{pid}" and "{ticks}" become its own
//   ignore_term             ignore SIGTERM
//   pid_file                where to write its pid
std::string stand_in_script();

// The launch command of a stand-in with that configuration (set in the environment by the test
// through STANDIN before the launch). `role` words follow the script.
lifecycle::WorkerLaunchCommand stand_in_command(std::vector<std::string> role = {"agent-session-worker"});

// worker.json's text for a stand-in that names itself correctly, with overrides.
std::string stand_in_metadata(const std::filesystem::path& socket, const nlohmann::json& overrides = {});

}  // namespace zorvane::agent_runtime::test
