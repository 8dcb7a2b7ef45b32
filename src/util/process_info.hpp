#pragma once

// What the kernel's /proc tells of a process, for recognising one again before it is signalled:
// a pid alone may have been reused since it was recorded.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::util {

// The start time in clock ticks after boot (the 22nd field of /proc/{pid}/stat); nothing when
// the file cannot be read or the field is not an unsigned number (and always where /proc is
// missing).
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// The start ticks in the text of a stat line. The field is counted after the last ") ", since
// the process name in parentheses may hold both.
std::optional<std::uint64_t> start_ticks_of_stat(std::string_view stat);

// The arguments of /proc/{pid}/cmdline, split at NUL bytes, empty pieces dropped. Throws IoError.
std::vector<std::string> process_command_line(pid_t pid);

// Whether the process has ended and waits to be reaped by its parent (state "Z" or "X").
bool process_is_zombie(pid_t pid);

// Whether a process of the group runs (zombies do not count); false where /proc is missing.
bool group_has_running_members(pid_t group);

}  // namespace zorvane::util
