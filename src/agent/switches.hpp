#pragma once

// Settings of the agent start read from the environment.

#include <cstdint>
#include <filesystem>
#include <string>

namespace zorvane::agent {

// A plain unsigned decimal (an optional "+", then digits, fitting 64 bits); anything else, and an
// unset variable, gives the default.
std::uint64_t env_u64(const char* name, std::uint64_t fallback);

// On unless the value, lower-cased and untrimmed, is "0", "no", "off" or "false".
bool kimi_autoloop_enabled();      // ZORVANE_KIMI_AUTOLOOP_WATCHER
bool recovery_watchdog_enabled();  // ZORVANE_CLAUDE_RECOVERY

// Lines that are not blank; 0 for a missing or unreadable file.
std::size_t count_nonempty_lines(const std::filesystem::path& path);

}  // namespace zorvane::agent
