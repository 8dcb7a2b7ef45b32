#pragma once

// Running a multiplexer's command-line program: the one bound every run has, and the readers of
// its line output that both drivers share.

#include "util/process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::multiplexer {

// No multiplexer command takes more than a moment; one that hangs is killed at this bound so that
// it cannot hold a daemon's blocking pool or a watchdog forever, and counts as failed.
inline constexpr std::chrono::seconds kCommandLimit{30};

// Runs the program with no input and discarded error output: its standard output (invalid UTF-8
// replaced) when it exited with status 0, nothing otherwise, also when it could not be run.
std::optional<std::string> query(util::Command command) noexcept;

// Runs the program with the streams the command sets and waits for it, bounded. Throws
// util::IoError when it cannot be started or passes the bound.
util::ExitStatus run_to_end(const util::Command& command);

// Runs it for its success only; every failure is false.
bool succeeds(util::Command command) noexcept;

}  // namespace zorvane::multiplexer
