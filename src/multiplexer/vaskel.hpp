#pragma once

// The vaskel driver: runs the program "vaskel" from PATH, with "--session S" first unless the
// session is "default", and reads its exit status, its output as text or JSON and its errors.

#include "multiplexer/terminal.hpp"
#include "util/process.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zorvane::multiplexer::vaskel {

// The command line: the program, the session option unless the session is "default", the words.
util::Command command(const std::string& session, const std::vector<std::string>& words);

// Runs the words; their standard output (untrimmed). Throws util::Error "failed to run vaskel: {}",
// or vaskel's trimmed standard error when it exits non-zero.
std::string run(const std::string& session, const std::vector<std::string>& words);

// Runs a command whose answer is one JSON value; an object with "error" is a failure. Throws
// util::Error "failed to run {label}: {}", "{label} failed: {}",
// "failed to parse {label} response as JSON: {}; output: {}".
nlohmann::json run_json(util::Command prepared, const std::string& label);

// True when "status server" prints the line "status: running".
bool status_server(const std::string& session) noexcept;
// False for a tmux target and on any failure.
bool target_exists(const MultiplexerTarget& target) noexcept;

// The target of an agent-managed pane from vaskel's "agent get". Throws util::Error.
MultiplexerTarget agent_target(const std::string& session, const std::string& agent_name);
// An agent-managed target with the string ids of the agent object.
MultiplexerTarget target_from_agent(const std::string& session, const std::string& agent_name,
                                    const nlohmann::json& agent);

// Starts the session's server when needed (5 s to become ready), then an agent (kind other than
// "world" and "sidecar") or a plain command in a new workspace or tab. Throws util::Error with the
// texts of each step.
StartedTerminal start_terminal(const TerminalStartRequest& request);

// Types the text and presses Enter; the first failing command's error is thrown.
void send_text(const MultiplexerTarget& target, const std::string& text);

}  // namespace zorvane::multiplexer::vaskel
