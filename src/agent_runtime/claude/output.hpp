#pragma once

// Claude's output lines as runtime events: streamed pieces of the reply, complete assistant lines,
// tool results, control requests, the answer to the initialize request, turn results and notices.

#include "agent_runtime/claude/events.hpp"
#include "agent_runtime/claude/state.hpp"

#include <string>

namespace zorvane::agent_runtime::claude {

struct Session;

// Maps one parsed line; never fails: problems become events.
async::Task<void> handle_output(Session& session, Json line);

// The open assistant message id, made ("assistant-" and a new UUID) when there is none; publishes
// "message.started" for it every time.
std::string ensure_assistant_started(const EventPublisher& publisher, RuntimeState& state);

// The input's first text member of "description", "command", "file_path", "path", "query",
// "pattern"; the tool name when none is a text.
std::string tool_summary(const std::string& name, const Json& input);

// A text as itself; a list as the "text" texts of its elements joined with "\n"; anything else as
// indented JSON.
std::string display_content(const Json& value);

}  // namespace zorvane::agent_runtime::claude
