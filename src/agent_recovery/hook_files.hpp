#pragma once

// Reading what Claude's hooks leave in an agent directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::agent_recovery {

// The value of `key` in a file of KEY=value lines (first match; the key trimmed). A value the hook
// wrote with bash's %q (backslash escapes, $'...') is read back as the text it stood for
// (util::unquote_shell_word), so a path with a blank is found; any other value is trimmed and
// loses its surrounding double, then single, quotes. Nothing for an unreadable file or a missing
// key.
std::optional<std::string> read_hook_value(const std::filesystem::path& file, std::string_view key);

// A path seen inside the sandbox on the host: "/home/agent/x" is <agent dir>/sandbox-home/x;
// other paths stay; the empty text gives nothing.
std::optional<std::filesystem::path> map_runtime_path(const std::filesystem::path& agent_dir, std::string_view path);

}  // namespace zorvane::agent_recovery
