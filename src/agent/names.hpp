#pragma once

// How an agent's names, paths and planned terminal are derived from what the caller gave.

#include "multiplexer/attach.hpp"
#include "multiplexer/kind.hpp"
#include "multiplexer/target.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::agent {

// ASCII letters, digits, "-", "." and "_" stay; every other character (each non-ASCII one counts
// once) becomes "_". The empty name gives "agent".
std::string sanitize_agent_name(const std::string& name);

// Unchanged when absolute; else joined onto the current directory (or ".").
std::filesystem::path absolutize_path(const std::filesystem::path& path);

// The first WORLD_AGENT_NAME pair whose value is not blank, untrimmed.
std::optional<std::string> agent_display_name_from_env(const std::vector<std::pair<std::string, std::string>>& env);

// The sanitised name for "start", else the sanitised name, "-" and the word.
std::string multiplexer_target_name(const std::string& agent_name, const std::string& operation);

// Where a terminal agent is expected to run before it starts: a tmux window of that name (names
// as tmux keeps them) without a pane id, or an agent-managed vaskel target without ids.
multiplexer::MultiplexerTarget planned_terminal_target(multiplexer::MultiplexerKind kind, const std::string& session,
                                                       const std::optional<std::string>& terminal_name);

}  // namespace zorvane::agent
