#pragma once

// Rewinding a session to just before one of its user messages: the conversation (Claude restarts
// on a branch of its transcript), the files (Claude Code restores them), or both.

#include "agent_runtime/claude/events.hpp"
#include "agent_runtime/claude/pipe_lines.hpp"
#include "agent_runtime/claude/state.hpp"
#include "agent_runtime/session_records.hpp"
#include "vocabulary/provider_command.hpp"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::agent_runtime::claude {

struct Session;

inline constexpr std::chrono::seconds kControlRequestWait{10};
inline constexpr std::chrono::seconds kReplacementHandshakeWait{8};

// Rewinds to just before the message `message_id`. Throws util::Error with the text the loop
// publishes as "session.rewind_failed". Refused before any event while a turn runs or a
// permission is pending, and for a message without a record or a checkpoint. A conversation
// rewind that fails after preparing its branch discards it and terminates its replacement Claude;
// the session keeps its process, turns and session id.
async::Task<void> rewind(Session& session, std::string message_id, RewindMode mode);

// Writes a control request to the session's Claude and waits at most kControlRequestWait for its
// answer, mapping every other line as the loop would. The success answer's "response" (null when
// absent). Throws util::Error: a write's text, "provider exited during rewind", "failed reading
// provider control response: {}", "invalid provider control response: {}", control_error's text,
// "provider rewind request timed out".
async::Task<Json> request_control(Session& session, std::string request_id, Json request);

// Reads a replacement Claude's output until the answer to "zorvane-rewind-initialize", dropping
// every other line. Unbounded: the caller bounds it. Throws util::Error: "replacement provider
// session exited during startup", "failed reading replacement session: {}", "invalid replacement
// session response: {}", control_error's text.
async::Task<void> initialize_replacement(PipeLines& lines);

// The command with its first "--resume" or "--session-id" pair naming `session_id`, the flag
// "--resume" when `resume`, else "--session-id". Throws util::Error: "provider command has no
// replaceable session identity", "provider command has an incomplete session identity".
vocabulary::ProviderCommand command_for_session(const vocabulary::ProviderCommand& command,
                                                const std::string& session_id, bool resume);

// Moves every record whose checkpoint is a key of `map` to the mapped uuid; the (message id, new
// checkpoint) pairs in record order.
std::vector<std::pair<std::string, std::string>> remap_turn_checkpoints(std::vector<TurnRecord>& records,
                                                                        const std::map<std::string, std::string>& map);

// The refusal's "error" text, else the "message" text inside it, else "provider rejected the
// rewind request".
std::string control_error(const Json& response);

}  // namespace zorvane::agent_runtime::claude
