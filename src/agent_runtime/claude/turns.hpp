#pragma once

// The end of a turn: Claude's "result" line closes the open assistant message, reports usage,
// ties user messages to their transcript entries (checkpoints) and moves the turn queue on.

#include "agent_runtime/claude/events.hpp"

namespace zorvane::agent_runtime::claude {

struct Session;

// Handles one "result" line; never fails (missing fields take their defaults, a store error ends
// the checkpoint resolution of this result).
async::Task<void> handle_result(Session& session, const Json& line);

// Gives every turn without a checkpoint the uuid of its transcript entry, trying the longest run
// of consecutive unresolved prompts first (Claude merges queued prompts into one entry joined by
// "\n"); at most 20 passes 25 ms apart. Publishes "message.checkpoint" for each new one.
async::Task<void> resolve_turn_checkpoints(Session& session);

}  // namespace zorvane::agent_runtime::claude
